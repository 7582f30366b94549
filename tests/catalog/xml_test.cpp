// CRixUtilXml on real files: document format, counter rules, identifier
// matching, escaping, damaged documents, engine detection and XSLT.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>

#include "catalog_fixture.h"

// Handed to posix_spawnp below so that xsltproc runs with the environment of the test process.
extern char** environ;

namespace rix::catalog_test {
namespace {

using XmlUtilTest = CatalogFixture;

// Fills only part of the registration. Fields left alone here are still written, as empty
// elements, so a test sets just the fields it checks. SvcName depends on the identifier, which
// tells records apart.
SvcRegInfo Reg(const std::wstring& id, const std::wstring& dll = L"/opt/p/plugin.so") {
  SvcRegInfo reg;
  reg.ID = id;
  reg.PLSVersion = L"1.0";
  reg.AddOnVersion = L"2.0";
  reg.SvcPlugInDLLPath = dll;
  reg.SvcName = L"Name of " + id;
  return reg;
}

// The whole file is compared byte for byte, so this also pins that there is no XML declaration and
// that the file ends with one line feed.
TEST_F(XmlUtilTest, CreatedDocumentHoldsOnlyTheTwoSectionsAndCountZero) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  EXPECT_EQ(
      "<SvcInfo><GeneralSvcInfo><SvcInstalled>0</SvcInstalled></GeneralSvcInfo><SvcGroup/>"
      "</SvcInfo>\n",
      ReadBytes(DocFile()));
  // Replaces whatever was there.
  WriteBytes(DocFile(), "garbage");
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  EXPECT_EQ("0", DocView(DocFile()).Count());
}

TEST_F(XmlUtilTest, AddedSvcCarriesAttributesAndChildrenInOrder) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  SvcRegInfo reg = Reg(L"svc.one");
  reg.SvcUIBinaryPath = L"/opt/p/ui";
  reg.SvcUIBinaryCmd = L"--open";
  reg.SvcAuthBlock = L"0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(xml.AddNewSvcInfo(DocPath(), reg));
  const std::string bytes = ReadBytes(DocFile());
  // The space after the tag name matters: without it the search would stop at the start of
  // <SvcInfo>.
  const size_t begin = bytes.find("<Svc ");
  ASSERT_NE(std::string::npos, begin);
  // The slice runs to the end tag of the group, so the new element must be the last one in it,
  // with nothing after it. Unset fields appear as empty elements rather than being left out.
  EXPECT_EQ(
      "<Svc ID=\"svc.one\" PLSVersion=\"1.0\" AddOnVersion=\"2.0\"><SvcName>Name of svc.one"
      "</SvcName><SvcPlugInDLLPath>/opt/p/plugin.so</SvcPlugInDLLPath><SvcUIBinaryPath>/opt/p/ui"
      "</SvcUIBinaryPath><SvcUIBinaryCmd>--open</SvcUIBinaryCmd><SvcUIFullRunPath/>"
      "<SvcUninstallCmd/><SvcDescription/><SvcUILogo/><SvcAuthBlock>"
      "0123456789abcdef0123456789abcdef</SvcAuthBlock></Svc>",
      bytes.substr(begin, bytes.find("</SvcGroup>") - begin));
  DocView view(DocFile());
  EXPECT_EQ("1", view.Count());
}

// One step of the stored counter: its text before, whether a service is added or removed, and its
// text afterwards.
struct CounterCase {
  const char* name;
  const char* before;
  bool add;  // else remove the one service
  const char* after;
  friend void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }
};

class CounterRuleTest : public CatalogFixture, public ::testing::WithParamInterface<CounterCase> {};

