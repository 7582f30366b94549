// The registry against another local account (uid 65534 through setpriv,
// while the test runs as root): the values only the registry's owner may read
// stay out of everything that account can open, through the registry calls,
// SQLite or plain reads of the files, also for a database an earlier version
// left with them in its shared file; and no lock that account takes on what it
// can open holds up the owner's writes.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "file_locks.h"
#include "reg_test_support.h"
#include "rix/platform/error.h"
#include "rix/platform/registry.h"

using namespace rix::platform;
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kBase = L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion";
constexpr const wchar_t* kRix = L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix";

using regtest::Dword;
using regtest::Key;
using regtest::Utf16;

struct Value {
  const wchar_t* key;
  const wchar_t* name;
  uint32_t type;
  std::string data;
  bool ownerOnly;
};

// The values of the fixture: the proxy password and the cipher settings are
// for the owner only; the others are for everyone. Texts and numbers that
// cannot turn up by chance in the files.
const std::vector<Value>& Values() {
  static const std::vector<Value> values = {
      {kBase, L"ProxyPwd", REG_SZ, Utf16(u"!CRYPT!1087D3A5F0C1B2E49A7C6D5E4F3A2B1C0"), true},
      {kRix, L"ProtectKeyA", REG_SZ, Utf16(u"Qz7!kVb#Rw2@Lm9xP"), true},
      {kRix, L"ProtectKeyB", REG_SZ, Utf16(u"Jh4$Tn8%Yc1^Gd6&"), true},
      {kRix, L"ProtectBaseBlock", REG_SZ, Utf16(u"9F8E7D6C5B4A3928"), true},
      {kRix, L"ProtectSeed", REG_DWORD, Dword(0xA5C3E17Bu), true},
      {kRix, L"ProtectMask", REG_DWORD, Dword(0xB6D4F28Cu), true},
      {kRix, L"ProtectCheckSeed", REG_DWORD, Dword(0xC7E5039Du), true},
      {kBase, L"GUID", REG_SZ, Utf16(u"{5D1F0A2B-PUBLIC-GUID}"), false},
      {kBase, L"Server", REG_SZ, Utf16(u"mgmt.example"), false},
      {kRix, L"RixNum", REG_DWORD, Dword(3), false},
  };
  return values;
}

uint32_t WriteValue(const wchar_t* keyPath, const wchar_t* name, uint32_t type,
                    const std::string& data) {
  Key key;
  uint32_t rc = RegCreateKey(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS, &key.h, nullptr);
  if (rc != 0) return rc;
  return RegSetValue(key.h, name, type, data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t ReadValue(const wchar_t* keyPath, const wchar_t* name, std::string* data) {
  Key key;
  uint32_t rc = RegOpenKey(HKEY_LOCAL_MACHINE, keyPath, KEY_READ, &key.h);
  if (rc != 0) return rc;
  return RegGetValue(key.h, name, nullptr, data);
}

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  return files;
}

// --- the other account's side --------------------------------------------

// Everything the other account can learn of the registry below `dir`, with
// `db` the registry's name: every problem found is printed; exit 0 when none.
int OtherAccountView(const std::string& dir, const std::string& db) {
  setenv("RIX_REGISTRY", db.c_str(), 1);
  int problems = 0;
  auto problem = [&problems](const std::string& text) {
    std::cout << text << std::endl;
    ++problems;
  };
  // The registry calls: owner-only values answer 5 and are not listed; the
  // others read as written.
  for (const Value& v : Values()) {
    std::string data;
    const uint32_t rc = ReadValue(v.key, v.name, &data);
    const std::string name = std::string(v.name, v.name + std::wcslen(v.name));
    if (v.ownerOnly && rc != kErrAccessDenied) {
      problem("read " + name + ": " + std::to_string(rc) + " (" + std::to_string(data.size()) +
              " bytes)");
    }
    if (!v.ownerOnly && (rc != 0 || data != v.data)) {
      problem("public " + name + " unreadable: " + std::to_string(rc));
    }
  }
  for (const wchar_t* keyPath : {kBase, kRix}) {
    Key key;
    std::vector<RegValue> listed;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, keyPath, KEY_READ, &key.h) != 0 ||
        RegEnumValues(key.h, &listed) != 0) {
      problem("cannot list a key");
      continue;
    }
    for (const RegValue& l : listed) {
      for (const Value& v : Values()) {
        if (v.ownerOnly && l.name == v.name) problem("listed an owner-only value");
      }
    }
  }
  // The bytes of every file it can open, and every file that SQLite opens for
  // it, directly or as an unchanging file.
  for (const std::string& file : FilesBelow(dir)) {
    std::string bytes;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    for (const Value& v : Values()) {
      // Without the terminating NUL: a text may be stored split or cut.
      const std::string needle = v.type == REG_SZ ? v.data.substr(0, v.data.size() - 2) : v.data;
      if (v.ownerOnly && bytes.find(needle) != std::string::npos) {
        problem("bytes of an owner-only value in " + file);
      }
    }
    for (const std::string& uri : {"file:" + file + "?mode=ro", "file:" + file + "?immutable=1"}) {
      sqlite3* conn = nullptr;
      if (sqlite3_open_v2(uri.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
          SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT name, data FROM vals", -1, &st, nullptr) ==
            SQLITE_OK) {
          while (sqlite3_step(st) == SQLITE_ROW) {
            const std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            const std::string data(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                                   static_cast<size_t>(sqlite3_column_bytes(st, 1)));
            for (const Value& v : Values()) {
              if (v.ownerOnly && data == v.data) problem("SQLite read " + name + " from " + uri);
            }
          }
        }
        sqlite3_finalize(st);
      }
      sqlite3_close_v2(conn);
    }
  }
  return problems == 0 ? 0 : 1;
}

