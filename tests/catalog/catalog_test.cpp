// CRixMgrSvcInfo on real files with real resource libraries: creation,
// registration types, resource export, removal, hostile identifiers, an
// interrupted save and concurrent callers.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "catalog_fixture.h"
#include "rix/codec/cntrixutil_Authentication.h"

// The interrupted-save test copies these variables for its child process.
extern char** environ;

namespace rix::catalog_test {

// The child role of the interrupted-save test: registers one more service in
// the catalogue named by the inherited environment.
int RunRegisterChild(const char* id) {
  // The registry and runtime variables set by the parent's fixture lead this object to the
  // parent's catalogue. The document must already exist, because nothing is created here.
  CRixMgrSvcInfo catalogue;
  SvcRegInfo reg;
  reg.ID = FromUtf8(id);
  reg.PLSVersion = L"1";
  reg.AddOnVersion = L"1";
  reg.resourceDLLPath = FromUtf8(RIX_TEST_RES_ALPHA);
  SvcUpdateType type{};
  catalogue.RegisterSvcInfo(reg, type);
  return 3;  // reached only when the save was not interrupted
}

namespace {

const std::wstring kAlpha = FromUtf8(RIX_TEST_RES_ALPHA);
const std::wstring kBeta = FromUtf8(RIX_TEST_RES_BETA);
const std::wstring kAlphaName = L"Alpha Guard";
// Markup characters, quotes and non-ASCII letters show that the text survives both the resource
// library and the XML. It has to match the string inside the alpha library.
const std::wstring kAlphaDescription = L"Scans & <cleans> \"files\" — ünïcode";

// The versions 1.0 and 1.0.0001 are the baseline for the change tests. Name, description, logo and
// block stay empty, since RegisterSvcInfo is expected to fill them in.
SvcRegInfo Registration(const std::wstring& id, const std::wstring& resource = kAlpha) {
  SvcRegInfo reg;
  reg.ID = id;
  reg.PLSVersion = L"1.0";
  reg.AddOnVersion = L"1.0.0001";
  reg.SvcPlugInDLLPath = L"/opt/" + id + L"/plugin.so";
  reg.SvcUIBinaryPath = L"/opt/" + id + L"/ui";
  reg.SvcUIBinaryCmd = L"--show";
  reg.SvcUIFullRunPath = reg.SvcUIBinaryPath;
  reg.SvcUninstallCmd = L"/opt/" + id + L"/uninstall --quiet";
  reg.resourceDLLPath = resource;
  return reg;
}

class CatalogueTest : public CatalogFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, as the catalogue finds its folder through the registry
    // prepared there. For the same reason catalogue_ is a pointer filled in here and not a plain
    // member, which would be built too early. The trace is cleared at the end, so a test sees just
    // the lines it causes itself.
    CatalogFixture::SetUp();
    catalogue_ = std::make_unique<CRixMgrSvcInfo>();
    ASSERT_TRUE(catalogue_->CreateSvcInfoIfMissing());
    trace_.Clear();
  }

  // Takes a reference because registration writes the exported texts and the stored versions back
  // into the structure, where the tests read them.
  SvcUpdateType Register(SvcRegInfo& reg) {
    SvcUpdateType type{};
    EXPECT_TRUE(catalogue_->RegisterSvcInfo(reg, type)) << ToUtf8(reg.ID) << trace_.Dump();
    return type;
  }
  // Inside the function reg is a named variable and so an lvalue. The call therefore picks the
  // overload above and does not recurse.
  SvcUpdateType Register(SvcRegInfo&& reg) { return Register(reg); }

  std::unique_ptr<CRixMgrSvcInfo> catalogue_;
};