// The new count comes from the stored text, not from counting the elements. Each document here
// holds a single service whatever its counter says, and removing that service from a count of 5
// must give 4, not 0.
TEST_P(CounterRuleTest, CountChangesModulo65536AndNeverBelowZero) {
  const CounterCase& c = GetParam();
  WriteBytes(DocFile(), MakeDocument(c.before, {{"present", "/p.so"}}));
  CRixUtilXml xml;
  if (c.add) {
    ASSERT_TRUE(xml.AddNewSvcInfo(DocPath(), Reg(L"new")));
  } else {
    ASSERT_TRUE(xml.RunRemoveSvcElement(DocPath(), L"present"));
  }
  EXPECT_EQ(c.after, DocView(DocFile()).Count());
}

// The stored number is first reduced modulo 65536: 70000 becomes 4464, so adding gives 4465 and
// removing gives 4463. Adding to 65535 gives 65536, which wraps to 0. Text that is no valid count,
// such as "many" or "-3", acts as 0, so adding gives 1 and removing stays at 0.
INSTANTIATE_TEST_SUITE_P(Cases, CounterRuleTest,
                         ::testing::Values(CounterCase{"AddFromZero", "0", true, "1"},
                                           CounterCase{"AddWraps", "65535", true, "0"},
                                           CounterCase{"AddToNonNumber", "many", true, "1"},
                                           CounterCase{"AddAboveRange", "70000", true, "4465"},
                                           CounterCase{"RemoveLowers", "5", false, "4"},
                                           CounterCase{"RemoveAtZeroStays", "0", false, "0"},
                                           CounterCase{"RemoveFromNonNumber", "-3", false, "0"},
                                           CounterCase{"RemoveAboveRange", "70000", false, "4463"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlUtilTest, RemovalKeepsTheOrderOfTheOthersAndIdsAreCaseSensitive) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  for (const wchar_t* id : {L"A", L"B", L"C"}) ASSERT_TRUE(xml.AddNewSvcInfo(DocPath(), Reg(id)));
  // No service has the lower-case identifier, so the call fails and traces its query. The counter
  // must stay at 3 here, or the later check for 2 would not hold.
  EXPECT_FALSE(xml.RunRemoveSvcElement(DocPath(), L"b"));
  EXPECT_TRUE(trace_.Has(L"[RIX Client Util][RunRemoveSvcElement] Node query: "));
  ASSERT_TRUE(xml.RunRemoveSvcElement(DocPath(), L"B"));
  DocView view(DocFile());
  EXPECT_EQ((std::vector<std::string>{"A", "C"}), view.Ids());
  EXPECT_EQ("2", view.Count());
}

// XPath 1.0 string literals have no escape character, so the quoting depends on the text.
// Apostrophes are used by default and double quotes if the text holds an apostrophe. With both
// kinds present the text is split at the apostrophes and joined by concat: a'b"c gives 'a', then
// "'", then 'b"c'. The last case shows that no empty pieces are produced at the ends.
TEST(XPathLiteralTest, QuotesAnyIdentifierAsPlainText) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"a'b", "\"a'b\""},
      {"a\"b", "'a\"b'"},
      {"a'b\"c", "concat('a', \"'\", 'b\"c')"},
      {"'\"'", "concat(\"'\", '\"', \"'\")"},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(literal, CRixUtilXml::XPathLiteral(text)) << text;
  }
}

TEST_F(XmlUtilTest, IdentifiersWithQuotesMatchExactlyAndNothingElse) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  // The last two would change the query if they were pasted between quotes as they are: one adds a
  // condition that is true for each service, the other closes the predicate and adds a union with
  // all elements. As literals they match only themselves.
  const std::wstring ids[] = {L"a'b\"c", L"a'b", L"a\"b", L"ab", L"x' or '1'='1", L"y\"]|//*[\""};
  // Each service gets a path built from its own identifier, so a lookup that lands on the wrong
  // service shows up as a wrong value and not just as a success.
  for (const auto& id : ids) ASSERT_TRUE(xml.AddNewSvcInfo(DocPath(), Reg(id, L"/dll/" + id)));
  for (const auto& id : ids) {
    std::wstring dll;
    EXPECT_TRUE(xml.GetSvcElementValue(DocPath(), id, L"SvcPlugInDLLPath", dll)) << ToUtf8(id);
    EXPECT_EQ(L"/dll/" + id, dll) << ToUtf8(id);
  }
  std::wstring dll;
  // This is the first identifier without its last character. It must not be found, because the
  // match covers the whole identifier and not a prefix.
  EXPECT_FALSE(xml.GetSvcElementValue(DocPath(), L"a'b\"", L"SvcPlugInDLLPath", dll));
  ASSERT_TRUE(xml.RunRemoveSvcElement(DocPath(), L"a'b\"c"));
  EXPECT_EQ((std::vector<std::string>{"a'b", "a\"b", "ab", "x' or '1'='1", "y\"]|//*[\""}),
            DocView(DocFile()).Ids());
}

