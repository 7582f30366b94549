/*
 * Exercises a registry API backed by an SQLite file: exact storage of values, name matching, error
 * codes, tree deletion, shared writing and read-only access. Most checks go through the API, while
 * the stored-name test also opens the database directly and compares raw bytes. The same
 * executable plays the other processes: main looks for a child role first and runs the tests only
 * when there is none. Dropping the thread's connection between writing and reading makes the next
 * call open the database again. In the read-only test, parent and child take turns through lines
 * on stdin and stdout, so the second write falls between the child's two reads.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "reg_test_support.h"
#include "rix/platform/error.h"
#include "rix/platform/registry.h"

using namespace rix::platform;

namespace {

// Parent and child processes both use this path, so they meet in the same key. It is five levels
// deep, and a single create call has to make whichever levels are missing.
constexpr const wchar_t* kKey = L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix";

using regtest::Dword;
using regtest::Key;
using regtest::Utf16;

// Asks for full access, so the handle can also write and delete. The disposition tells a new key
// from an existing one and may be left out.
uint32_t Create(HKEY root, std::wstring_view path, Key* key, uint32_t* disposition = nullptr) {
  return RegCreateKey(root, path, KEY_ALL_ACCESS, &key->h, disposition);
}

// The length comes from the string object and not from a terminator, so embedded NULs, a missing
// final NUL and empty data reach the registry as they are.
uint32_t Set(HKEY key, std::wstring_view name, uint32_t type, const std::string& data) {
  return RegSetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
}

// GoogleTest builds a new fixture object for each test, so root_ is set up afresh every time and
// no test sees keys left by another.
class RegistryTest : public ::testing::Test {
 protected:
  regtest::TempRoot root_;
};

// Covers the lengths and contents a text-minded store would damage: embedded NULs, high bytes, no
// terminator, no bytes at all, 200000 bytes, and a type number outside the known ones.
TEST_F(RegistryTest, ValuesOfEveryTypeAreStoredByteExact) {
  struct Case {
    const char* what;
    const wchar_t* name;
    uint32_t type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"REG_SZ with non-ASCII and surrogate pair", L"Text", REG_SZ, Utf16(u"Grüße \U0001F600")},
      {"REG_SZ without terminating NUL", L"Raw", REG_SZ, Utf16(u"abc", false)},
      {"REG_EXPAND_SZ", L"Exp", REG_EXPAND_SZ, Utf16(u"%TEMP%\\x")},
      {"REG_MULTI_SZ", L"Multi", REG_MULTI_SZ, Utf16(u"a\0bc\0", true)},
      {"REG_DWORD", L"Count", REG_DWORD, Dword(0xDEADBEEF)},
      {"REG_QWORD", L"Big", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"REG_BINARY with NUL and high bytes", L"Bin", REG_BINARY, std::string("\0\xff\x00\x80", 4)},
      {"empty REG_BINARY", L"Empty", REG_BINARY, std::string()},
      {"large REG_BINARY", L"Large", REG_BINARY, std::string(200000, '\x5a')},
      {"unknown type", L"Odd", 0x12345678, std::string("xyz")},
      {"default value", L"", REG_SZ, Utf16(u"default")},
  };
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kKey, &key), 0u);
  for (const Case& c : cases) ASSERT_EQ(Set(key.h, c.name, c.type, c.data), 0u) << c.what;

  // Read back through a fresh connection, so the bytes come from the file.
  RegCloseThreadConnection();
  // The handle was opened before the connection was dropped, so this loop also requires handles to
  // outlive the connection they were made on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t type = 0;
    std::string data;
    ASSERT_EQ(RegGetValue(key.h, c.name, &type, &data), 0u);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);

    // The buffer is 8 bytes larger than the value and filled with 0x11. The call must therefore
    // lower size to the true length: for the 4-byte REG_DWORD it goes in as 12 and comes back as
    // 4.
    std::vector<char> buf(c.data.size() + 8, '\x11');
    auto size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(RegQueryValue(key.h, c.name, &type, buf.data(), &size), 0u);
    EXPECT_EQ(size, c.data.size());
    EXPECT_EQ(std::string(buf.data(), size), c.data);
  }
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues(key.h, &values), 0u);
  // The names in the table are all different, so an equal count shows that no value was lost or
  // merged, the unnamed default value included.
  EXPECT_EQ(values.size(), cases.size());
}

TEST_F(RegistryTest, NamesMatchWithoutRegardToAsciiCaseAndKeepTheirSpelling) {
  Key created;
  uint32_t disposition = 0;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Halvik", &created, &disposition), 0u);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Set(created.h, L"RixNum", REG_DWORD, Dword(3)), 0u);

  Key again;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\HALVIK", &again, &disposition), 0u);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  std::string data;
  // The type pointer may be null when the caller wants only the data.
  ASSERT_EQ(RegGetValue(again.h, L"RIXNUM", nullptr, &data), 0u);
  EXPECT_EQ(data, Dword(3));

  // Writing through another spelling replaces the value but keeps its name.
  ASSERT_EQ(Set(again.h, L"rixnum", REG_DWORD, Dword(4)), 0u);
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues(created.h, &values), 0u);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, L"RixNum");
  EXPECT_EQ(values[0].data, Dword(4));

  std::wstring path;
  ASSERT_EQ(RegKeyPath(again.h, nullptr, &path), 0u);
  // The handle was opened as SOFTWARE\HALVIK, yet the path comes back in the spelling used when
  // the key was created.
  EXPECT_EQ(path, L"Software\\Halvik");

  // Only ASCII letters fold: these are two different values.
  ASSERT_EQ(Set(created.h, L"\u00c4", REG_DWORD, Dword(1)), 0u);
  ASSERT_EQ(Set(created.h, L"\u00e4", REG_DWORD, Dword(2)), 0u);
  ASSERT_EQ(RegEnumValues(created.h, &values), 0u);
  // Three values: RixNum plus the upper and lower case A-umlaut. Had those two folded together,
  // the second write would have replaced the first and left two.
  EXPECT_EQ(values.size(), 3u);
  // The roots are separate trees.
  Key other;
  EXPECT_EQ(RegOpenKey(HKEY_CURRENT_USER, L"Software\\Halvik", KEY_READ, &other.h), 2u);
}

// The rows of the owner's database, as raw bytes: what a later version of the
// programs finds in a registry written today.
struct StoredRow {
  // The key path or value name with its ASCII letters lowered; this is the form that lookups
  // compare.
  std::string fold;
  std::string spelling;
  bool operator==(const StoredRow&) const = default;
};

// Reads the first two columns of a query straight from the owner's file, past the registry API. A
// failed open or prepare yields no rows, so a comparison with expected rows fails instead of
// passing by accident.
std::vector<StoredRow> StoredRows(const std::string& db, const char* sql) {
  std::vector<StoredRow> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(RegistryOwnerFile(db).c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK) {
      // Takes the byte count from SQLite, so the column is copied without relying on a terminating
      // NUL.
      auto bytes = [st](int column) {
        return std::string(static_cast<const char*>(sqlite3_column_blob(st, column)),
                           static_cast<size_t>(sqlite3_column_bytes(st, column)));
      };
      while (sqlite3_step(st) == SQLITE_ROW) rows.push_back({bytes(0), bytes(1)});
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare. The
    // connection is closed even after a failed open, because SQLite may still hand back a handle
    // then.
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(conn);
  return rows;
}

TEST_F(RegistryTest, NamesAreStoredAsUtf8FoldedInAsciiOnly) {
  // Surrogates and numbers beyond U+10FFFF cannot be written in UTF-8: they are
  // stored as U+FFFD ("\xEF\xBF\xBD"), and a name holding one therefore meets
  // the same name holding U+FFFD itself.
  struct Case {
    const char* what;
    std::wstring name;
    std::string stored;    // the spelling's bytes
    std::string fold;      // the folded bytes lookups compare
    std::wstring lookup;   // another spelling that finds the value
    std::wstring listed;   // the name as RegEnumValues gives it back
  };
  // The cases need a wchar_t wider than 16 bits, since 0x110000 must fit in one. Two literals are
  // split before the last letter because a hex escape swallows every hex digit after it: \x9F
  // followed directly by E would read as one longer number. The low surrogate case is looked up
  // with a different surrogate, 0xDC00 for 0xDFFF, as both turn into U+FFFD.
  const std::vector<Case> cases = {
      {"mixed ASCII case", L"MiXeD", "MiXeD", "mixed", L"mIxEd", L"MiXeD"},
      {"non-ASCII letters keep their case", L"Gr\u00dc\u00dfE", "Gr\xC3\x9C\xC3\x9F" "E",
       "gr\xC3\x9C\xC3\x9F" "e", L"GR\u00dc\u00dfe", L"Gr\u00dc\u00dfE"},
      {"lone high surrogate", std::wstring(L"A") + wchar_t(0xD800), "A\xEF\xBF\xBD",
       "a\xEF\xBF\xBD", L"a\uFFFD", L"A\uFFFD"},
      {"lone low surrogate", std::wstring(L"B") + wchar_t(0xDFFF), "B\xEF\xBF\xBD",
       "b\xEF\xBF\xBD", std::wstring(L"b") + wchar_t(0xDC00), L"B\uFFFD"},
      {"last code point", L"Z\U0010FFFF", "Z\xF4\x8F\xBF\xBF", "z\xF4\x8F\xBF\xBF", L"z\U0010FFFF",
       L"Z\U0010FFFF"},
      {"beyond the last code point", std::wstring(L"Q") + wchar_t(0x110000), "Q\xEF\xBF\xBD",
       "q\xEF\xBF\xBD", std::wstring(L"q") + static_cast<wchar_t>(-1), L"Q\uFFFD"},
      {"two and three byte forms", L"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC",
       L"\u00e9\u20ac", L"\u00e9\u20ac"},
  };
  const std::wstring keyPath = L"Software\\K\u00c4y\\Sub\U0001F600";
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, keyPath, &key), 0u);
  for (const Case& c : cases) ASSERT_EQ(Set(key.h, c.name, REG_SZ, Utf16(u"v")), 0u) << c.what;
  RegCloseThreadConnection();

  const std::string db = root_.DbPath();
  // One create call for a three-level path leaves three rows, each holding the full path from the
  // root and not just its last part. Only ASCII letters are lowered in the fold, so the umlaut
  // keeps its bytes C3 84 in both columns.
  const std::vector<StoredRow> keyRows = {
      {"software", "Software"},
      {"software\\k\xC3\x84y", "Software\\K\xC3\x84y"},
      {"software\\k\xC3\x84y\\sub\xF0\x9F\x98\x80", "Software\\K\xC3\x84y\\Sub\xF0\x9F\x98\x80"},
  };
  // Ordering by id also checks that parents are inserted before their children. Rows with an empty
  // fold are left out.
  EXPECT_EQ(StoredRows(db, "SELECT fold, path FROM keys WHERE fold <> '' ORDER BY id"), keyRows);
  // The key with the highest id is the deepest one, created last, and it is the one that received
  // the values.
  std::vector<StoredRow> valueRows =
      StoredRows(db, "SELECT fold, name FROM vals WHERE key = (SELECT max(id) FROM keys)");
  std::vector<StoredRow> expected;
  for (const Case& c : cases) expected.push_back({c.fold, c.stored});
  // The query promises no order, so both lists are sorted before they are compared. The folds in
  // the table are all different, which makes sorting by fold alone give one definite order.
  auto byFold = [](const StoredRow& a, const StoredRow& b) { return a.fold < b.fold; };
  std::sort(valueRows.begin(), valueRows.end(), byFold);
  std::sort(expected.begin(), expected.end(), byFold);
  EXPECT_EQ(valueRows, expected);

  // Looked up after the write, through a fresh connection and another spelling.
  Key again;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\k\u00c4Y\\sUB\U0001F600", KEY_READ,
                       &again.h),
            0u);
  Key otherCase;
  // Differs from the stored path only in the case of the umlaut, which does not fold, so the key
  // is not found (code 2).
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"Software\\K\u00e4y", KEY_READ, &otherCase.h), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data;
    EXPECT_EQ(RegGetValue(again.h, c.lookup, nullptr, &data), 0u);
    EXPECT_EQ(data, Utf16(u"v"));
  }
  std::string data;
  // The ASCII letters would match in any case, but the lower case u-umlaut does not match the
  // stored upper case one.
  EXPECT_EQ(RegGetValue(again.h, L"GR\u00fc\u00dfE", nullptr, &data), 2u);
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues(again.h, &values), 0u);
  std::vector<std::wstring> listed;
  for (const RegValue& v : values) listed.push_back(v.name);
  // The listed names differ from the written ones where a character could not be stored: a lone
  // surrogate comes back as U+FFFD, not as the original number.
  std::vector<std::wstring> expectedNames;
  for (const Case& c : cases) expectedNames.push_back(c.listed);
  std::sort(listed.begin(), listed.end());
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(listed, expectedNames);
  std::wstring path;
  ASSERT_EQ(RegKeyPath(again.h, nullptr, &path), 0u);
  EXPECT_EQ(path, keyPath);
}

// Pins the result codes callers branch on: 2 for a missing key or value, 234 for a buffer that is
// too small, and separate codes for bad arguments, handles, paths and access.
TEST_F(RegistryTest, QueryAnswersMissingAndMoreDataCodes) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kKey, &key), 0u);
  ASSERT_EQ(Set(key.h, L"Name", REG_SZ, Utf16(u"12345")), 0u);  // 12 bytes

  Key missing;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nope", KEY_READ, &missing.h), 2u);
  EXPECT_EQ(missing.h, 0u) << "the handle is left alone on failure";

  uint32_t type = 0;
  uint32_t size = 0;
  char buf[16] = {};
  EXPECT_EQ(RegQueryValue(key.h, L"Other", &type, buf, nullptr), kErrInvalidParameter)
      << "data without size";
  size = sizeof buf;
  EXPECT_EQ(RegQueryValue(key.h, L"Other", &type, buf, &size), 2u);

  // One byte short of the 12 the value takes: five characters and a NUL, two bytes each.
  size = 11;
  EXPECT_EQ(RegQueryValue(key.h, L"Name", &type, buf, &size), 234u);
  EXPECT_EQ(size, 12u) << "the needed size comes back with 234";
  EXPECT_EQ(type, REG_SZ);
  // With a null data pointer a size of 0 is a question, not a small buffer, so the answer is
  // success plus the needed size and not 234.
  size = 0;
  EXPECT_EQ(RegQueryValue(key.h, L"Name", nullptr, nullptr, &size), 0u) << "size probe";
  EXPECT_EQ(size, 12u);
  size = 12;
  EXPECT_EQ(RegQueryValue(key.h, L"Name", nullptr, buf, &size), 0u) << "exact fit";
  EXPECT_EQ(std::string(buf, 12), Utf16(u"12345"));

  EXPECT_EQ(RegQueryValue(0x4242, L"Name", nullptr, nullptr, &size), kErrInvalidHandle);
  Key bad;
  // A leading or doubled backslash makes an empty path component and is refused as a bad path, not
  // reported as missing. A single trailing backslash is accepted, as the next open shows.
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", KEY_READ, &bad.h), kErrBadPathname);
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\\\Halvik", KEY_READ, &bad.h),
            kErrBadPathname);
  Key trailing;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, std::wstring(kKey) + L"\\", KEY_READ, &trailing.h), 0u);

  // A key opened for reading refuses writes.
  Key readOnly;
  // Access belongs to the handle, not the key: the full-access handle to this same key is still
  // open while the read-only one is refused.
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &readOnly.h), 0u);
  EXPECT_EQ(Set(readOnly.h, L"Name", REG_DWORD, Dword(1)), kErrAccessDenied);
  EXPECT_EQ(RegDeleteValue(readOnly.h, L"Name"), kErrAccessDenied);
}

TEST_F(RegistryTest, EnumeratesAndDeletesWholeSubTrees) {
  // "A\B" has neighbours whose names start like it: deleting "A\B" must not
  // touch them.
  for (const wchar_t* path :
       {L"A\\B\\C\\D", L"A\\b\\E", L"A\\BB", L"A\\B x", L"A\\B-1\\F", L"A\\a0"}) {
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, path, &k), 0u);
    ASSERT_EQ(Set(k.h, L"v", REG_DWORD, Dword(1)), 0u);
  }
  Key a;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"a", KEY_ALL_ACCESS, &a.h), 0u);
  std::vector<std::wstring> names;
  ASSERT_EQ(RegEnumKeys(a.h, &names), 0u);
  // The children come sorted by folded name, direct ones only. B is listed once in its first
  // spelling, although the second path wrote it as b.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a0", L"B", L"B x", L"B-1", L"BB"}));

  // Opened before the deletion, so that a live handle into the removed sub-tree exists for the
  // checks further down.
  Key c;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"A\\B\\C", KEY_ALL_ACCESS, &c.h), 0u);
  ASSERT_EQ(RegDeleteTree(a.h, L"B"), 0u);
  ASSERT_EQ(RegEnumKeys(a.h, &names), 0u);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a0", L"B x", L"B-1", L"BB"}));
  for (const wchar_t* kept : {L"A\\BB", L"A\\B x", L"A\\B-1\\F"}) {
    Key k;
    std::string data;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kept, KEY_READ, &k.h), 0u) << kept;
    EXPECT_EQ(RegGetValue(k.h, L"v", nullptr, &data), 0u) << kept;
  }
  Key gone;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, L"A\\B\\C\\D", KEY_READ, &gone.h), 2u);
  // Deleting the same sub-tree again reports it missing instead of succeeding quietly.
  EXPECT_EQ(RegDeleteTree(a.h, L"B"), 2u);

  // A handle to a deleted key reports it.
  std::string data;
  EXPECT_EQ(RegGetValue(c.h, L"v", nullptr, &data), kErrKeyDeleted);
  EXPECT_EQ(Set(c.h, L"v", REG_DWORD, Dword(2)), kErrKeyDeleted);

  // An empty sub-key clears the key but keeps it; recreating a deleted path
  // gives a new, empty key.
  ASSERT_EQ(Set(a.h, L"own", REG_DWORD, Dword(5)), 0u);
  ASSERT_EQ(RegDeleteTree(a.h, L""), 0u);
  ASSERT_EQ(RegEnumKeys(a.h, &names), 0u);
  EXPECT_TRUE(names.empty());
  std::vector<RegValue> values;
  ASSERT_EQ(RegEnumValues(a.h, &values), 0u);
  EXPECT_TRUE(values.empty());
  uint32_t disposition = 0;
  Key again;
  // The value v was written to the deeper key D and never to C, and the new C must start without
  // values too. B has to be created again on the way.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"A\\B\\C", &again, &disposition), 0u);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(RegGetValue(again.h, L"v", nullptr, &data), 2u);

  // The value went away when the key was cleared, so deleting it now reports 2.
  ASSERT_EQ(RegDeleteValue(a.h, L"own"), 2u);
}

// --- several threads and processes --------------------------------------

bool Increment(bool exists, uint32_t* type, std::string* data, void*) {
  uint32_t v = 0;
  if (exists && data->size() == 4) std::memcpy(&v, data->data(), 4);  // little-endian host
  *type = REG_DWORD;
  *data = Dword(v + 1);
  return true;
}

// Increments `Counter` n times on each of `threads` threads, reading other
// values between the writes; returns the number of failed calls.
int IncrementMany(int threads, int n) {
  // Shared by the workers, which hold it by reference; it stays valid because they are joined
  // before the function returns.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&failures, n] {
      Key key;
      // Each thread opens its own key. One that cannot do so counts a single failure and skips its
      // increments, so the result tells zero from non-zero rather than how many updates were lost.
      if (Create(HKEY_LOCAL_MACHINE, kKey, &key) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (RegUpdateValue(key.h, L"Counter", Increment, nullptr) != 0) ++failures;
        // The key is opened anew in each round, which mixes opens and reads with the other
        // writers. This thread has just updated the counter, so a value that cannot be read is a
        // real failure.
        Key reader;
        std::string data;
        if (RegOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &reader.h) != 0 ||
            RegGetValue(reader.h, L"Counter", nullptr, &data) != 0) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  return failures.load();
}

// Gives 0 when the value is missing or has the wrong size, which cannot be mistaken for the
// non-zero total the test expects.
uint32_t ReadCounter() {
  Key key;
  std::string data;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &key.h) != 0 ||
      RegGetValue(key.h, L"Counter", nullptr, &data) != 0 || data.size() != 4) {
    return 0;
  }
  uint32_t v = 0;
  std::memcpy(&v, data.data(), 4);
  return v;
}

TEST_F(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNoUpdate) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  constexpr int kIncrements = 100;
  // The children find no database yet: creating it races too.
  ASSERT_FALSE(std::filesystem::exists(root_.DbPath()));
  std::vector<std::unique_ptr<regtest::Child>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<regtest::Child>());
    ASSERT_TRUE(children.back()->Start({regtest::SelfExe(), "--child=increment",
                                        std::to_string(kThreads), std::to_string(kIncrements)},
                                       false));
  }
  // The parent increments alongside its children, which is why the total counts kProcesses + 1: 4
  // processes x 2 threads x 100 increments = 800. A single overwritten update would leave less.
  EXPECT_EQ(IncrementMany(kThreads, kIncrements), 0);
  // The children must have ended before the counter is read, or their last increments could be
  // missing from it.
  for (auto& child : children) EXPECT_EQ(child->Wait(120000), 0);
  EXPECT_EQ(ReadCounter(), static_cast<uint32_t>((kProcesses + 1) * kThreads * kIncrements));
}

// --- a process that may only read the database ---------------------------

// Runs argv as the unprivileged user when we are root (root writes anything).
std::vector<std::string> AsReader(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  // The command goes in front, so setpriv starts the original program with its arguments
  // unchanged. Clearing the groups drops root's extra group rights as well.
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// Starts a child that does nothing, under the same conditions as the real reader. This finds out
// beforehand whether the user switch works and whether that user can run this executable.
bool ReaderCanRun() {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) return false;
  regtest::Child probe;
  return probe.Start(AsReader({regtest::SelfExe(), "--child=noop"}), false) &&
         probe.Wait(30000) == 0;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this function: the
// failure is recorded, but the calling test goes on.
void WriteRixNum(uint32_t v) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kKey, &key), 0u);
  ASSERT_EQ(Set(key.h, L"RixNum", REG_DWORD, Dword(v)), 0u);
}

TEST_F(RegistryTest, ProcessWithoutWriteAccessStillReads) {
  if (!ReaderCanRun()) GTEST_SKIP() << "cannot start a process without write access here";
  struct Case {
    const char* what;
    bool copyAlone;  // the reader finds the file alone, without its owner's folder
  };
  for (const Case c : {Case{"writer still open", false}, Case{"bare copy of the file", true}}) {
    SCOPED_TRACE(c.what);
    // Each case has a folder and database of its own, so the permissions set for the first do not
    // hinder the second.
    const std::string dir = root_.Dir() + (c.copyAlone ? "/copy" : "/live");
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string db = dir + "/reg.db";
    setenv("RIX_REGISTRY", db.c_str(), 1);
    WriteRixNum(7);
    if (c.copyAlone) {
      // The owner's next write makes the copy a registry of its own again.
      RegCloseThreadConnection();
      std::filesystem::remove_all(std::filesystem::path(RegistryOwnerFile(db)).parent_path());
    }
    // When the tests do not run as root, the reader is the same user, and these modes are what
    // deny it writing. When they do, the reader is another user and needs the read and search bits
    // for others, on the outer folder too.
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    ASSERT_EQ(chmod(root_.Dir().c_str(), 0755), 0);

    regtest::Child reader;
    ASSERT_TRUE(reader.Start(AsReader({regtest::SelfExe(), "--child=reader", db, "7", "8"}), true));
    std::string line;
    ASSERT_TRUE(reader.ReadLine(&line, 30000));
    // Waiting for this line ensures that the first read saw 7 before 8 is written; the child then
    // holds its second read until it receives "go".
    ASSERT_EQ(line, "first read ok");
    WriteRixNum(8);  // as the owner, while the reader keeps its connection
    ASSERT_TRUE(reader.WriteLine("go"));
    ASSERT_TRUE(reader.ReadLine(&line, 30000));
    EXPECT_EQ(line, "second read ok");
    EXPECT_EQ(reader.Wait(30000), 0);
    // The next case points RIX_REGISTRY at another file, so the connection to this one is dropped
    // first.
    RegCloseThreadConnection();
  }
}

// --- child roles ---------------------------------------------------------

int ReaderChild(const std::string& db, uint32_t first, uint32_t second) {
  setenv("RIX_REGISTRY", db.c_str(), 1);
  // Returns 64 bits so that the error results -1 and -2 cannot equal any 32-bit value read from
  // the registry.
  auto readNum = []() -> int64_t {
    Key key;
    std::string data;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &key.h) != 0) return -1;
    if (RegGetValue(key.h, L"RixNum", nullptr, &data) != 0 || data.size() != 4) return -2;
    uint32_t v = 0;
    std::memcpy(&v, data.data(), 4);
    return v;
  };
  if (readNum() != first) return 10;
  Key key;
  if (RegCreateKey(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &key.h, nullptr) != kErrAccessDenied) {
    return 11;
  }
  // Write access is refused when the key is opened, not only at the first write.
  if (RegOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_SET_VALUE, &key.h) != kErrAccessDenied) return 12;
  // The flush matters: the parent waits for this line while the child waits for "go", so text left
  // in a buffer would block both.
  std::cout << "first read ok" << std::endl;
  std::string go;
  if (!std::getline(std::cin, go)) return 13;
  const int64_t now = readNum();
  if (now != second) {
    // The parent reads this line in place of the expected one, so its failed comparison prints the
    // value that was found.
    std::cout << "second read gave " << now << std::endl;
    return 14;
  }
  std::cout << "second read ok" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Roles are handled before GoogleTest starts, so a child never runs the tests itself. The 8 is
  // the length of "--child=".
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    const std::string role = argv[1] + 8;
    if (role == "noop") return 0;
    if (role == "increment" && argc == 4) {
      // The failure count is reduced to 0 or 1 because an exit status keeps only 8 bits: 256
      // failures would otherwise look like success.
      return IncrementMany(std::atoi(argv[2]), std::atoi(argv[3])) == 0 ? 0 : 1;
    }
    if (role == "reader" && argc == 5) {
      return ReaderChild(argv[2], static_cast<uint32_t>(std::atoi(argv[3])),
                         static_cast<uint32_t>(std::atoi(argv[4])));
    }
    // An unknown role or a wrong number of arguments ends here with a non-zero code instead of
    // falling through to the tests.
    return 99;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