// Built on the plain fixture, because CatalogueTest has already created the document by the time
// its tests start.
TEST_F(CatalogFixture, FirstStartCreatesTheDocumentAndLaterStartsLeaveIt) {
  // A leftover number from before. Creating an empty catalogue has to bring it back to 0 along
  // with the counter in the document.
  SetRixDword(kValRixNum, 5);
  CRixMgrSvcInfo first;
  EXPECT_EQ(DocPath(), first.GetDocumentPath());
  ASSERT_TRUE(first.CreateSvcInfoIfMissing());
  EXPECT_TRUE(
      trace_.Has(L"[RIX Client] SvcInfo XML does not exist OR is invalid. Will create a new one."));
  EXPECT_EQ(0u, GetRixDword(kValRixNum));
  EXPECT_EQ("0", DocView(DocFile()).Count());

  // A later start, even on a damaged document, changes neither the file nor RixNum.
  WriteBytes(DocFile(), "<SvcInfo><Gen");
  // A value other than 0 shows whether the second start resets it. The broken file must count as
  // existing here, so that a start does not replace a damaged catalogue with an empty one.
  SetRixDword(kValRixNum, 7);
  trace_.Clear();
  CRixMgrSvcInfo second;
  ASSERT_TRUE(second.CreateSvcInfoIfMissing());
  EXPECT_TRUE(trace_.Has(L"[RIX Client] SvcInfo XML is already exist. Skipped XML creation."));
  EXPECT_EQ("<SvcInfo><Gen", ReadBytes(DocFile()));
  EXPECT_EQ(7u, GetRixDword(kValRixNum));

  SvcRegInfo reg = Registration(L"svc");
  SvcUpdateType type{};
  // Adding and removing both need a document that can be parsed. They have to fail and leave the
  // damaged bytes alone, which the last check confirms.
  EXPECT_FALSE(second.RegisterSvcInfo(reg, type));
  EXPECT_TRUE(trace_.Has(L"[AddNewSvcInfo] Unable to load XML"));
  EXPECT_FALSE(second.RemoveSvcInfo(L"svc"));
  EXPECT_TRUE(trace_.Has(L"[RunRemoveSvcElement] Unable to load XML"));
  EXPECT_EQ("<SvcInfo><Gen", ReadBytes(DocFile()));
}

TEST_F(CatalogueTest, NewServiceIsAddedWithItsExportedResources) {
  SvcRegInfo reg = Registration(L"com.example.alpha");
  SvcUpdateType type{};
  ASSERT_TRUE(catalogue_->RegisterSvcInfo(reg, type)) << trace_.Dump();
  EXPECT_EQ(kSvcAddNew, type);

  const fs::path logo = LogoFolder("com.example.alpha") / "logo.gif";
  EXPECT_EQ(ReadBytes(fs::path(RIX_TEST_SOURCE_DIR) / "data" / "pixel.gif"), ReadBytes(logo));
  // The caller's structure is filled in as well as the document: texts from the library, the path
  // of the written logo and the block.
  EXPECT_EQ(kAlphaName, reg.SvcName);
  EXPECT_EQ(kAlphaDescription, reg.SvcDescription);
  EXPECT_EQ(FromUtf8(logo.string()), reg.SvcUILogo);
  std::wstring block;
  // For this service the digested text is "/opt/com.example.alpha/ui--show", path and arguments
  // with nothing between them.
  ASSERT_EQ(1, GenAuthenticationBlock(block, reg.SvcUIBinaryPath + reg.SvcUIBinaryCmd));
  EXPECT_EQ(block, reg.SvcAuthBlock);

  // Reads the saved file with a separate parser, so these checks do not depend on the getters
  // tried further down.
  DocView view(DocFile());
  EXPECT_EQ("1", view.Count());
  EXPECT_EQ(std::vector<std::string>{ToUtf8(kAlphaName)}, view.Values("//Svc/SvcName"));
  EXPECT_EQ(std::vector<std::string>{ToUtf8(kAlphaDescription)},
            view.Values("//Svc/SvcDescription"));
  EXPECT_EQ(std::vector<std::string>{logo.string()}, view.Values("//Svc/SvcUILogo"));
  EXPECT_EQ(std::vector<std::string>{ToUtf8(block)}, view.Values("//Svc/SvcAuthBlock"));
  EXPECT_TRUE(trace_.Has(L"[RIX Client] Svc Update Type: Add New Svc info"));
  EXPECT_TRUE(trace_.Has(L"Output Logo file: " + reg.SvcUILogo + L" size 43 "));

  std::wstring value;
  EXPECT_TRUE(catalogue_->GetSvcAttributeValue(reg.ID, L"AddOnVersion", value));
  EXPECT_EQ(L"1.0.0001", value);
  EXPECT_TRUE(catalogue_->GetSvcElementValue(reg.ID, L"SvcPlugInDLLPath", value));
  EXPECT_EQ(reg.SvcPlugInDLLPath, value);
}

