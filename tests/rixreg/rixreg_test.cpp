// The rixreg tool run as a real process against a database of the test's own.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reg_test_support.h"
#include "rix/platform/registry.h"
#include "rix_test_paths.h"

using namespace rix::platform;

namespace {

using regtest::Utf16;

// Binary mode keeps CR, LF and NUL bytes as they are, which the comparison of two exports needs. A
// file that cannot be opened comes back as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the whole text is on disk before
// the tool is started on it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every value below a key: "sub\path|name" -> type and bytes.
using Tree = std::map<std::wstring, std::pair<uint32_t, std::string>>;

// Walks the key depth first: its own values go in as prefix, "|" and name, then each subkey is
// entered with "\" and its name added to the prefix. Below RT, the value v of Sub été\Deep becomes
// "\Sub été\Deep|v" and the default value of RT itself becomes "|". The result goes out through a
// pointer because ASSERT_EQ can only be used in a function returning void. A failed ASSERT leaves
// just the current level, so callers further up still run on and close their handles.
void CollectTree(HKEY key, const std::wstring& prefix, Tree* tree) {
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues(key, &values), 0u);
  for (const RegValue& v : values) (*tree)[prefix + L"|" + v.name] = {v.type, v.data};
  std::vector<std::wstring> subKeys;
  ASSERT_EQ(RegEnumKeys(key, &subKeys), 0u);
  for (const std::wstring& sub : subKeys) {
    HKEY child = 0;
    ASSERT_EQ(RegOpenKey(key, sub, KEY_READ, &child), 0u);
    (*tree)[prefix + L"\\" + sub];  // the key itself, even when empty
    CollectTree(child, prefix + L"\\" + sub, tree);
    RegCloseKey(child);
  }
}

// A key that cannot be opened gives an empty tree, the same as a key with nothing below it. The
// key at `path` gets no entry of its own; only its values and subkeys do.
Tree TreeOf(std::wstring_view path) {
  Tree tree;
  HKEY key = 0;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != 0) return tree;
  CollectTree(key, L"", &tree);
  RegCloseKey(key);
  return tree;
}

class RixregTest : public ::testing::Test {
 protected:
  // Callers pass just the arguments; the tool's path is put in front of them. No --db is added
  // here, so the tool works on the database the environment names unless a test passes the option
  // itself.
  regtest::RunResult Rixreg(std::vector<std::string> args) {
    args.insert(args.begin(), rix_test::BuildDir() + "/bin/rixreg");
    return regtest::RunProgram(std::move(args));
  }

  // Reads the value through the registry library in this process, so that what `add` stored is
  // checked without relying on the tool's own `query`. It returns the first code that is not 0;
  // when the key cannot be opened, `type` and `data` stay as the caller set them.
  uint32_t Value(std::wstring_view key, std::wstring_view name, uint32_t* type, std::string* data) {
    HKEY h = 0;
    uint32_t rc = RegOpenKey(HKEY_LOCAL_MACHINE, key, KEY_READ, &h);
    if (rc == 0) {
      rc = RegGetValue(h, name, type, data);
      RegCloseKey(h);
    }
    return rc;
  }

  // GoogleTest builds a new fixture object for each test, so every test has its own root, and
  // files it writes under Dir() do not meet those of another test.
  regtest::TempRoot root_;
};