TEST_F(XmlUtilTest, MarkupCharactersAreStoredEscapedAndReadBackUnchanged) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  SvcRegInfo reg = Reg(L"R&D <x>");
  reg.AddOnVersion = L"1 & 2 < 3 > 0 \"'";
  // The text already contains an entity, which must be escaped again and come back as five
  // characters, not one. The carriage return can survive only as a character reference, since an
  // XML parser turns a literal CR LF pair into a single line feed.
  reg.SvcUninstallCmd = L"run --a=\"&amp;\" < in > out\ttab\r\nline";
  ASSERT_TRUE(xml.AddNewSvcInfo(DocPath(), reg));
  const std::string bytes = ReadBytes(DocFile());
  EXPECT_NE(std::string::npos, bytes.find("ID=\"R&amp;D &lt;x&gt;\""));
  // Double quotes need no escaping in element text, so they stay as they are, while the ampersand
  // of the stored entity becomes an entity itself.
  EXPECT_NE(std::string::npos, bytes.find("--a=\"&amp;amp;\" &lt; in &gt; out"));

  std::wstring value;
  ASSERT_TRUE(xml.GetSvcElementValue(DocPath(), reg.ID, L"SvcUninstallCmd", value));
  EXPECT_EQ(reg.SvcUninstallCmd, value);
  ASSERT_TRUE(xml.GetSvcAttributeValue(DocPath(), reg.ID, L"AddOnVersion", value));
  EXPECT_EQ(reg.AddOnVersion, value);
  // The value list is a separate way of reading the same element and has to undo the escaping just
  // as the single lookup does.
  SvcValueMap map;
  ASSERT_TRUE(xml.GetElmtValueList(DocPath(), L"SvcUninstallCmd", map));
  EXPECT_EQ(reg.SvcUninstallCmd, map[reg.ID]);
}

TEST_F(XmlUtilTest, ValueXmlCannotHoldIsRefusedAndTheDocumentStaysReadable) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  const std::string before = ReadBytes(DocFile());
  SvcRegInfo reg = Reg(L"ctl");
  // XML 1.0 does not allow U+0007 even as a character reference. Escaping cannot help, so the
  // whole registration is refused, the trace names the field, and the file keeps its former bytes.
  reg.SvcDescription = std::wstring(L"bell\x07");
  EXPECT_FALSE(xml.AddNewSvcInfo(DocPath(), reg));
  EXPECT_TRUE(trace_.Has(L"SvcDescription holds a character that XML cannot store"));
  EXPECT_EQ(before, ReadBytes(DocFile()));
}

