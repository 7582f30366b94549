// Internal to the registry: the per-thread SQLite connection with its cached
// statements, the transaction runner that waits out other writers, and the
// files of a registry (the owner's database in a folder of its own, the copy
// that every other account reads).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace rix::platform::regstore {

// An SQLite failure inside a registry operation; caught by Run().
struct SqlError {
  int code;
};

// A failure with a ready Windows code (key missing, access denied...); caught
// by Run() and answered as it stands.
struct RegError {
  uint32_t code;
};

enum Stmt : int {
  kBegin,
  kCommit,
  kRollback,
  kFindKey,          // ?1 root, ?2 fold -> id, path
  kKeyExists,        // ?1 id -> 1
  kInsertKey,        // ?1 root, ?2 parent, ?3 fold, ?4 path
  kGetValue,         // ?1 key, ?2 fold -> type, data
  kPutValue,         // ?1 key, ?2 fold, ?3 name, ?4 type, ?5 data
  kDeleteValue,      // ?1 key, ?2 fold
  kEnumKeys,         // ?1 parent -> path
  kEnumValues,       // ?1 key -> name, type, data
  kDeleteKeyVals,    // ?1 key
  kDeleteRangeVals,  // ?1 root, ?2 low, ?3 high (fold in [low, high))
  kDeleteRangeKeys,  // ?1 root, ?2 low, ?3 high
  kDeleteKey,        // ?1 id
  kGetValueAt,       // ?1 root, ?2 key fold, ?3 value fold -> type, data (NULL: no value)
  kBeginRead,        // a deferred (read) transaction
  kListValuesAt,     // ?1 root, ?2 key fold -> fold, type, data (one NULL row: no values)
  kAllKeys,          // -> id, root, parent, fold, path
  kPublicValues,     // -> key, fold, name, type, data of every value others may read
  kStmtCount
};

// How a connection reaches the registry at `path`.
enum class Access {
  kOwner,   // the owner's database, read-write; publishes the shared copy
  kShared,  // another account: the shared copy, read as an unchanging file
  kDirect,  // the file at `path` itself, read-only (a database of the first
            // layout that this process may not move, or a copy standing alone)
};

// What tells a reading connection that the files changed under it.
enum class Watch { kNone, kIdentity, kContent, kContentAndLog };

class Connection {
 public:
  ~Connection();
  sqlite3* db = nullptr;
  std::string path;
  Access access = Access::kOwner;
  bool readOnly = false;
  // Sees the values only the owner may read.
  bool ownerView = true;
  Watch watch = Watch::kNone;
  uint64_t stamp = 0;
  // The shared copy may lag the database (a publication failed after its
  // write): the next write transaction publishes even when it changes nothing.
  bool sharedStale = false;
  uint64_t forkGeneration = 0;
  std::array<sqlite3_stmt*, kStmtCount> stmts{};
  // The owner's in-memory image of the shared copy, kept between
  // publications (its schema is made once), with its two inserts.
  sqlite3* image = nullptr;
  std::array<sqlite3_stmt*, 2> imageStmts{};
};

// --- the files of a registry (registry_files_posix.cpp) ---------------------

// Values only the owner reads, by folded name (under any key).
bool IsOwnerOnly(std::string_view fold);
// The folder of the owner's database: `path` + ".private"; the database in it
// has the name of `path`.
std::string OwnerDirOf(const std::string& path);
std::string OwnerFileOf(const std::string& path);
// How this process reaches the registry at `path`; makes the owner's folder
// when this process may become the owner. Throws RegError.
Access ChooseAccess(const std::string& path);
// Makes the owner's database from the file at `path` (with its write-ahead
// log), when the owner's folder has none yet. Takes no lock on those files, so
// that nobody holding one can stop it. Throws RegError or SqlError.
void ImportIntoOwnerDir(const std::string& path);
// True when the file at `path` is not the shared copy the owner last
// published (missing, damaged, or a database of the first layout).
bool SharedCopyStale(const std::string& path);
// Writes the shared copy of what `c` (the owner's connection, inside its write
// transaction) sees, values for the owner only left out, and puts it in place
// in one rename. Throws RegError or SqlError.
void PublishSharedCopy(Connection& c);
uint64_t FileStamp(const std::string& path, Watch watch);

// --- shared with the store (registry_store_posix.cpp) -----------------------

// The tables and index of a registry database, without its rows.
extern const char* const kTablesSql;
// Opens with extended codes and the busy timeout; null on failure.
sqlite3* OpenDb(const std::string& name, int flags);
void Exec(sqlite3* db, const char* sql);
// PRAGMA user_version; throws SqlError.
int UserVersion(sqlite3* db);

// The calling thread's connection to the database at `path`, opened (and the
// schema created) on first use. Throws RegError when the file cannot be opened.
Connection& ConnectionFor(const std::string& path);
void CloseThreadConnection();

// Resets a statement when it goes out of scope.
class Query {
 public:
  Query(Connection& c, Stmt s);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, int64_t value);
  Query& Bind(int index, std::string_view text);
  Query& BindBlob(int index, const void* data, size_t size);
  // True while a row is available; throws SqlError on failure.
  bool Step();
  int64_t Int(int column) const;
  bool IsNull(int column) const;
  std::string_view Text(int column) const;
  std::string_view Blob(int column) const;
  sqlite3_stmt* Raw() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

// Runs `body` (returning a Windows code) against the thread's connection for
// `path`. With `write`, inside a write transaction that is committed when the
// body answers 0 and rolled back otherwise. Lock contention retries the whole
// operation (the body may run again) for up to two minutes.
template <class Body>
uint32_t Run(const std::string& path, bool write, Body&& body);

uint32_t RunImpl(const std::string& path, bool write,
                 uint32_t (*body)(Connection& c, void* context), void* context);

template <class Body>
uint32_t Run(const std::string& path, bool write, Body&& body) {
  return RunImpl(
      path, write,
      [](Connection& c, void* context) -> uint32_t {
        return (*static_cast<std::remove_reference_t<Body>*>(context))(c);
      },
      &body);
}

}  // namespace rix::platform::regstore