// A library without a logo is not an error: the service is added with its texts, and the logo file
// exists with size 0.
TEST_F(CatalogueTest, ResourceLibraryWithoutLogoLeavesAnEmptyLogoFile) {
  SvcRegInfo reg = Registration(L"beta", kBeta);
  EXPECT_EQ(kSvcAddNew, Register(reg));
  EXPECT_TRUE(fs::exists(LogoFolder("beta") / "logo.gif"));
  EXPECT_EQ(0u, fs::file_size(LogoFolder("beta") / "logo.gif"));
  EXPECT_EQ(std::vector<std::string>{"Beta"}, DocView(DocFile()).Values("//Svc/SvcName"));
}

// Two equal version strings end the registration before the export. Even a different library path
// is then ignored, and the file stays the same byte for byte.
TEST_F(CatalogueTest, SameVersionsAgainChangeNothingAndLoadNoLibrary) {
  Register(Registration(L"alpha"));
  const std::string before = ReadBytes(DocFile());
  trace_.Clear();
  // A library path that cannot load proves the library is not touched.
  SvcRegInfo again = Registration(L"alpha", L"/nonexistent/libres.so");
  SvcUpdateType type{};
  ASSERT_TRUE(catalogue_->RegisterSvcInfo(again, type));
  EXPECT_EQ(kSvcNoNeedToUpdate, type);
  EXPECT_EQ(before, ReadBytes(DocFile()));
  EXPECT_TRUE(trace_.Has(L"[RIX Client] Svc Update Type: No need to update"));
  EXPECT_FALSE(trace_.Has(L"Attempt to load plug-in resources"));
}