// The result is true only if both stored versions are found. The stored values go into the record
// passed in, next to the new versions it already holds.
TEST_F(XmlUtilTest, HasRegisteredBeforeFillsStoredVersions) {
  WriteBytes(DocFile(),
             "<SvcInfo><GeneralSvcInfo><SvcInstalled>2</SvcInstalled></GeneralSvcInfo><SvcGroup>"
             "<Svc ID=\"full\" PLSVersion=\"3.1\" AddOnVersion=\"7\"/>"
             "<Svc ID=\"half\" PLSVersion=\"4.2\"/></SvcGroup></SvcInfo>");
  CRixUtilXml xml;
  SvcRegInfo full = Reg(L"full");
  EXPECT_TRUE(xml.HasRegisteredBefore(DocPath(), full));
  EXPECT_EQ(L"3.1", full.storedPLSVersion);
  EXPECT_EQ(L"7", full.storedAddOnVersion);

  // With one attribute missing the call fails, yet the version that was found is still filled in.
  // A false result therefore does not mean that the stored fields are empty.
  SvcRegInfo half = Reg(L"half");
  EXPECT_FALSE(xml.HasRegisteredBefore(DocPath(), half));
  EXPECT_EQ(L"4.2", half.storedPLSVersion);
  EXPECT_TRUE(trace_.Has(L"Could not find the \"AddOnVersion\" attribute value"));

  // Cleared so that the message about the missing attribute above is not counted. An identifier
  // that is not registered is an ordinary answer and must not leave an error line.
  trace_.Clear();
  SvcRegInfo absent = Reg(L"absent");
  EXPECT_FALSE(xml.HasRegisteredBefore(DocPath(), absent));
  EXPECT_EQ(0u, trace_.CountLevel(kTraceError)) << trace_.Dump();
}

TEST_F(XmlUtilTest, ElementValueListIsKeyedByParentIdInAscendingOrder) {
  WriteBytes(DocFile(),
             "<SvcInfo><GeneralSvcInfo><SvcInstalled>3</SvcInstalled></GeneralSvcInfo><SvcGroup>"
             "<Svc ID=\"zeta\"><SvcUninstallCmd>z1</SvcUninstallCmd></Svc>"
             "<Svc ID=\"alpha\"><SvcUninstallCmd>a1</SvcUninstallCmd></Svc>"
             "<Svc ID=\"zeta\"><SvcUninstallCmd>z2</SvcUninstallCmd></Svc>"
             "<Other><SvcUninstallCmd>loose</SvcUninstallCmd></Other>"
             "</SvcGroup></SvcInfo>");
  CRixUtilXml xml;
  // An entry that is there beforehand shows that the call adds to the map and does not clear it. A
  // caller that reuses a map has to empty it first.
  SvcValueMap map{{L"kept", L"old"}};
  ASSERT_TRUE(xml.GetElmtValueList(DocPath(), L"SvcUninstallCmd", map));
  using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
  // The identifier "zeta" occurs twice and the later element wins, so z2 replaces z1. The parent
  // named Other has no attributes at all; its value is kept under the empty key and the call still
  // succeeds. The ascending order is that of the map, not of the document.
  const Pairs expected = {{L"", L"loose"}, {L"alpha", L"a1"}, {L"kept", L"old"}, {L"zeta", L"z2"}};
  EXPECT_EQ(expected, Pairs(map.begin(), map.end()));

  // A parent with attributes but no ID: reported, still collected under "".
  WriteBytes(DocFile(),
             "<SvcInfo><Svc Name=\"n\"><SvcUninstallCmd>u</SvcUninstallCmd></Svc></SvcInfo>");
  map.clear();
  EXPECT_FALSE(xml.GetElmtValueList(DocPath(), L"SvcUninstallCmd", map));
  EXPECT_EQ(L"u", map[L""]);
  EXPECT_TRUE(trace_.Has(L"No result return from the attribute \"ID\" query"));
}

