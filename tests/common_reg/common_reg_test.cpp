// Registry and directory helpers against a real database, with the trace
// lines they write captured.
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reg_test_support.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/registry.h"

using namespace rix;
using namespace rix::platform;

namespace {

struct Line {
  int level;
  std::wstring source;
  std::wstring text;  // without the "[tag][program]" prefix
  bool operator==(const Line&) const = default;
};

// The test framework prints a mismatching Line through this operator.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << l.level << " " << ToUtf8(l.source) << " \"" << ToUtf8(l.text) << "\"";
}

std::wstring Rix() { return kRegRixKey; }
std::wstring Base() { return kRegBaseKey; }

using regtest::Utf16;

class RegHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceInit(nullptr, nullptr, L"-T-", true);
    SetTraceSinkForTesting(&RegHelperTest::Capture, this);
  }
  // The sink holds a pointer to this fixture, so it must be taken out before the fixture is
  // destroyed.
  void TearDown() override { SetTraceSinkForTesting(nullptr, nullptr); }

  // Static because the sink is a plain function pointer; the fixture arrives through the context
  // argument.
  static bool Capture(const TraceRecord& r, void* context) {
    auto* self = static_cast<RegHelperTest*>(context);
    std::wstring text = r.message;
    const size_t second = text.find(L"][");
    // Removes the first two bracketed parts and no more, as messages have brackets of their own.
    // In "[t][p]msg" the "][" is at 2 and the next ']' at 5, so six characters go. If that ']' is
    // missing, npos + 1 is 0 and nothing is erased.
    if (second != std::wstring::npos) text.erase(0, text.find(L']', second + 2) + 1);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.push_back({r.level, r.sourceFile, text});
    return true;
  }

  std::vector<Line> TakeLines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Hands over the lines and leaves the list empty, so each call returns what was traced since
    // the previous one. Tests also call it just to discard lines from their preparation.
    return std::exchange(lines_, {});
  }

  // Writes the bytes as given, whatever the type says, so tests can store values whose size or
  // content does not match their type. A failed ASSERT leaves this helper but not the calling
  // test.
  void Store(HKEY root, const std::wstring& key, const wchar_t* name, uint32_t type,
             const std::string& data) {
    HKEY h = 0;
    ASSERT_EQ(RegCreateKey(root, key, KEY_ALL_ACCESS, &h, nullptr), 0u);
    ASSERT_EQ(RegSetValue(h, name, type, data.data(), static_cast<uint32_t>(data.size())), 0u);
    RegCloseKey(h);
  }

  // Returns the raw bytes, or a marker in angle brackets when the key or the value is absent, so
  // that one comparison covers both content and absence.
  std::string Stored(const std::wstring& key, const wchar_t* name, uint32_t* type) {
    HKEY h = 0;
    std::string data;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, key, KEY_READ, &h) == 0) {
      if (RegGetValue(h, name, type, &data) != 0) data = "<missing>";
      RegCloseKey(h);
    } else {
      data = "<no key>";
    }
    return data;
  }

  void SetAppPath(std::u16string_view path) {
    Store(HKEY_LOCAL_MACHINE, Base(), kValApplicationPath, REG_SZ, Utf16(path));
  }

  regtest::TempRoot root_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

constexpr const wchar_t* kRegKeySrc = L"cntrixutil_RegKey";
constexpr const wchar_t* kUtilSrc = L"cntrixutil_Util";

