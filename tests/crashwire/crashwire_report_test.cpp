// The report's parts in this process: exclusive files in shared folders, the
// description's formatting and size, the settings file, the language rule,
// and the exports' refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ucontext.h>

#include <ctime>

#include "crash_report_posix.h"
#include "crash_test_support.h"
#include "resource_dll.h"
#include "rix/crashwire/crashwire.h"

namespace crashwire_test {
namespace {

// The name stem of a report made at `when` by this process's main thread.
std::string StemAt(const std::string& program, time_t when) {
  // The stem is program, local date, local time, then process and thread id in plain hex. On the
  // main thread both ids are equal, so process 4660 gives an ending of -1234-1234. It must match
  // the names the reports take, or the links planted from it would not be met.
  tm local{};
  localtime_r(&when, &local);
  char stem[256];
  std::snprintf(stem, sizeof stem, "%s-%04d%02d%02d-%02d%02d%02d-%x-%x", program.c_str(),
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
  return stem;
}

TEST(CrashFiles, PlantedLinksAreNeverFollowedAndNoDumpIsOverwritten) {
  TempDir root;
  const fs::path app = root.Path() / "app", tmp = root.Path() / "tmp";
  fs::create_directories(app / "Temp");
  fs::create_directories(tmp);
  fs::copy_file(CRASHWIRE_RES_EN, app / "ZERarEdi.so");
  // TMPDIR holds only around the setup call, yet the dumps are looked for in tmp later, so the
  // setup has to settle the dump folder itself.
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_TRUE(crashwire::PrepareCrashSetup((app / "unit").string()));
  unsetenv("TMPDIR");

  // Links to a victim under every name the next seconds could give.
  const fs::path victim = root.Path() / "victim";
  WriteFile(victim, "precious");
  std::vector<fs::path> planted;
  // From one second back to 30 ahead makes 32 stems, so 64 links. Reports filed later than that
  // would meet no link, and the test would prove nothing.
  const time_t now = std::time(nullptr);
  for (time_t t = now - 1; t <= now + 30; ++t) {
    const std::string stem = StemAt("unit", t);
    planted.push_back(tmp / (stem + ".dmp"));
    planted.push_back(app / "Temp" / (stem + ".report"));
  }
  for (const auto& link : planted) fs::create_symlink(victim, link);

  ucontext_t context;
  ASSERT_EQ(getcontext(&context), 0);
  // Two reports in quick succession usually share a second and so a stem; the second then needs a
  // name free of both the link and the first dump.
  for (int i = 0; i < 2; ++i) {
    int32_t result = -1;
    ASSERT_EQ(crashwire::FileCrashReport(&result, SIGABRT, nullptr, &context), 1);
    EXPECT_EQ(result, 1);
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  for (const auto& link : planted) EXPECT_TRUE(fs::is_symlink(link)) << link;
  std::vector<fs::path> dumps, reports;
  for (const auto& dump : FilesEndingWith(tmp, ".dmp")) {
    if (!fs::is_symlink(dump)) dumps.push_back(dump);
  }
  for (const auto& report : FilesEndingWith(app / "Temp", ".report")) {
    if (!fs::is_symlink(report)) reports.push_back(report);
  }
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(reports.size(), 2u);
  for (const auto& dump : dumps) {
    EXPECT_NE(dump.filename().string().find(".dmp"), std::string::npos);
    EXPECT_GT(fs::file_size(dump), 1000u);
  }
}

TEST(CrashFiles, DescriptionFormatting) {
  const std::string longText(300, 'x');
  std::string accented;
  // Two bytes each, 400 in all: over 259 bytes but under 259 characters. The text must come back
  // whole, which shows that the limit counts characters.
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // 200 x U+00E9
  // The code fills the first integer conversion only: in the second case %u takes it and %d stays
  // as text. The text of 300 characters is cut to 259.
  const struct {
    std::string format;
    uint32_t code;
    std::string expected;
  } cases[] = {
      {"The exception code is 0x%08X", 11, "The exception code is 0x0000000B"},
      {"code %u then %d", 3221225477u, "code 3221225477 then %d"},
      {"%d", 0xFFFFFFFFu, "-1"},
      {"100%% sure: %x", 255, "100% sure: ff"},
      // Texts that would read arguments never given are copied as they stand.
      {"%s%n %p then %X", 10, "%s%n %p then A"},
      {longText, 0, std::string(259, 'x')},
      {accented, 0, accented.substr(0, 259 * 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.substr(0, 40));
    // Four bytes for each character, the longest UTF-8 form, and one for the terminator: the
    // character limit does the cutting, not the buffer.
    char out[crashwire::kDescriptionChars * 4 + 1];
    const size_t bytes = crashwire::FormatDescription(out, sizeof out, crashwire::kDescriptionChars,
                                                      c.format.c_str(), c.code);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_EQ(bytes, c.expected.size());
  }
}

TEST(CrashFiles, DumpTypeFromTheSettingsFile) {
  TempDir root;
  const fs::path ini = root.Path() / "sentrel.ini";
  // Names match in any letter case, and blanks around the equals sign do no harm. The key counts
  // only inside its section, so the 9 under [Other] is passed over. Of -3x the leading number is
  // taken; where none is found the result is 0, which is also the default passed in.
  const struct {
    const char* content;
    long expected;
  } cases[] = {
      {"[dump]\ndumptype=2\n", 2},    {"[Other]\ndumptype=9\n[DUMP]\r\nDumpType = 6\r\n", 6},
      {"[dump]\ndumptypes=4\n", 0},   {"[dump]\ndumptype=abc\n", 0},
      {"[dump]\ndumptype=-3x\n", -3}, {"dumptype=7\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(ini, c.content);
    EXPECT_EQ(crashwire::ReadProfileInt(ini.c_str(), "dump", "dumptype", 0), c.expected);
  }
  EXPECT_EQ(crashwire::ReadProfileInt((root.Path() / "none.ini").c_str(), "dump", "dumptype", 0),
            0);
}

TEST(ResourceLanguage, LibraryChosenByLanguage) {
  const std::string dir = "/opt/app/";
  // The order tried is the system language's file, then the English one, then the plain name. The
  // plain name is returned even when nothing is present, and a full path in the name keeps its own
  // folder instead of the program's.
  const struct {
    uint16_t system, installed;
    std::vector<std::string> present;
    std::string name, expected;
  } cases[] = {
      // Same language: the name itself, from the program's folder.
      {0x0409, 0x0409, {}, "ZERarEdi.so", "/opt/app/ZERarEdi.so"},
      {0x0411,
       0x0409,
       {"ZERarEdi_ja.so", "ZERarEdi_en.so"},
       "ZERarEdi.so",
       "/opt/app/ZERarEdi_ja.so"},
      {0x0411, 0x0409, {"ZERarEdi_en.so"}, "ZERarEdi.so", "/opt/app/ZERarEdi_en.so"},
      {0x0411, 0x0409, {}, "ZERarEdi.so", "/opt/app/ZERarEdi.so"},
      {0x0404, 0, {"ZERarEdi_zh_tw.so"}, "ZERarEdi.so", "/opt/app/ZERarEdi_zh_tw.so"},
      {crashwire::kOtherLanguage,
       0x0409,
       {"ZERarEdi_en.so"},
       "ZERarEdi.so",
       "/opt/app/ZERarEdi_en.so"},
      {0x040C, 0x0409, {"/lib/x/ZERarEdi_fr.so"}, "/lib/x/ZERarEdi.so", "/lib/x/ZERarEdi_fr.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Stands in for the disk: a bare name in the list counts as lying in dir, one with a leading
    // slash is taken as it is.
    const auto exists = [&](const std::string& path) {
      for (const auto& p : c.present) {
        if (path == (p[0] == '/' ? p : dir + p)) return true;
      }
      return false;
    };
    EXPECT_EQ(crashwire::ChooseResourceLibrary(dir, c.name, c.system, c.installed, exists),
              c.expected);
  }
}

TEST(ResourceLanguage, SystemLanguageFromTheLocale) {
  // What follows the dot or the at sign is ignored. The country matters for zh, where TW and CN
  // give different ids.
  const struct {
    const char* locale;
    uint16_t expected;
  } cases[] = {
      {"", 0x0409},
      {"C", 0x0409},
      {"C.UTF-8", 0x0409},
      {"en_GB.UTF-8", 0x0409},
      {"ja_JP.UTF-8", 0x0411},
      {"zh_TW.UTF-8", 0x0404},
      {"zh_CN", 0x0804},
      {"pt_BR.UTF-8", 0x0416},
      {"de_DE@euro", 0x0407},
      {"ru_RU.UTF-8", crashwire::kOtherLanguage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crashwire::LanguageFromLocale(c.locale), c.expected) << c.locale;
  }
  EXPECT_EQ(crashwire::LibraryLanguage(CRASHWIRE_RES_EN), 0x0409);
  EXPECT_EQ(crashwire::LibraryLanguage(CRASHWIRE_RES_JA), 0x0411);
  EXPECT_EQ(crashwire::LibraryLanguage("/nonexistent/ZERarEdi.so"), 0);
}

TEST(Exports, RefuseWhatTheyCannotReport) {
  void* library = dlopen(CRASHWIRE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto vista = reinterpret_cast<int (*)()>(dlsym(library, "werVistaOrLater"));
  auto create = reinterpret_cast<int (*)(int32_t*, uint32_t, const WerExceptionPointers*)>(
      dlsym(library, "werCreateWERReport"));
  ASSERT_TRUE(vista != nullptr && create != nullptr);
  EXPECT_EQ(dlsym(library, "FileCrashReport"), nullptr);  // nothing else is exported
  EXPECT_EQ(vista(), 1);
  ucontext_t context;
  ASSERT_EQ(getcontext(&context), 0);
  const WerExceptionPointers pointers{nullptr, &context};
  // A value no check expects, so the -1 below must have been written by the call.
  int32_t result = 5;
  EXPECT_EQ(create(&result, SIGSEGV, nullptr), 0);
  EXPECT_EQ(result, -1);
  // With no place for the result, the call must still return 0 rather than write through the null
  // pointer.
  EXPECT_EQ(create(nullptr, SIGSEGV, &pointers), 0);
  // This test program has no resource library beside it: no report.
  result = 5;
  EXPECT_EQ(create(&result, SIGSEGV, &pointers), 0);
  EXPECT_EQ(result, -1);
  dlclose(library);
}

}  // namespace
}  // namespace crashwire_test