// Every operation on an unreadable document fails with its own line and leaves
// the file alone; the value list reads it as empty.
TEST_F(XmlUtilTest, DamagedDocumentFailsEveryOperationWithItsLoadLine) {
  // One catalogue operation with the start of the line it must trace when loading fails, and the
  // result the lambda must return.
  struct Op {
    const wchar_t* line;
    std::function<bool(CRixUtilXml&, const std::wstring&)> run;
    bool expected;
  };
  const Op ops[] = {
      {L"[GetSvcElementValue] Unable to load XML",
       [](CRixUtilXml& x, const std::wstring& p) {
         std::wstring out;
         return x.GetSvcElementValue(p, L"a", L"SvcName", out);
       },
       false},
      {L"[GetSvcAttributeValue] Unable to load XML",
       [](CRixUtilXml& x, const std::wstring& p) {
         std::wstring out;
         return x.GetSvcAttributeValue(p, L"a", L"PLSVersion", out);
       },
       false},
      {L"[AppendSvcInfo] Unable to load XML",
       [](CRixUtilXml& x, const std::wstring& p) {
         SvcRegInfo reg = Reg(L"a");
         // This call reports a failed load under the name AppendSvcInfo, so a search of the trace
         // for its own name would not find the line.
         return x.HasRegisteredBefore(p, reg);
       },
       false},
      {L"[AddNewSvcInfo] Unable to load XML",
       [](CRixUtilXml& x, const std::wstring& p) { return x.AddNewSvcInfo(p, Reg(L"a")); }, false},
      {L"[RunRemoveSvcElement] Unable to load XML",
       [](CRixUtilXml& x, const std::wstring& p) { return x.RunRemoveSvcElement(p, L"a"); }, false},
      {L"[GetElmtValueList] Unable to load XML",
       [](CRixUtilXml& x, const std::wstring& p) {
         SvcValueMap map;
         // Joins two conditions: the call reports success, and it has added nothing to the map.
         return x.GetElmtValueList(p, L"SvcName", map) && map.empty();
       },
       true},
  };
  // A catalogue is never written with a DTD: one that carries a document type
  // or entity declarations is damaged, whatever else it holds.
  const std::string catalogue =
      "<SvcInfo><GeneralSvcInfo><SvcInstalled>1</SvcInstalled></GeneralSvcInfo><SvcGroup>"
      "<Svc ID=\"a\" PLSVersion=\"1\" AddOnVersion=\"1\"><SvcName>n</SvcName></Svc>"
      "</SvcGroup></SvcInfo>";
  // The first four texts cannot be parsed: empty, cut off, plain text after a byte order mark, and
  // a reference to an undeclared entity. The others wrap a complete catalogue that holds the very
  // service the operations ask for, so only the document type can be the reason for their failure.
  const std::string contents[] = {"",
                                  "<SvcInfo><GeneralSvcInfo>",
                                  "\xef\xbb\xbfnot xml at all",
                                  "<SvcInfo>&undefined;</SvcInfo>",
                                  "<!DOCTYPE SvcInfo>" + catalogue,
                                  "<!DOCTYPE SvcInfo SYSTEM \"svc.dtd\">" + catalogue,
                                  "<!DOCTYPE SvcInfo [<!ENTITY e \"x\">]>" + catalogue,
                                  "<?xml version=\"1.0\"?>\n<!DOCTYPE SvcInfo [<!ATTLIST Svc "
                                  "PLSVersion CDATA \"9\">]>" +
                                      catalogue};
  CRixUtilXml xml;
  for (const std::string& content : contents) {
    WriteBytes(DocFile(), content);
    for (const Op& op : ops) {
      // Cleared before each operation, so the count below covers one call and demands exactly one
      // error line from it.
      trace_.Clear();
      EXPECT_EQ(op.expected, op.run(xml, DocPath())) << ToUtf8(op.line) << " on " << content;
      EXPECT_EQ(1u, trace_.Count(op.line, kTraceError)) << ToUtf8(op.line) << " on " << content;
      // Checked after each operation, since the next one runs on the same file and needs the
      // damaged content still in place.
      EXPECT_EQ(content, ReadBytes(DocFile()));
    }
  }
}

// The counter is present and could be raised although the element has nowhere to go. Comparing all
// bytes shows that no such half-finished change reaches the file.
TEST_F(XmlUtilTest, AddWithoutGroupFailsWithoutSaving) {
  const std::string doc =
      "<SvcInfo><GeneralSvcInfo><SvcInstalled>0</SvcInstalled></GeneralSvcInfo></SvcInfo>";
  WriteBytes(DocFile(), doc);
  CRixUtilXml xml;
  EXPECT_FALSE(xml.AddNewSvcInfo(DocPath(), Reg(L"a")));
  EXPECT_EQ(doc, ReadBytes(DocFile()));
}