TEST_F(RegHelperTest, GetRegDWSettingTakesExactlyFourBytesOfAnyType) {
  Store(HKEY_LOCAL_MACHINE, Rix(), L"Dw", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
  Store(HKEY_LOCAL_MACHINE, Rix(), L"Sz4", REG_SZ, Utf16(u"A"));  // 41 00 00 00
  Store(HKEY_LOCAL_MACHINE, Rix(), L"Qw", REG_QWORD, std::string(8, '\x01'));
  Store(HKEY_LOCAL_MACHINE, Rix(), L"Bin2", REG_BINARY, std::string(2, '\x01'));
  // Builds the failure line expected for a given value; the error number is the part that tells
  // the causes apart.
  auto unable = [](const std::wstring& root, const std::wstring& key, const std::wstring& name,
                   int error) {
    return Line{4, kRegKeySrc,
                L"[RIX Client Util][GetRegDWSetting] Unable to query registry key '" + root +
                    L"\\" + key + L"\\" + name + L"'. Error=" + std::to_wstring(error) + L"."};
  };
  struct Case {
    HKEY root;
    std::wstring key;
    const wchar_t* name;
    int result;
    uint32_t value;
    std::vector<Line> lines;
  };
  // 77 is the default passed in, and a failure must store it. The eight-byte value fails with 234
  // because it does not fit, whereas the two-byte one reports 0: that query succeeded and only the
  // size was wrong. Names are matched without regard to case.
  const std::vector<Case> cases = {
      {HKEY_LOCAL_MACHINE, Rix(), L"Dw", 1, 0x12345678, {}},
      {HKEY_LOCAL_MACHINE, Rix(), L"dw", 1, 0x12345678, {}},
      {HKEY_LOCAL_MACHINE, Rix(), L"Sz4", 1, 0x41, {}},
      {HKEY_LOCAL_MACHINE, Rix(), L"Qw", 0, 77, {unable(L"HKLM", Rix(), L"Qw", 234)}},
      {HKEY_LOCAL_MACHINE, Rix(), L"Bin2", 0, 77, {unable(L"HKLM", Rix(), L"Bin2", 0)}},
      {HKEY_LOCAL_MACHINE, Rix(), L"Missing", 0, 77, {unable(L"HKLM", Rix(), L"Missing", 2)}},
      {HKEY_CURRENT_USER, L"Nope", L"X", 0, 77, {unable(L"HKCU", L"Nope", L"X", 2)}},
  };
  TakeLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    // Starts with a value that no row expects, so a result that was not written is noticed.
    uint32_t out = 1;
    EXPECT_EQ(GetRegDWSetting(c.root, c.key.c_str(), c.name, &out, 77), c.result);
    EXPECT_EQ(out, c.value);
    EXPECT_EQ(TakeLines(), c.lines);
  }
}

TEST_F(RegHelperTest, GetRegStrSettingCutsToCapacityAndRefusesOverlongValues) {
  const std::u16string sixty(60, u'x');
  Store(HKEY_LOCAL_MACHINE, Base(), L"Sixty", REG_SZ, Utf16(sixty));
  Store(HKEY_LOCAL_MACHINE, Base(), L"Max", REG_SZ, Utf16(std::u16string(1024, u'm')));
  Store(HKEY_LOCAL_MACHINE, Base(), L"TooLong", REG_SZ, Utf16(std::u16string(1025, u'l')));
  Store(HKEY_LOCAL_MACHINE, Base(), L"Dword", REG_DWORD, std::string("A\0B\0", 4));
  struct Case {
    HKEY root;
    std::wstring key;
    const wchar_t* name;
    uint32_t capacity;
    int result;
    std::wstring text;
    std::vector<Line> lines;
  };
  // The capacity includes the NUL, so 40 leaves room for 39 characters. Values of up to 1024
  // characters are accepted; one more gives the default instead of a cut text. The DWORD row shows
  // that the type is not checked and that data without a NUL is still terminated. A missing value
  // is silent, while a missing key is traced.
  const std::vector<Case> cases = {
      {HKEY_LOCAL_MACHINE, Base(), L"Sixty", 40, 1, std::wstring(39, L'x'), {}},
      {HKEY_LOCAL_MACHINE, Base(), L"Max", 2000, 1, std::wstring(1024, L'm'), {}},
      {HKEY_LOCAL_MACHINE, Base(), L"TooLong", 2000, 0, L"dflt", {}},
      {HKEY_LOCAL_MACHINE, Base(), L"Missing", 40, 0, L"dflt", {}},
      {HKEY_LOCAL_MACHINE, Base(), L"Dword", 40, 1, L"AB", {}},
      // The failure line names HKLM whatever the root.
      {HKEY_CURRENT_USER,
       L"Nope",
       L"X",
       40,
       0,
       L"dflt",
       {{4, kRegKeySrc,
         L"[RIX Client Util][GetRegStrSetting] Unable to query registry key 'HKLM\\Nope\\X'. "
         L"Error=2."}}},
  };
  TakeLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    // Filled with a visible character, so the terminator must come from the function and not from
    // the buffer.
    std::vector<wchar_t> out(c.capacity, L'?');
    EXPECT_EQ(GetRegStrSetting(c.root, c.key.c_str(), c.name, out.data(), c.capacity, L"dflt"),
              c.result);
    EXPECT_EQ(std::wstring(out.data()), c.text);
    EXPECT_EQ(TakeLines(), c.lines);
  }
}

