#include "registry_store_posix.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "rix/platform/error.h"
#include "rix/platform/registry.h"

namespace rix::platform::regstore {
namespace {

constexpr uint32_t kErrBadDb = 1009;
constexpr uint32_t kErrRegIoFailed = 1016;
// SQLite itself waits up to this long for a lock; when that runs out the call fails as busy and
// RunImpl retries until kLockLimit.
constexpr int kBusyTimeoutMs = 2000;
constexpr auto kLockLimit = std::chrono::minutes(2);

// Root rows have fixed ids so a predefined root never needs a lookup.
constexpr const char* kRootsSql = R"sql(
INSERT OR IGNORE INTO keys(id, root, parent, fold, path) VALUES
  (1, 2147483648, 0, '', ''), (2, 2147483649, 0, '', ''), (3, 2147483650, 0, '', ''),
  (4, 2147483651, 0, '', ''), (6, 2147483653, 0, '', '');
PRAGMA user_version = 1;
)sql";

constexpr const char* kSql[kStmtCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id, path FROM keys WHERE root = ?1 AND fold = ?2",
    "SELECT 1 FROM keys WHERE id = ?1",
    "INSERT INTO keys(root, parent, fold, path) VALUES(?1, ?2, ?3, ?4)",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT path FROM keys WHERE parent = ?1 ORDER BY fold",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold",
    "DELETE FROM vals WHERE key = ?1",
    "DELETE FROM vals WHERE key IN "
    "(SELECT id FROM keys WHERE root = ?1 AND fold >= ?2 AND fold < ?3)",
    "DELETE FROM keys WHERE root = ?1 AND fold >= ?2 AND fold < ?3",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?3 "
    "WHERE k.root = ?1 AND k.fold = ?2",
    "BEGIN",
    "SELECT v.fold, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id "
    "WHERE k.root = ?1 AND k.fold = ?2",
    "SELECT id, root, parent, fold, path FROM keys",
    "SELECT key, fold, name, type, data FROM vals",  // filtered by IsOwnerOnly()
};

// Raised in the child after each fork; a connection remembers the value it was opened under, which
// shows whether it was inherited.
std::atomic<uint64_t> g_forkGeneration{0};
std::once_flag g_atforkOnce;
thread_local std::unique_ptr<Connection> t_conn;

bool IsBusy(int code) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

uint32_t MapSqlError(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kErrAccessDenied;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:
      return kErrBadDb;
    case SQLITE_NOMEM:
      return kErrNotEnoughMemory;
    case SQLITE_TOOBIG:
      return kErrInvalidParameter;
    // RunImpl keeps the connection open for this result and drops it for the others.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrTimeout;
    default:
      return kErrRegIoFailed;
  }
}

void MakeParentDirs(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string dir = path.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size();) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    const std::string part = dir.substr(0, next);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    pos = next + 1;
  }
}

// Creates the schema (first writer) and sets this connection's options.
void PrepareWritable(sqlite3* db) {
  if (UserVersion(db) == 0) {
    Exec(db, "PRAGMA journal_mode = WAL");
    Exec(db, "BEGIN IMMEDIATE");
    int rc = sqlite3_exec(db, kTablesSql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kRootsSql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw SqlError{rc};
    }
    Exec(db, "COMMIT");
  }
  Exec(db, "PRAGMA synchronous = NORMAL");
  Exec(db, "PRAGMA journal_size_limit = 4194304");
  // Keep the log and its index after the last connection closes: the next
  // process neither rebuilds them nor finds a read-only opener without them.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char ch : path) {
    if (ch == '%' || ch == '?' || ch == '#' || ch < 0x20 || ch >= 0x7f) {
      uri += '%';
      uri += kHex[ch >> 4];
      uri += kHex[ch & 15];
    } else {
      uri += static_cast<char>(ch);
    }
  }
  return uri + "?immutable=1";
}