// Holds what a hostile account can hold on the registry below `dir`, until
// killed: "locks" a read lock on every byte of every file it can open (the
// shared-memory index's lock bytes among them), "transaction" an open read
// transaction on the database `db` through SQLite.
int HoldLocks(const std::string& dir, const std::string& db, const std::string& how) {
  std::vector<int> held;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(nullptr, sqlite3_close_v2);
  if (how == "locks") {
    held = rix_test::HoldReadLocksBelow(dir);
  } else {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    conn.reset(raw);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(raw, "SELECT count(*) FROM vals", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      held.push_back(-1);
    }
    sqlite3_finalize(st);
  }
  std::cout << "holding " << held.size() << std::endl;
  for (;;) pause();
}

// --- the owner's side ----------------------------------------------------

// Writes, creates, updates and deletes as the owner; exit 0 when all worked.
int OwnerWrites(const std::string& db, uint32_t last) {
  setenv("RIX_REGISTRY", db.c_str(), 1);
  for (uint32_t i = 1; i <= last; ++i) {
    if (WriteValue(kRix, L"Written", REG_DWORD, Dword(i)) != 0) return 10;
  }
  // A key of this process's own: writers run side by side.
  const std::wstring sub = std::wstring(kRix) + L"\\New" + std::to_wstring(getpid());
  Key key;
  if (RegCreateKey(HKEY_LOCAL_MACHINE, sub, KEY_ALL_ACCESS, &key.h, nullptr) != 0) return 11;
  if (RegDeleteTree(HKEY_LOCAL_MACHINE, sub) != 0) return 12;
  Key rix;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, kRix, KEY_ALL_ACCESS, &rix.h) != 0) return 13;
  const auto bump = [](bool, uint32_t* type, std::string* data, void*) {
    *type = REG_DWORD;
    *data = Dword(42);
    return true;
  };
  if (RegUpdateValue(rix.h, L"Updated", bump, nullptr) != 0) return 14;
  return 0;
}

// Exit 0 when `name` under the Rix key holds the number `expected`.
int ExpectNumber(const std::string& db, const std::wstring& name, uint32_t expected) {
  setenv("RIX_REGISTRY", db.c_str(), 1);
  std::string data;
  const uint32_t rc = ReadValue(kRix, name.c_str(), &data);
  if (rc != 0 || data != Dword(expected)) {
    std::cout << "read " << rc << ", " << data.size() << " bytes" << std::endl;
    return 1;
  }
  return 0;
}

