// The settings file reader and the uid allow-list parser.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rix/install_dirs.h"
#include "rix/kipc/kipc_settings.h"

namespace rix::kipc {
namespace {

TEST(KipcSettingsTest, ReadsIntegersLikeAPrivateProfile) {
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable array, not a pointer
  // to a literal.
  char pattern[] = "/tmp/rix-kipc-ini-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/SntDebug.ini";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // closed before the first read. The 77 under [OTHER] comes first: a reader that ignored sections
  // would return it instead of 3.
  std::ofstream(path) << "; trace levels\n"
                         "[OTHER]\nDEBUGLEVEL_H=77\n"
                         "[ snt_pipc ]\n"
                         "  debuglevel_h = 3  \n"
                         "DEBUGLEVEL_M=12abc\n"
                         "DEBUGLEVEL_L=-4\n"
                         "EMPTY=\n"
                         "WORD=high\n";
  struct Case {
    const char* key;
    int expected;
  };
  // The default passed below is -1, which keeps a fallback distinct from the 0 that "-4" yields.
  const Case cases[] = {
      {"DEBUGLEVEL_H", 3},   // names without regard to case, blanks trimmed
      {"DEBUGLEVEL_M", 12},  // leading digits only
      {"DEBUGLEVEL_L", 0},   // negative reads as 0
      {"EMPTY", -1},         // no digits: the default
      {"WORD", -1},         {"MISSING", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadIniInt(path, "SNT_PIPC", c.key, -1), c.expected) << c.key;
  }
  EXPECT_EQ(ReadIniInt(dir + "/absent.ini", "SNT_PIPC", "DEBUGLEVEL_H", 1), 1);

  const TraceLevels levels = ReadTraceLevels(dir + "/absent.ini");
  EXPECT_EQ(levels.high, 1);
  EXPECT_EQ(levels.medium, 10);
  EXPECT_EQ(levels.low, 10);
  std::filesystem::remove_all(dir);
}

TEST(KipcSettingsTest, SettingsFileFollowsTheConfigDirectory) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string path;
  };
  const Case cases[] = {
      {"/some/where/", "/some/where/SntDebug.ini"},
      {"/some/where//", "/some/where/SntDebug.ini"},
      {"/some/where", "/some/where/SntDebug.ini"},
      {"", RIX_DEFAULT_CONFIG_DIR "/SntDebug.ini"},  // empty means the default
      {nullptr, RIX_DEFAULT_CONFIG_DIR "/SntDebug.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("RIX_CONFIG_DIR", c.value, 1);
    } else {
      unsetenv("RIX_CONFIG_DIR");
    }
    EXPECT_EQ(DebugSettingsPath(), c.path);
  }
}

TEST(KipcSettingsTest, UidListsAcceptTheUsualSeparators) {
  EXPECT_EQ(ParseUidList(L"1000, 1001;65534 42"), (std::vector<uint32_t>{1000, 1001, 65534, 42}));
  // The literal is split because "\06" would be read as one octal escape. The explicit length 5
  // keeps the embedded and trailing nulls, which act as separators.
  EXPECT_EQ(ParseUidList(std::wstring(L"5\0"
                                      L"6\0\0",
                                      5)),
            (std::vector<uint32_t>{5, 6}));
  // An entry with any bad character is dropped whole, so "7x" does not give 7, unlike "12abc" in
  // the settings reader. 99999999999 does not fit in 32 bits.
  EXPECT_EQ(ParseUidList(L"abc, -1, 99999999999, 7x, 8"), (std::vector<uint32_t>{8}));
  EXPECT_TRUE(ParseUidList(L"").empty());
}

}  // namespace
}  // namespace rix::kipc