// One internal entity used thousands of times in a small file: refused as
// damaged by every reader before anything is expanded, so a read costs what
// the file's size costs (here 8 million characters a read otherwise).
TEST_F(XmlUtilTest, AnEntityUsedThousandsOfTimesIsRefusedAsDamaged) {
  std::string doc = "<!DOCTYPE SvcInfo [<!ENTITY e \"" + std::string(2000, 'x') + "\">]>";
  std::string uses;
  // Each use takes 3 bytes in the file and stands for 2000 characters, so one run of 4000 uses is
  // 12000 bytes that would expand to 8 million characters.
  for (int i = 0; i < 4000; ++i) uses += "&e;";
  doc +=
      "<SvcInfo><GeneralSvcInfo><SvcInstalled>1</SvcInstalled></GeneralSvcInfo><SvcGroup>"
      "<Svc ID=\"a\" PLSVersion=\"" +
      uses + "\" AddOnVersion=\"1\"><SvcName>" + uses + "</SvcName><SvcPlugInDLLPath>" + uses +
      "</SvcPlugInDLLPath></Svc></SvcGroup></SvcInfo>";
  // Three runs of 12000 bytes and the 2000-byte entity make 38000, plus a little markup. The bound
  // confirms that the file itself is small, so its size cannot be the reason for refusing it.
  ASSERT_LT(doc.size(), 40000u);
  WriteBytes(DocFile(), doc);
  CRixUtilXml xml;
  std::wstring out;
  EXPECT_FALSE(xml.GetSvcElementValue(DocPath(), L"a", L"SvcName", out));
  EXPECT_FALSE(xml.GetSvcAttributeValue(DocPath(), L"a", L"PLSVersion", out));
  EXPECT_TRUE(out.empty()) << out.size() << " characters read";
  SvcValueMap map;
  // The value list treats a document that cannot be loaded as empty and reports success, so only
  // the empty map and the trace show the refusal.
  EXPECT_TRUE(xml.GetElmtValueList(DocPath(), L"SvcPlugInDLLPath", map));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(1u, trace_.Count(L"[GetSvcElementValue] Unable to load XML", kTraceError));
  EXPECT_EQ(1u, trace_.Count(L"[GetSvcAttributeValue] Unable to load XML", kTraceError));
  EXPECT_EQ(1u, trace_.Count(L"[GetElmtValueList] Unable to load XML", kTraceError));
  EXPECT_EQ(doc, ReadBytes(DocFile()));
}

// A hostile document must not make the parser read other files or the network.
TEST_F(XmlUtilTest, ExternalEntitiesAreNeverLoaded) {
  WriteBytes(app_ / "secret.txt", "TOPSECRET");
  // One entity points to a file that does exist, so loading it would put recognisable text into
  // SvcName. The other points to a port on the local machine, which keeps the test off any real
  // network.
  WriteBytes(DocFile(),
             "<!DOCTYPE SvcInfo [<!ENTITY leak SYSTEM \"file://" + (app_ / "secret.txt").string() +
                 "\"><!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]>"
                 "<SvcInfo><GeneralSvcInfo><SvcInstalled>1</SvcInstalled></GeneralSvcInfo>"
                 "<SvcGroup><Svc ID=\"a\" PLSVersion=\"1\" AddOnVersion=\"1\">"
                 "<SvcName>&leak;&net;</SvcName></Svc></SvcGroup></SvcInfo>");
  const std::string before = ReadBytes(DocFile());
  CRixUtilXml xml;
  std::wstring name;
  EXPECT_FALSE(xml.GetSvcElementValue(DocPath(), L"a", L"SvcName", name));  // damaged: a DTD
  EXPECT_EQ(std::wstring::npos, name.find(L"TOPSECRET"));
  // Writing is tried as well as reading: a load and save that resolved the entities would store
  // their content in the catalogue, and the byte comparison would show it.
  EXPECT_FALSE(xml.AddNewSvcInfo(DocPath(), Reg(L"b")));
  EXPECT_EQ(before, ReadBytes(DocFile()));
}