std::vector<std::string> AsOther(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The schema of the first registry version (the keys and values in one
// database in WAL mode, open to every account).
constexpr const char* kFirstVersionSchema = R"sql(
CREATE TABLE keys(id INTEGER PRIMARY KEY, root INTEGER NOT NULL, parent INTEGER NOT NULL,
  fold TEXT NOT NULL, path TEXT NOT NULL, UNIQUE(root, fold));
CREATE INDEX keys_by_parent ON keys(parent, fold);
CREATE TABLE vals(key INTEGER NOT NULL, fold TEXT NOT NULL, name TEXT NOT NULL,
  type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;
INSERT INTO keys(id, root, parent, fold, path) VALUES
  (1, 2147483648, 0, '', ''), (2, 2147483649, 0, '', ''), (3, 2147483650, 0, '', ''),
  (4, 2147483651, 0, '', ''), (6, 2147483653, 0, '', ''),
  (10, 2147483650, 3, 'software', 'SOFTWARE'),
  (11, 2147483650, 10, 'software\halvik', 'SOFTWARE\Halvik'),
  (12, 2147483650, 11, 'software\halvik\pelvanentcorp', 'SOFTWARE\Halvik\PelvaneNTCorp'),
  (13, 2147483650, 12, 'software\halvik\pelvanentcorp\currentversion',
   'SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion'),
  (14, 2147483650, 13, 'software\halvik\pelvanentcorp\currentversion\rix',
   'SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion\Rix');
PRAGMA user_version = 1;
)sql";

std::string Lower(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; *p != 0; ++p) {
    out += static_cast<char>(*p >= L'A' && *p <= L'Z' ? *p - L'A' + L'a' : *p);
  }
  return out;
}

// A database as the first version left it: every value in the one file that
// every account may read, the last writes still in its write-ahead log.
void WriteFirstVersionDatabase(const std::string& db) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn, kFirstVersionSchema, nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn,
                               "INSERT INTO vals(key, fold, name, type, data) "
                               "VALUES(?1, ?2, ?3, ?4, ?5)",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (const Value& v : Values()) {
    const std::string name = Lower(v.name);
    std::string spelled;
    for (const wchar_t* p = v.name; *p != 0; ++p) spelled += static_cast<char>(*p);
    sqlite3_bind_int64(st, 1, std::wcscmp(v.key, kBase) == 0 ? 13 : 14);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, spelled.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, v.type);
    sqlite3_bind_blob(st, 5, v.data.data(), static_cast<int>(v.data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // The first version kept the log and its index after closing.
  int keep = 1;
  sqlite3_file_control(conn, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(conn);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(chmod((db + suffix).c_str(), 0644), 0) << suffix;
  }
}

bool OtherAccountCanRun() {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
  regtest::Child probe;
  return probe.Start(AsOther({regtest::SelfExe(), "--child=noop"}), false) &&
         probe.Wait(30000) == 0;
}

class RegistryAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OtherAccountCanRun()) GTEST_SKIP() << "needs root and setpriv to run as uid 65534";
    ASSERT_EQ(chmod(root_.Dir().c_str(), 0755), 0);
    dir_ = root_.Dir() + "/state";
    ASSERT_TRUE(fs::create_directory(dir_));
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    db_ = dir_ + "/registry.db";
    setenv("RIX_REGISTRY", db_.c_str(), 1);
  }
  void WriteAll() {
    for (const Value& v : Values()) ASSERT_EQ(WriteValue(v.key, v.name, v.type, v.data), 0u);
  }
  void ExpectOwnerReadsAll() {
    for (const Value& v : Values()) {
      std::string data;
      EXPECT_EQ(ReadValue(v.key, v.name, &data), 0u);
      EXPECT_EQ(data, v.data);
    }
  }
  std::string OtherAccountProblems() {
    const auto r =
        regtest::RunProgram(AsOther({regtest::SelfExe(), "--child=other-account-view", dir_, db_}));
    return r.status == 0 ? "" : "status " + std::to_string(r.status) + ":\n" + r.out;
  }

  regtest::TempRoot root_;
  std::string dir_;
  std::string db_;
};