TEST_F(RixregTest, AddWritesEveryTypeAndQueryShowsIt) {
  struct Case {
    std::vector<std::string> add;
    const wchar_t* name;
    uint32_t type;
    std::string bytes;
    std::string shown;  // the query line
  };
  // Numbers are expected in little-endian order: 0x1E is stored as 1e 00 00 00. Utf16 adds a
  // closing NUL unless told not to, so the five units a, NUL, b, c, NUL of M end in two NULs, as a
  // multi-string must. On the command line the separator is the two characters \0. The cases also
  // show that the type defaults to REG_SZ, that its name may be in lower case, and that the query
  // drops leading zeros of numbers and prints binary in upper case.
  const std::vector<Case> cases = {
      {{"/v", "S", "/d", "a \"b\" \\ c"},
       L"S",
       REG_SZ,
       Utf16(u"a \"b\" \\ c"),
       "    S    REG_SZ    a \"b\" \\ c"},
      {{"/v", "E", "/t", "REG_EXPAND_SZ", "/d", "%PATH%;\xc3\xa9"},
       L"E",
       REG_EXPAND_SZ,
       Utf16(u"%PATH%;\u00e9"),
       "    E    REG_EXPAND_SZ    %PATH%;\xc3\xa9"},
      {{"/v", "M", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"},
       L"M",
       REG_MULTI_SZ,
       Utf16(std::u16string_view(u"a\0bc\0", 5)),
       "    M    REG_MULTI_SZ    a\\0bc"},
      {{"/v", "D", "/t", "REG_DWORD", "/d", "4294967295"},
       L"D",
       REG_DWORD,
       std::string("\xff\xff\xff\xff", 4),
       "    D    REG_DWORD    0xffffffff"},
      {{"/v", "H", "/t", "reg_dword", "/d", "0x1E"},
       L"H",
       REG_DWORD,
       std::string("\x1e\0\0\0", 4),
       "    H    REG_DWORD    0x1e"},
      {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x0102030405060708"},
       L"Q",
       REG_QWORD,
       std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8),
       "    Q    REG_QWORD    0x102030405060708"},
      {{"/v", "B", "/t", "REG_BINARY", "/d", "00ff7F"},
       L"B",
       REG_BINARY,
       std::string("\0\xff\x7f", 3),
       "    B    REG_BINARY    00FF7F"},
      {{"/ve", "/d", "def"}, L"", REG_SZ, Utf16(u"def"), "    (Default)    REG_SZ    def"},
  };
  // All cases write to the same key, so from the second one on `add` must accept a key that exists
  // and leave the earlier values in place; the full query below expects them all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> args = {"add", "HKLM\\SOFTWARE\\Tool"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    const auto added = Rixreg(args);
    ASSERT_EQ(added.status, 0) << added.out;
    uint32_t type = 0;
    std::string data;
    ASSERT_EQ(Value(L"SOFTWARE\\Tool", c.name, &type, &data), 0u);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.bytes);
  }
  // The path is given in lower case with the long root name, yet the output must show
  // SOFTWARE\Tool as it was created: lookup ignores case, display keeps it.
  const auto all = Rixreg({"query", "hkey_local_machine\\software\\tool"});
  ASSERT_EQ(all.status, 0) << all.out;
  EXPECT_NE(all.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tool\n"), std::string::npos) << all.out;
  // The added line end makes the match cover the end of the line, so a longer value that merely
  // starts with the expected text does not pass.
  for (const Case& c : cases) EXPECT_NE(all.out.find(c.shown + "\n"), std::string::npos) << c.shown;

  // Value names are matched without regard to case too: "d" finds D.
  const auto one = Rixreg({"query", "HKLM\\SOFTWARE\\Tool", "d"});
  ASSERT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("    D    REG_DWORD    0xffffffff\n"), std::string::npos) << one.out;

  // The order matters, as each step narrows what is left: /v removes S but not B, /va removes the
  // remaining values, and deleting SOFTWARE takes the subkey Tool with it. A query for something
  // absent exits with 1.
  EXPECT_EQ(Rixreg({"delete", "HKLM\\SOFTWARE\\Tool", "/v", "S"}).status, 0);
  EXPECT_EQ(Rixreg({"query", "HKLM\\SOFTWARE\\Tool", "S"}).status, 1);
  EXPECT_EQ(Rixreg({"query", "HKLM\\SOFTWARE\\Tool", "B"}).status, 0);
  EXPECT_EQ(Rixreg({"delete", "HKLM\\SOFTWARE\\Tool", "/va"}).status, 0);
  EXPECT_EQ(Rixreg({"query", "HKLM\\SOFTWARE\\Tool", "B"}).status, 1);
  EXPECT_EQ(Rixreg({"delete", "HKLM\\SOFTWARE"}).status, 0);
  EXPECT_EQ(Rixreg({"query", "HKLM\\SOFTWARE\\Tool"}).status, 1);
}