// Reads the file at c.path as an unchanging snapshot, reopened whenever the
// files change (`watch`).
void OpenSnapshot(Connection& c, Watch watch) {
  struct stat st {};
  if (stat(c.path.c_str(), &st) != 0) {
    throw RegError{errno == ENOENT ? kErrFileNotFound : kErrAccessDenied};
  }
  c.watch = watch;
  c.stamp = FileStamp(c.path, watch);
  c.db = OpenDb(ImmutableUri(c.path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (c.db == nullptr) throw RegError{kErrAccessDenied};
  if (UserVersion(c.db) == 0) throw RegError{kErrFileNotFound};  // no registry in it yet
}

// Publishes the shared copy in a write transaction of its own.
void PublishNow(Connection& c) {
  Exec(c.db, "BEGIN IMMEDIATE");
  try {
    PublishSharedCopy(c);
    Exec(c.db, "COMMIT");
  } catch (...) {
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The owner's database, made from the file at c.path when the owner's folder
// has none yet (a database of the first layout, whose values for the owner
// only then leave the shared file, or a copy of the shared file alone).
void OpenOwner(Connection& c) {
  const std::string file = OwnerFileOf(c.path);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 && stat(c.path.c_str(), &st) == 0) ImportIntoOwnerDir(c.path);
  c.db = OpenDb(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (c.db == nullptr) throw RegError{kErrAccessDenied};
  if (sqlite3_db_readonly(c.db, "main") == 1) {
    // The owner on a read-only file system (a service whose state folder is
    // mounted read-only): it reads everything and writes nothing.
    c.readOnly = true;
    if (UserVersion(c.db) == 0) throw RegError{kErrFileNotFound};
    return;
  }
  PrepareWritable(c.db);
  if (SharedCopyStale(c.path)) PublishNow(c);
}

// Reads the file at c.path itself, read-only. A database in WAL mode needs its
// shared-memory index; when that cannot be used, the file is read as a
// snapshot.
void OpenDirect(Connection& c) {
  c.db = OpenDb(c.path, SQLITE_OPEN_READONLY);
  if (c.db == nullptr) {
    struct stat st {};
    throw RegError{stat(c.path.c_str(), &st) != 0 ? kErrFileNotFound : kErrAccessDenied};
  }
  c.watch = Watch::kIdentity;  // the owner replaces the file when it moves it
  c.stamp = FileStamp(c.path, c.watch);
  try {
    if (UserVersion(c.db) == 0) throw RegError{kErrFileNotFound};  // no registry in it yet
    return;
  } catch (const SqlError& e) {
    if (IsBusy(e.code)) throw;
  }
  sqlite3_close_v2(c.db);
  c.db = nullptr;
  OpenSnapshot(c, Watch::kContentAndLog);
}

std::unique_ptr<Connection> Open(const std::string& path) {
  auto c = std::make_unique<Connection>();
  c->path = path;
  c->forkGeneration = g_forkGeneration.load(std::memory_order_relaxed);
  MakeParentDirs(path);
  c->access = ChooseAccess(path);
  c->readOnly = c->access != Access::kOwner;
  // Reading the file itself, its owner (or root, as on a read-only file
  // system) sees everything, as it would as the registry's owner.
  struct stat st {};
  c->ownerView = c->access == Access::kOwner ||
                 (c->access == Access::kDirect && stat(path.c_str(), &st) == 0 &&
                  (st.st_uid == geteuid() || geteuid() == 0));
  switch (c->access) {
    case Access::kOwner:
      OpenOwner(*c);
      break;
    case Access::kShared:
      OpenSnapshot(*c, Watch::kContent);
      break;
    case Access::kDirect:
      OpenDirect(*c);
      break;
  }
  return c;
}

// Ends a write transaction that a failure left open.
void RollbackIfOpen(Connection* conn) {
  // Autocommit is off just while a transaction is open, so this does nothing after a failure
  // outside one. conn is null when no connection could be had.
  if (conn != nullptr && conn->db != nullptr && sqlite3_get_autocommit(conn->db) == 0) {
    sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace

const char* const kTablesSql = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  root INTEGER NOT NULL,
  parent INTEGER NOT NULL,
  fold TEXT NOT NULL,
  path TEXT NOT NULL,
  UNIQUE(root, fold));
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
)sql";

void Exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc};
}

int UserVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc};
  rc = sqlite3_step(st);
  const int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) throw SqlError{rc};
  return version;
}