TEST_F(RegHelperTest, NarrowGetRegStrSettingReadsUtf8) {
  Store(HKEY_LOCAL_MACHINE, Base(), L"GUID", REG_SZ, Utf16(u"{caf\u00e9}"));
  char out[41] = {};
  ASSERT_EQ(GetRegStrSetting(HKEY_LOCAL_MACHINE, kRegBaseKeyA, "guid", out, sizeof out, ""), 1);
  EXPECT_STREQ(out, "{caf\xc3\xa9}");
  // A cut never splits a character: "{caf" + two bytes of "é" would not fit in 5.
  char small[6] = {};
  ASSERT_EQ(GetRegStrSetting(HKEY_LOCAL_MACHINE, kRegBaseKeyA, "GUID", small, sizeof small, ""), 1);
  EXPECT_STREQ(small, "{caf");

  TakeLines();
  char missing[8] = {};
  EXPECT_EQ(GetRegStrSetting(HKEY_CURRENT_USER, "Nope", "X", missing, sizeof missing, "d"), 0);
  EXPECT_STREQ(missing, "d");
  // The narrow form names the root it was given, unlike the wide form, which writes HKLM here too.
  const std::vector<Line> expected = {
      {4, kRegKeySrc,
       L"[RIX Client Util][GetRegStrSetting] Unable to query registry key 'HKCU\\Nope\\X'. "
       L"Error=2."}};
  EXPECT_EQ(TakeLines(), expected);
}

TEST_F(RegHelperTest, PutRegSettingCreatesTheKeyAndWritesDwordsAndTexts) {
  const std::wstring rix = Rix();
  uint32_t value = 180000;
  ASSERT_EQ(PutRegSetting(HKEY_LOCAL_MACHINE, rix.c_str(), kValTimeOutOfCGICall, &value, REG_DWORD),
            1);
  // The first write finds no key, so it traces the failed open and then the creation, in that
  // order.
  std::vector<Line> expected = {
      {5, kRegKeySrc,
       L"[RIX Client Util][PutRegSetting] Registry key 'HKLM\\" + rix +
           L"' does not exist. Will attempt to create the key. Error=2."},
      {8, kRegKeySrc,
       L"[RIX Client Util][PutRegSetting] The key 'HKLM\\" + rix +
           L"' did not exist and was created."},
  };
  EXPECT_EQ(TakeLines(), expected);
  uint32_t type = 0;
  // 180000 is 0x0002bf20, stored with the low byte first as 20 bf 02 00.
  EXPECT_EQ(Stored(rix, L"TimeOutOfCGICall", &type), std::string("\x20\xbf\x02\x00", 4));
  EXPECT_EQ(type, REG_DWORD);

  // The key exists now: no lines.
  ASSERT_EQ(PutRegSetting(HKEY_LOCAL_MACHINE, rix.c_str(), L"Text", L"abc", REG_SZ), 1);
  EXPECT_EQ(TakeLines(), std::vector<Line>{});
  // No length was passed: the function measures the text itself and stores the NUL with it.
  EXPECT_EQ(Stored(rix, L"Text", &type), Utf16(u"abc"));
  EXPECT_EQ(type, REG_SZ);

  const char bytes[2] = {1, 2};
  // A type other than the supported ones is refused with a trace line, and the check below
  // confirms that no value was left behind.
  EXPECT_EQ(PutRegSetting(HKEY_LOCAL_MACHINE, rix.c_str(), L"Bin", bytes, REG_BINARY), 0);
  expected = {{4, kRegKeySrc,
               L"[RIX Client Util][PutRegSetting] Unsupported registry key type 3. Will skip "
               L"registry key writing."}};
  EXPECT_EQ(TakeLines(), expected);
  EXPECT_EQ(Stored(rix, L"Bin", &type), "<missing>");

  // A key that cannot be created.
  EXPECT_EQ(PutRegSetting(HKEY_LOCAL_MACHINE, L"A\\\\B", L"V", &value, REG_DWORD), 0);
  // The doubled backslash makes an empty key name, so both the open and the creation fail with
  // 161. Each leaves a line, and the second one ends in a line break that belongs to the expected
  // text.
  expected = {
      {5, kRegKeySrc,
       L"[RIX Client Util][PutRegSetting] Registry key 'HKLM\\A\\\\B' does not exist. Will attempt "
       L"to create the key. Error=161."},
      {4, kRegKeySrc,
       L"[RIX Client Util][PutRegSetting] Can't create registry key 'HKLM\\A\\\\B'. Error=161.\n"},
  };
  EXPECT_EQ(TakeLines(), expected);
}