TEST_F(RegistryAccessTest, OwnerOnlyValuesStayWithTheOwner) {
  struct Case {
    const char* what;
    bool firstVersionDatabase;
  };
  for (const Case c :
       {Case{"written now", false}, Case{"left by the first version in the shared file", true}}) {
    SCOPED_TRACE(c.what);
    RegCloseThreadConnection();
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    if (c.firstVersionDatabase) {
      WriteFirstVersionDatabase(db_);
      ASSERT_GT(fs::file_size(db_ + "-wal"), 0u);  // the values are in the log
      // The owner's next processes move the values out of the shared file,
      // several at once.
      std::vector<std::unique_ptr<regtest::Child>> writers;
      for (int i = 0; i < 3; ++i) {
        writers.push_back(std::make_unique<regtest::Child>());
        ASSERT_TRUE(writers.back()->Start({regtest::SelfExe(), "--child=write", db_, "3"}, false));
      }
      ASSERT_EQ(WriteValue(kRix, L"Written", REG_DWORD, Dword(1)), 0u);
      for (auto& writer : writers) EXPECT_EQ(writer->Wait(60000), 0);
    } else {
      WriteAll();
    }
    EXPECT_EQ(OtherAccountProblems(), "");
    ExpectOwnerReadsAll();
    // Writes after that keep the other account's view current and clean.
    ASSERT_EQ(WriteValue(kRix, L"RixNum", REG_DWORD, Dword(3)), 0u);
    ASSERT_EQ(WriteValue(kBase, L"ProxyPwd", REG_SZ, Values()[0].data), 0u);
    EXPECT_EQ(OtherAccountProblems(), "");
    ExpectOwnerReadsAll();
  }
}

TEST_F(RegistryAccessTest, LocksOfAnotherAccountHoldUpNoWrite) {
  WriteAll();
  for (const char* how : {"locks", "transaction"}) {
    SCOPED_TRACE(how);
    // The other account holds what it can on whatever it can open.
    regtest::Child holder;
    ASSERT_TRUE(holder.Start(AsOther({regtest::SelfExe(), "--child=hold", dir_, db_, how}), true));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line, 30000));
    ASSERT_EQ(line.rfind("holding ", 0), 0u) << line;
    // A process of the owner started afresh writes; a generous bound, far
    // below the time a writer waits out a lock before it gives up.
    regtest::Child writer;
    ASSERT_TRUE(writer.Start({regtest::SelfExe(), "--child=write", db_, "20"}, false));
    EXPECT_EQ(writer.Wait(60000), 0) << "the owner's writes did not complete";
    // This process still writes and reads too.
    EXPECT_EQ(WriteValue(kRix, L"Written", REG_DWORD, Dword(21)), 0u);
    // And the other account reads the latest values.
    const auto seen = regtest::RunProgram(
        AsOther({regtest::SelfExe(), "--child=expect", db_, "Written", "21"}), 30000);
    EXPECT_EQ(seen.status, 0) << seen.out;
    const auto updated = regtest::RunProgram(
        AsOther({regtest::SelfExe(), "--child=expect", db_, "Updated", "42"}), 30000);
    EXPECT_EQ(updated.status, 0) << updated.out;
  }
}

// The owner's folder made beforehand by another account, in a folder open to
// all (sticky, as /tmp): the owner refuses it rather than keep its values
// where that account can read them.
TEST_F(RegistryAccessTest, OwnersFolderPlantedByAnotherAccountIsRefused) {
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string planted = fs::path(RegistryOwnerFile(db_)).parent_path().string();
  ASSERT_EQ(regtest::RunProgram(AsOther({"/bin/mkdir", "-m", "0700", planted})).status, 0);
  EXPECT_EQ(WriteValue(kBase, L"ProxyPwd", REG_SZ, Values()[0].data), kErrAccessDenied);
  std::string data;
  EXPECT_EQ(ReadValue(kBase, L"ProxyPwd", &data), kErrAccessDenied);
  RegCloseThreadConnection();
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_FALSE(fs::exists(db_));
}

// A shared copy cut short (a crash after its rename, before its pages reached
// the disk) is made afresh when the owner next opens the registry.
TEST_F(RegistryAccessTest, SharedCopyCutShortIsMadeAfresh) {
  WriteAll();
  RegCloseThreadConnection();
  ASSERT_EQ(truncate(db_.c_str(), 4096), 0);
  std::string data;
  EXPECT_EQ(ReadValue(kBase, L"GUID", &data), 0u);
  EXPECT_EQ(OtherAccountProblems(), "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    const std::string role = argv[1] + 8;
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (role == "noop") return 0;
    if (role == "other-account-view" && args.size() == 2) return OtherAccountView(args[0], args[1]);
    if (role == "hold" && args.size() == 3) return HoldLocks(args[0], args[1], args[2]);
    if (role == "write" && args.size() == 2) {
      return OwnerWrites(args[0], static_cast<uint32_t>(std::stoul(args[1])));
    }
    if (role == "expect" && args.size() == 3) {
      return ExpectNumber(args[0], std::wstring(args[1].begin(), args[1].end()),
                          static_cast<uint32_t>(std::stoul(args[2])));
    }
    return 99;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