struct ChangeCase {
  const char* name;
  const wchar_t* plsVersion;
  const wchar_t* addOnVersion;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
  // bytes of the structure.
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class CatalogueChangeTest : public CatalogueTest,
                            public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(CatalogueChangeTest, ChangedVersionUpdatesAndMovesTheServiceLast) {
  // The three services start as first, second, third. Changing the first one takes its element out
  // and appends the new one, which gives second, third, first with the counter still at 3.
  for (const wchar_t* id : {L"first", L"second", L"third"}) Register(Registration(id));
  SvcRegInfo changed = Registration(L"first", kBeta);
  changed.PLSVersion = GetParam().plsVersion;
  changed.AddOnVersion = GetParam().addOnVersion;
  EXPECT_EQ(kSvcUpdate, Register(changed));
  // The stored fields hold the versions found in the document before the update, here those of
  // Registration.
  EXPECT_EQ(L"1.0", changed.storedPLSVersion);
  EXPECT_EQ(L"1.0.0001", changed.storedAddOnVersion);

  DocView view(DocFile());
  EXPECT_EQ((std::vector<std::string>{"second", "third", "first"}), view.Ids());
  EXPECT_EQ("3", view.Count());
  EXPECT_EQ((std::vector<std::string>{ToUtf8(changed.PLSVersion)}),
            view.Values("//Svc[@ID='first']/@PLSVersion"));
  EXPECT_EQ((std::vector<std::string>{"Beta"}), view.Values("//Svc[@ID='first']/SvcName"));
}

// An update depends on inequality, not on a higher number: 0.9 replaces 1.0.0001 just as well. The
// third case differs from the baseline in the last character alone. The names become part of the
// test names, so they may hold letters, digits and underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, CatalogueChangeTest,
                         ::testing::Values(ChangeCase{"AddOnVersionOnly", L"1.0", L"0.9"},
                                           ChangeCase{"PLSVersionOnly", L"2.0", L"1.0.0001"},
                                           ChangeCase{"LetterCaseOnly", L"1.0", L"1.0.000A"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The library is loaded before the document is saved. A failure there therefore leaves the file as
// it was, both for a new service and for an update of a known one.
TEST_F(CatalogueTest, UnloadableResourceLibraryFailsWithoutChangingTheDocument) {
  Register(Registration(L"known"));
  const std::string before = ReadBytes(DocFile());
  struct Case {
    const wchar_t* id;
    const wchar_t* addOn;
    SvcUpdateType type;
  };
  for (const Case& c :
       {Case{L"fresh", L"1.0.0001", kSvcAddNew}, Case{L"known", L"9", kSvcUpdate}}) {
    SvcRegInfo reg = Registration(c.id, FromUtf8((app_ / "missing.so").string()));
    reg.AddOnVersion = c.addOn;
    SvcUpdateType type{};
    trace_.Clear();
    EXPECT_FALSE(catalogue_->RegisterSvcInfo(reg, type));
    // The kind of update is settled before the library is loaded, so it is reported even when the
    // registration fails.
    EXPECT_EQ(c.type, type);
    EXPECT_TRUE(reg.SvcName.empty());
    EXPECT_TRUE(trace_.Has(L"Load ResourceDLL \"" + reg.resourceDLLPath + L"\" fail"));
    EXPECT_TRUE(trace_.Has(L"[RIX Client] Could not export resources"));
    EXPECT_EQ(before, ReadBytes(DocFile()));
  }
}

TEST_F(CatalogueTest, RemovalTakesTheLogoAndTheElement) {
  Register(Registration(L"one"));
  Register(Registration(L"two"));
  ASSERT_TRUE(fs::exists(LogoFolder("one") / "logo.gif"));
  // Both traces of the service go, the logo folder and the element, and the counter falls from 2
  // to 1. The other service keeps its files.
  ASSERT_TRUE(catalogue_->RemoveSvcInfo(L"one"));
  EXPECT_FALSE(fs::exists(LogoFolder("one")));
  EXPECT_TRUE(fs::exists(LogoFolder("two") / "logo.gif"));
  DocView view(DocFile());
  EXPECT_EQ(std::vector<std::string>{"two"}, view.Ids());
  EXPECT_EQ("1", view.Count());

  // An unknown service: the logo lines appear, the element removal fails.
  trace_.Clear();
  // Cleaning up the logo comes first, and its failure does not stop the attempt on the element.
  // That is why both messages appear in one call.
  EXPECT_FALSE(catalogue_->RemoveSvcInfo(L"ghost"));
  EXPECT_TRUE(trace_.Has(L"[DoRemovePluginResources] Remove file "));
  EXPECT_TRUE(trace_.Has(L"Remove folder " + FromUtf8(LogoFolder("ghost").string()) +
                         L" error -1.Retry again"));
  EXPECT_TRUE(trace_.Has(L"Error occurred when removing svc data (ID:ghost) from svc info xml"));
}

TEST_F(CatalogueTest, IdsThatWouldLeaveTheLogoFolderAreRefused) {
  // Files a hostile ID would reach.
  WriteBytes(app_ / "logo.gif", "app");
  // Seen from the logo folder, ".." leads to the application folder and "../../victim" to this
  // one. Each has a logo.gif with known content, so a write or a deletion outside the logo folder
  // would show up.
  fs::create_directories(root_ / "victim");
  WriteBytes(root_ / "victim" / "logo.gif", "victim");
  const std::string before = ReadBytes(DocFile());
  // The length given for the string with the zero character keeps all three characters; without it
  // the ID would end after "a" and be acceptable. Both kinds of slash are covered.
  const std::wstring ids[] = {
      L"", L".", L"..", L"../../victim", L"a/b", L"a\\b", std::wstring(L"a\0b", 3), L"/abs"};
  for (const std::wstring& id : ids) {
    SvcRegInfo reg = Registration(id);
    SvcUpdateType type{};
    trace_.Clear();
    EXPECT_FALSE(catalogue_->RegisterSvcInfo(reg, type)) << ToUtf8(id);
    EXPECT_TRUE(trace_.Has(L"Refused the registration of service ID")) << ToUtf8(id);
    // The result is not checked; the refusal shows in the trace, and the files are compared after
    // the loop.
    catalogue_->RemoveSvcInfo(id);
    EXPECT_TRUE(trace_.Has(L"[DoRemovePluginResources] Refused the service ID")) << ToUtf8(id);
  }
  EXPECT_EQ(before, ReadBytes(DocFile()));
  EXPECT_EQ("app", ReadBytes(app_ / "logo.gif"));
  EXPECT_EQ("victim", ReadBytes(root_ / "victim" / "logo.gif"));
  // Not even the parent folder may appear, so the ID has to be checked before directories are
  // created.
  EXPECT_FALSE(fs::exists(app_ / "RIXLOGO"));
}

TEST_F(CatalogueTest, PluginPathsListEveryServiceOrAnEmptyCatalogueFails) {
  // Starts with an old entry to show that the map is emptied even when the call fails.
  SvcValueMap map{{L"stale", L"x"}};
  EXPECT_FALSE(catalogue_->GetPlugInDLLPaths(map));
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(trace_.Has(L"[RIX Client] The queried info from svc info XML is empty"));

  Register(Registration(L"zz"));
  // A service without a plug-in path is still listed, with an empty value, and does not make the
  // query fail.
  SvcRegInfo noDll = Registration(L"aa");
  noDll.SvcPlugInDLLPath.clear();
  Register(noDll);
  ASSERT_TRUE(catalogue_->GetPlugInDLLPaths(map));
  EXPECT_EQ((SvcValueMap{{L"aa", L""}, {L"zz", L"/opt/zz/plugin.so"}}), map);
}

// A save killed between writing the new file and renaming it leaves the old
// catalogue whole.
TEST_F(CatalogueTest, InterruptedSaveLeavesTheOldCatalogueIntact) {
  Register(Registration(L"kept"));
  const std::string before = ReadBytes(DocFile());

  // The child is this same test program, started again with the arguments that main recognises as
  // the child role.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // Writable arrays, because posix_spawn takes its arguments as pointers to non-const char.
  char role[] = "--catalog-register-child";
  char id[] = "intruder";
  char* argv[] = {self.data(), role, id, nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Set in the child's copy alone, so saves in this process run to the end. The variables copied
  // before it include the fixture's paths, which make the child work on the same catalogue.
  env.emplace_back("RIX_TEST_KILL_BEFORE_RENAME=RixSvcInfo.xml");
  std::vector<char*> envp;
  // The pointers are collected once the vector is complete. Adding another string could move the
  // earlier ones and leave their pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // A child whose save was not interrupted returns 3 and fails here, so the test cannot pass
  // without the kill having happened.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(SIGKILL, WTERMSIG(status));

  EXPECT_EQ(before, ReadBytes(DocFile()));
  DocView view(DocFile());
  ASSERT_TRUE(view.ok());
  // The intruder must be absent: its entry was in the new file, which had not yet been renamed.
  EXPECT_EQ(std::vector<std::string>{"kept"}, view.Ids());
  // The catalogue still works after the crash.
  Register(Registration(L"after"));
  EXPECT_EQ((std::vector<std::string>{"kept", "after"}), DocView(DocFile()).Ids());
}

// Four threads add five services each through one shared object, with a read after each addition.
// If two callers loaded the same document and saved in turn, one entry would be lost, and the list
// or the counter would fall short of 20.
TEST_F(CatalogueTest, ConcurrentCallersAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Builds distinct IDs from "t0-0" to "t3-4", so each registration is an addition and none
        // counts as an update.
        SvcRegInfo reg = Registration(L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i));
        SvcUpdateType type{};
        EXPECT_TRUE(catalogue_->RegisterSvcInfo(reg, type));
        std::wstring value;
        EXPECT_TRUE(catalogue_->GetSvcElementValue(reg.ID, L"SvcName", value));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  DocView view(DocFile());
  EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), view.Ids().size());
  EXPECT_EQ(std::to_string(kThreads * kPerThread), view.Count());
}

}  // namespace
}  // namespace rix::catalog_test

// The child role is checked before GoogleTest starts, so the child registers one service and runs
// no tests. With other arguments the program is an ordinary test run.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--catalog-register-child") {
    return rix::catalog_test::RunRegisterChild(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