TEST_F(RegHelperTest, SetCurrentDirNeedsANonEmptyApplicationPath) {
  const Line cannot{4, kUtilSrc,
                    L"[RIX Client Util][SetCurrentDir] Could not obtain the Quenta client "
                    L"applicatin path successfully."};
  wchar_t buffer[261] = L"stale";
  EXPECT_EQ(SetCurrentDir(buffer, 261), 0) << "no base key";
  EXPECT_STREQ(buffer, L"");
  std::vector<Line> lines = TakeLines();
  // Without the key, the registry read traces its own failure before this function adds its line.
  // The count is asserted first because the next check reads the second element.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], cannot);

  SetAppPath(u"");
  EXPECT_EQ(SetCurrentDir(buffer, 261), 0);
  // The key exists now, so the read itself succeeds quietly and a single line is left.
  EXPECT_EQ(TakeLines(), std::vector<Line>{cannot});

  SetAppPath(u"/opt/halvik/client");
  ASSERT_EQ(SetCurrentDir(buffer, 261), 1);
  EXPECT_STREQ(buffer, L"/opt/halvik/client");
  // A path that does not fit the buffer is refused rather than cut.
  wchar_t small[10] = L"stale";
  // The path has 18 characters and needs 19 places with its NUL. The old content must be cleared
  // too, so that a caller who ignores the result does not use it.
  EXPECT_EQ(SetCurrentDir(small, 10), 0);
  EXPECT_STREQ(small, L"");
  EXPECT_EQ(TakeLines(), std::vector<Line>{cannot});
}

TEST_F(RegHelperTest, GetRixDirsJoinsWithExactlyOneSlash) {
  struct Case {
    std::u16string appPath;
    const wchar_t* subPath;
    std::wstring expected;
  };
  // The seam gets one '/' whether the stored path ends in a slash, the sub-path starts with one,
  // or both. Backslashes inside the sub-path are turned as well, as in the row with the .xslt
  // file.
  const std::vector<Case> cases = {
      {u"/opt/rix", L"\\RIXLOGO", L"/opt/rix/RIXLOGO"},
      {u"/opt/rix/", L"\\RIXLOGO", L"/opt/rix/RIXLOGO"},
      {u"/opt/rix", L"RixSvcInfo.xml", L"/opt/rix/RixSvcInfo.xml"},
      {u"/opt/rix/", L"\\RIXHTML\\RIX_HTML_Generator.xslt",
       L"/opt/rix/RIXHTML/RIX_HTML_Generator.xslt"},
      {u"/opt/rix", L"/Temp/Rix", L"/opt/rix/Temp/Rix"},
      {u"/", L"\\RIXLOGO", L"/RIXLOGO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.subPath));
    SetAppPath(c.appPath);
    wchar_t buffer[261] = {};
    ASSERT_EQ(GetRixDirs(buffer, 261, c.subPath), 1);
    EXPECT_EQ(std::wstring(buffer), c.expected);
  }
  TakeLines();

  const Line invalid{4, kUtilSrc, L"[RIX Client Util][GetRixDirs] Input parameters were invalid"};
  wchar_t buffer[32] = {};
  EXPECT_EQ(GetRixDirs(nullptr, 32, L"x"), 0);
  EXPECT_EQ(GetRixDirs(buffer, 32, nullptr), 0);
  EXPECT_EQ(GetRixDirs(buffer, 0, L"x"), 0);
  // Each of the three bad arguments must trace the same single line, and none may touch the
  // registry far enough to add another.
  EXPECT_EQ(TakeLines(), std::vector<Line>(3, invalid));

  // "/opt/rix/RIXLOGO" needs 17 characters with its NUL: refused, never cut.
  SetAppPath(u"/opt/rix");
  wcscpy(buffer, L"stale");
  // The array has 32 places, so the refusal can come only from the capacity that was passed.
  EXPECT_EQ(GetRixDirs(buffer, 16, L"\\RIXLOGO"), 0);
  EXPECT_STREQ(buffer, L"");
  ASSERT_EQ(GetRixDirs(buffer, 17, L"\\RIXLOGO"), 1);
  EXPECT_STREQ(buffer, L"/opt/rix/RIXLOGO");
}

}  // namespace