sqlite3* OpenDb(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and it has to be closed.
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

Connection::~Connection() {
  for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
  for (sqlite3_stmt* st : imageStmts) sqlite3_finalize(st);
  sqlite3_close_v2(image);
  sqlite3_close_v2(db);
}

Connection& ConnectionFor(const std::string& path) {
  std::call_once(g_atforkOnce, [] {
    pthread_atfork(nullptr, nullptr,
                   [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  });
  if (t_conn != nullptr) {
    if (t_conn->forkGeneration != g_forkGeneration.load(std::memory_order_relaxed)) {
      // A connection must not be used (nor closed) on both sides of a fork.
      (void)t_conn.release();
    } else if (t_conn->path != path ||
               (t_conn->watch != Watch::kNone && FileStamp(path, t_conn->watch) != t_conn->stamp)) {
      t_conn.reset();
    }
  }
  if (t_conn == nullptr) t_conn = Open(path);
  return *t_conn;
}

void CloseThreadConnection() { t_conn.reset(); }

// Borrows the connection's cached statement, preparing it on first use. Two live Query objects for
// one Stmt would share bindings and position.
Query::Query(Connection& c, Stmt s) {
  sqlite3_stmt*& st = c.stmts[s];
  if (st == nullptr) {
    const int rc = sqlite3_prepare_v3(c.db, kSql[s], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      st = nullptr;
      throw SqlError{rc};
    }
  }
  st_ = st;
}

Query::~Query() {
  // Reset lets go of the read lock a half-read statement may hold; clearing drops pointers to
  // memory that may soon be gone.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

Query& Query::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) throw SqlError{rc};
  return *this;
}

// SQLITE_STATIC makes no copy, so the text must outlive the stepping of the statement.
Query& Query::Bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw SqlError{rc};
  return *this;
}

Query& Query::BindBlob(int index, const void* data, size_t size) {
  // A zero-length blob still needs a non-null pointer to be a blob, not NULL.
  static const char kEmpty = 0;
  const int rc = sqlite3_bind_blob64(st_, index, size == 0 ? &kEmpty : data, size, SQLITE_STATIC);
  if (rc != SQLITE_OK) throw SqlError{rc};
  return *this;
}

bool Query::Step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqlError{rc};
}

int64_t Query::Int(int column) const { return sqlite3_column_int64(st_, column); }

bool Query::IsNull(int column) const { return sqlite3_column_type(st_, column) == SQLITE_NULL; }

// The view points into SQLite's memory and is good until the next Step or the end of the Query.
std::string_view Query::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
  return p == nullptr ? std::string_view() : std::string_view(p, sqlite3_column_bytes(st_, column));
}

std::string_view Query::Blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, column));
  return p == nullptr ? std::string_view() : std::string_view(p, sqlite3_column_bytes(st_, column));
}

uint32_t RunImpl(const std::string& path, bool write,
                 uint32_t (*body)(Connection& c, void* context), void* context) {
  const auto deadline = std::chrono::steady_clock::now() + kLockLimit;
  thread_local std::minstd_rand jitter(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  for (int attempt = 0;; ++attempt) {
    Connection* conn = nullptr;
    try {
      conn = &ConnectionFor(path);
      if (write && conn->readOnly) return kErrAccessDenied;
      if (!write) return body(*conn, context);
      Query(*conn, kBegin).Step();
      const int64_t changesBefore = sqlite3_total_changes64(conn->db);
      const uint32_t result = body(*conn, context);
      if (result == kErrSuccess) {
        // Every account but the owner reads the copy, which is replaced in
        // the same write transaction, so that copies replace one another in
        // the order of their writes.
        if (conn->sharedStale || sqlite3_total_changes64(conn->db) != changesBefore) {
          conn->sharedStale = true;
          PublishSharedCopy(*conn);
        }
        Query(*conn, kCommit).Step();
        conn->sharedStale = false;
      } else {
        Query(*conn, kRollback).Step();
      }
      return result;
    } catch (const SqlError& e) {
      RollbackIfOpen(conn);
      if (IsBusy(e.code) && std::chrono::steady_clock::now() < deadline) {
        // Another process holds the lock (or is recovering the log): wait a
        // little, with jitter so that competing writers spread out.
        const int cap = attempt < 6 ? (1 << attempt) : 50;
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % cap));
        continue;
      }
      const uint32_t code = MapSqlError(e.code);
      if (code != kErrTimeout) CloseThreadConnection();  // reopen afresh next time
      return code;
    } catch (const RegError& e) {
      RollbackIfOpen(conn);
      // A database that does not exist and cannot be created refuses writes.
      if (conn == nullptr && write && e.code == kErrFileNotFound) return kErrAccessDenied;
      return e.code;
    } catch (const std::bad_alloc&) {
      RollbackIfOpen(conn);
      return kErrNotEnoughMemory;
    } catch (...) {
      // Thrown by a caller's update function: nothing of it is written.
      RollbackIfOpen(conn);
      throw;
    }
  }
}

}  // namespace rix::platform::regstore