// An empty stored value means that the registry entry does not exist, which is a different start
// from a stored 0. The flag tells whether the engine probing must leave its lines in the trace.
struct VersionCase {
  const char* name;
  std::optional<uint32_t> stored;
  int32_t version;
  bool probes;
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

class VersionDetectionTest : public CatalogFixture,
                             public ::testing::WithParamInterface<VersionCase> {};

// A stored 3 or 4 is used as it is. A missing value or 0 leads to probing, which settles on 4. In
// either case the registry holds the version in use afterwards.
TEST_P(VersionDetectionTest, StoredVersionOfThreeOrMoreIsTakenWithoutProbing) {
  const VersionCase& c = GetParam();
  // Stored before the object is created, so the value is in place whenever detection reads it. The
  // trace is cleared next, so that only lines from detection are counted.
  if (c.stored) SetRixDword(kValRixMSXMLVer, *c.stored);
  trace_.Clear();
  CRixUtilXml xml;
  EXPECT_EQ(c.version, xml.GetXmlVersion());
  EXPECT_TRUE(xml.IsReady());
  EXPECT_EQ(static_cast<uint32_t>(c.version), GetRixDword(kValRixMSXMLVer));
  // Adds up the lines of the three probing steps. A full probe gives 3 and a stored version gives
  // 0, so a probe that stops halfway fails the check too.
  const size_t probeLines =
      trace_.Count(L"[RunCheckXmlVersion] The attempt to create DOMDocument 4.x was successful.") +
      trace_.Count(L"[RunCheckXmlVersion] DOMDocument type is: \"libxml2") +
      trace_.Count(L"[RunCheckXmlVersion] MSXML version \"4\" will be used");
  EXPECT_EQ(c.probes ? 3u : 0u, probeLines) << trace_.Dump();
  // Document operations name the version in use.
  trace_.Clear();
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  EXPECT_TRUE(trace_.Has(c.version == 3 ? L"DOMDocument 3.x is being created successfully"
                                        : L"DOMDocument 4.x is being created successfully"));
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionDetectionTest,
                         ::testing::Values(VersionCase{"Missing", std::nullopt, 4, true},
                                           VersionCase{"StoredZero", 0u, 4, true},
                                           VersionCase{"StoredThree", 3u, 3, false},
                                           VersionCase{"StoredFour", 4u, 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs xsltproc on the same files; its standard output.
std::string RunXsltproc(const fs::path& xslt, const fs::path& xml, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applied in the child only: its standard output goes to the file, and the output of the test
  // process is left alone.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The argument array needs writable character pointers, so the paths are copied into strings
  // that live until the spawn call has returned.
  std::string xsltArg = xslt.string(), xmlArg = xml.string();
  char prog[] = "xsltproc";
  char nonet[] = "--nonet";
  char* argv[] = {prog, nonet, xsltArg.data(), xmlArg.data(), nullptr};
  pid_t pid = 0;
  // The error number is the return value here and errno is not the place to look. The last p makes
  // it search PATH for the program.
  const int rc = posix_spawnp(&pid, "xsltproc", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The failure texts cannot equal a real page, so the comparison in the calling test fails and
  // its message names the cause.
  if (rc != 0) return "<spawn failed>";
  int status = 0;
  // The output file is complete only once the child has ended, so this wait must come before the
  // file is read. It also collects the child's exit status.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<xsltproc failed>";
  return ReadBytes(out);
}

// Gathers constructs where HTML output differs from XML output: an empty img element, attributes
// that hold addresses, indentation, and a script whose && and < must come out unescaped. The text
// outside ASCII checks the encoding along the way.
constexpr const char* kStylesheet = R"(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>
  <xsl:template match="/">
    <div class="list">
      <p>Installed: <xsl:value-of select="//SvcInstalled"/> — ünïcode ✓</p>
      <xsl:for-each select="//Svc">
        <a href="#" data-id="{@ID}" title="{SvcDescription}">
          <img src="{SvcUILogo}"/><xsl:value-of select="SvcName"/>
          <xsl:text>&amp; more &lt;tags&gt;</xsl:text>
        </a>
      </xsl:for-each>
      <script>var x = "___PORTNUM___" &amp;&amp; 1 &lt; 2;</script>
    </div>
  </xsl:template>
</xsl:stylesheet>
)";

TEST_F(XmlUtilTest, TransformationEqualsXsltproc) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  SvcRegInfo a = Reg(L"a&b");
  // Used inside a title attribute, so quotes, angle brackets and the ampersand all pass through
  // attribute escaping. The last character lies outside the basic plane and takes four bytes in
  // UTF-8.
  a.SvcDescription = L"Quotes \" and <angles> & 日本語 😀";
  a.SvcUILogo = L"/app/RIXLOGO/a&b/logo.gif";
  ASSERT_TRUE(xml.AddNewSvcInfo(DocPath(), a));
  ASSERT_TRUE(xml.AddNewSvcInfo(DocPath(), Reg(L"second")));
  const fs::path xslt = app_ / "gen.xslt";
  WriteBytes(xslt, kStylesheet);

  std::wstring html;
  ASSERT_TRUE(xml.XMLToHTML(DocPath(), FromUtf8(xslt.string()), html)) << trace_.Dump();
  const std::string expected = RunXsltproc(xslt, DocFile(), root_ / "xsltproc.html");
  EXPECT_EQ(expected, ToUtf8(html));
  // Equality alone would also hold if both sides wrote numeric references, so this checks that the
  // characters themselves arrive.
  EXPECT_NE(std::wstring::npos, html.find(L"日本語 😀"));
}

TEST_F(XmlUtilTest, TransformationFailuresAreReportedWithTheirLines) {
  CRixUtilXml xml;
  ASSERT_TRUE(xml.CreateSvcInfoXml(DocPath()));
  // Never reset between the three failing calls, so the check at the end shows that none of them
  // touches the caller's string.
  std::wstring html = L"untouched";
  const std::wstring missing = FromUtf8((app_ / "missing.xslt").string());
  EXPECT_FALSE(xml.XMLToHTML(DocPath(), missing, html));
  EXPECT_TRUE(trace_.Has(L"[XMLToHTML] Failed to load xslt: \"" + missing));

  // Both paths are missing this time, and the trace must name the XML document.
  EXPECT_FALSE(xml.XMLToHTML(FromUtf8((app_ / "none.xml").string()), missing, html));
  EXPECT_TRUE(trace_.Has(L"[XMLToHTML] Failed to load xml: "));

  const fs::path notXslt = app_ / "plain.xslt";
  // This stylesheet is well-formed XML, so it gets past loading, but its select expression is not
  // valid XPath. The failure therefore comes at the later step and is reported with an error code
  // and a description.
  WriteBytes(
      notXslt,
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:template match=\"/\"><xsl:value-of select=\"((\"/></xsl:template></xsl:stylesheet>");
  trace_.Clear();
  EXPECT_FALSE(xml.XMLToHTML(DocPath(), FromUtf8(notXslt.string()), html));
  EXPECT_TRUE(trace_.Has(L"[XMLToHTML] Failed to generate the HTML string"));
  EXPECT_TRUE(trace_.Has(L"[DoDumpComError] tCode = 80004005"));
  EXPECT_TRUE(trace_.Has(L"[DoDumpComError] tDescription = The stylesheet"));
  EXPECT_EQ(L"untouched", html);
}

}  // namespace
}  // namespace rix::catalog_test