// Takes a snapshot of the seeded tree, exports it, deletes it, imports the file and compares the
// new snapshot with the old. The snapshots are read by this process, so an error that export and
// import share would still show.
TEST_F(RixregTest, ExportAndImportRoundTripEveryValueByteExact) {
  // Values a plain quoted string cannot carry must survive too.
  struct Seed {
    const wchar_t* key;
    const wchar_t* name;
    uint32_t type;
    std::string data;
  };
  // Several seeds hold data that does not fit their type: three bytes for a DWORD, a REG_SZ of
  // three bytes that is no whole number of UTF-16 units, one without its NUL and one with a NUL
  // inside. Type 0x20 has no REG_ name here. Each must come back with the same type and bytes, not
  // in a repaired form.
  const std::vector<Seed> seeds = {
      {L"RT", L"", REG_SZ, Utf16(u"default \"quoted\" \\ back")},
      {L"RT", L"Plain", REG_SZ, Utf16(u"Gr\u00fc\u00dfe \U0001F600")},
      {L"RT", L"NoNul", REG_SZ, Utf16(u"abc", false)},
      {L"RT", L"InnerNul", REG_SZ, Utf16(std::u16string_view(u"a\0b", 3))},
      {L"RT", L"Lines", REG_SZ, Utf16(u"one\r\ntwo")},
      {L"RT", L"LoneSurrogate", REG_SZ, Utf16(std::u16string(1, char16_t(0xD800)))},
      {L"RT", L"OddLength", REG_SZ, std::string("abc")},
      {L"RT", L"Dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
      {L"RT", L"ShortDword", REG_DWORD, std::string("\x01\x02\x03", 3)},
      {L"RT", L"Qword", REG_QWORD, std::string("\xff\0\0\0\0\0\0\x80", 8)},
      {L"RT", L"Binary", REG_BINARY, std::string(300, '\xa5')},  // wraps over lines
      {L"RT", L"EmptyBinary", REG_BINARY, std::string()},
      {L"RT", L"Expand", REG_EXPAND_SZ, Utf16(u"%X%")},
      {L"RT", L"Multi", REG_MULTI_SZ, Utf16(std::u16string_view(u"a\0b\0", 4))},
      {L"RT", L"Custom", 0x20, std::string("\x00\x10", 2)},
      {L"RT", L"Name \"with\" \\ quote\nand line", REG_DWORD, std::string(4, '\0')},
      {L"RT\\Sub \u00e9t\u00e9\\Deep", L"v", REG_BINARY, std::string("\x01", 1)},
      {L"RT\\[Brackets]", L"x", REG_SZ, Utf16(u"")},
  };
  // Creating a key that exists just opens it, so RT can be named by many seeds, and the path
  // ending in Deep creates the key between as well.
  for (const Seed& s : seeds) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, s.key, KEY_ALL_ACCESS, &key, nullptr), 0u);
    ASSERT_EQ(RegSetValue(key, s.name, s.type, s.data.data(), static_cast<uint32_t>(s.data.size())),
              0u);
    RegCloseKey(key);
  }
  HKEY empty = 0;
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, L"RT\\Empty", KEY_ALL_ACCESS, &empty, nullptr), 0u);
  RegCloseKey(empty);
  // The 18 seeds and 4 keys make 22 entries; RT itself has none. A smaller count would mean that
  // two seeds fell on the same name and one was never tested.
  const Tree before = TreeOf(L"RT");
  ASSERT_EQ(before.size(),
            seeds.size() + 4);  // + the keys "Sub été", "Deep", "[Brackets]", "Empty"

  const std::string first = root_.Dir() + "/first.reg";
  const std::string second = root_.Dir() + "/second.reg";
  ASSERT_EQ(Rixreg({"export", "HKLM\\RT", first}).status, 0);
  // Without the deletion the old values would still be there and the comparison after the import
  // would pass even if it wrote nothing.
  ASSERT_EQ(Rixreg({"delete", "HKLM\\RT"}).status, 0);
  ASSERT_TRUE(TreeOf(L"RT").empty());
  const auto imported = Rixreg({"import", first});
  ASSERT_EQ(imported.status, 0) << imported.out << ReadFile(first);
  EXPECT_EQ(TreeOf(L"RT"), before) << ReadFile(first);
  // A second export of the restored tree must give the same file byte for byte, so the order of
  // keys and values may not depend on how they were created.
  ASSERT_EQ(Rixreg({"export", "HKLM\\RT", second}).status, 0);
  EXPECT_EQ(ReadFile(first), ReadFile(second));
}

TEST_F(RixregTest, ImportReadsHandWrittenFiles) {
  HKEY key = 0;
  // The key has to exist first, or the deletion in the file would have nothing to prove.
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, L"Hand\\Old", KEY_ALL_ACCESS, &key, nullptr), 0u);
  RegCloseKey(key);
  // A byte-order mark, CRLF line ends, comments, a continued hex line, and
  // deletions of a key and a value.
  const std::string text =
      "\xEF\xBB\xBF"
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[-HKEY_LOCAL_MACHINE\\Hand\\Old]\r\n"
      "\r\n"
      "[HKLM\\Hand\\New]\r\n"
      "\"Text\"=\"x\"\r\n"
      "\"Gone\"=dword:1\r\n"
      "\"Gone\"=-\r\n"
      "\"Bytes\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"Count\"=dword:ABC\r\n";
  const std::string file = root_.Dir() + "/hand.reg";
  WriteFile(file, text);
  const auto result = Rixreg({"import", file});
  ASSERT_EQ(result.status, 0) << result.out;
  HKEY old = 0;
  // 2 is the Win32 code ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"Hand\\Old", KEY_READ, &old), 2u);
  const Tree tree = TreeOf(L"Hand\\New");
  // Gone is set and then deleted, so lines must take effect in file order. The continued hex line
  // gives four bytes, and dword:ABC is 0x00000ABC, stored as bc 0a 00 00. Comparing whole trees
  // also catches any value too many.
  const Tree expected = {
      {L"|Text", {REG_SZ, Utf16(u"x")}},
      {L"|Bytes", {REG_BINARY, std::string("\x01\x02\x03\x04", 4)}},
      {L"|Count", {REG_DWORD, std::string("\xbc\x0a\0\0", 4)}},
  };
  EXPECT_EQ(tree, expected);
}

TEST_F(RixregTest, BadInputFailsClearlyAndChangesNothing) {
  const std::string badFile = root_.Dir() + "/bad.reg";
  WriteFile(
      badFile,
      "Windows Registry Editor Version 5.00\n\n[HKLM\\Written]\n\"a\"=dword:1\n\"b\"=word:2\n");
  const std::string noHeader = root_.Dir() + "/noheader.reg";
  WriteFile(noHeader, "[HKLM\\Written]\n\"a\"=dword:1\n");
  // Key names that export could not write back: refused at import.
  std::vector<std::string> controlFiles;
  // "A\x01" and "B" are separate literals because a hex escape takes every hex digit that follows,
  // and B is one.
  for (const char* name : {"Tab\tKey", "Cr\rKey",
                           "A\x01"
                           "B",
                           "Esc\x1b"}) {
    controlFiles.push_back(root_.Dir() + "/control" + std::to_string(controlFiles.size()) + ".reg");
    WriteFile(controlFiles.back(),
              "Windows Registry Editor Version 5.00\n\n[HKLM\\Written]\n\"a\"=dword:1\n"
              "[HKLM\\Written\\" +
                  std::string(name) + "]\n\"b\"=dword:2\n");
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Status 2 goes with a wrong command line or wrong file contents, status 1 with an operation
  // that could not be carried out, such as a missing key or file. 0x100000000 is one more than
  // 4294967295, the largest DWORD.
  const std::vector<Case> cases = {
      {{}, 2, "Usage"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"query"}, 2, "query takes"},
      {{"add", "HKXX\\Written"}, 2, "root key"},
      {{"add", "HKLM\\Written", "/v", "a", "/t", "REG_WHATEVER"}, 2, "unknown or unsupported type"},
      {{"add", "HKLM\\Written", "/v", "a", "/t", "REG_DWORD", "/d", "0x100000000"},
       2,
       "not a valid"},
      {{"add", "HKLM\\Written", "/v", "a", "/t", "REG_DWORD", "/d", "12x"}, 2, "not a valid"},
      {{"add", "HKLM\\Written", "/v", "a", "/t", "REG_DWORD", "/d", "-1"}, 2, "not a valid"},
      {{"add", "HKLM\\Written", "/v", "a", "/t", "REG_BINARY", "/d", "abc"}, 2, "even number"},
      {{"add", "HKLM\\Written", "/v", "a", "/t", "REG_BINARY", "/d", "zz"}, 2, "hex digits"},
      {{"add", "HKLM\\Written", "/v"}, 2, "needs an argument"},
      {{"add", "HKLM\\Written", "/x"}, 2, "unknown option"},
      {{"add", "HKLM\\Bad\\\\Path"}, 1, "not valid"},
      {{"delete", "HKLM"}, 2, "root key cannot be deleted"},
      {{"query", "HKLM\\Missing"}, 1, "does not exist"},
      {{"delete", "HKLM\\Missing"}, 1, "does not exist"},
      {{"import", root_.Dir() + "/none.reg"}, 1, "cannot read"},
      {{"import", badFile}, 2, "line 5"},
      {{"import", noHeader}, 2, "header"},
      {{"import", controlFiles[0]}, 2, "line 5: the key name holds a control character"},
      {{"import", controlFiles[1]}, 2, "line 5: the key name holds a control character"},
      {{"import", controlFiles[2]}, 2, "line 5: the key name holds a control character"},
      {{"import", controlFiles[3]}, 2, "line 5: the key name holds a control character"},
      {{"export", "HKLM\\Missing", root_.Dir() + "/out.reg"}, 1, "does not exist"},
  };
  for (const Case& c : cases) {
    const auto result = Rixreg(c.args);
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(result.status, c.status) << line << "\n" << result.out;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << line << "\n" << result.out;
  }
  // Checked once after all cases, so it covers the refused `add` commands as well as the imports:
  // none may create the key before its arguments have been checked.
  HKEY key = 0;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"Written", KEY_READ, &key), 2u);
  EXPECT_FALSE(std::filesystem::exists(root_.Dir() + "/out.reg"));

  const auto help = Rixreg({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: rixreg"), std::string::npos);
}

// --db is given before the command in one call and after its arguments in the other, and both must
// work. The test does not create the folder "other" itself.
TEST_F(RixregTest, DbOptionOverridesTheEnvironment) {
  const std::string other = root_.Dir() + "/other/reg.db";
  ASSERT_EQ(
      Rixreg({"--db", other, "add", "HKLM\\Only", "/v", "x", "/t", "REG_DWORD", "/d", "1"}).status,
      0);
  EXPECT_EQ(Rixreg({"query", "HKLM\\Only"}).status, 1) << "the environment's database is untouched";
  EXPECT_EQ(Rixreg({"query", "HKLM\\Only", "x", "--db", other}).status, 0);
}

}  // namespace
