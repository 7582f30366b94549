// Internal to the registry: the per-thread SQLite connection with its cached
// statements, and the transaction runner that waits out other writers.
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
  kStmtCount
};

class Connection {
 public:
  ~Connection();
  sqlite3* db = nullptr;
  std::string path;
  bool readOnly = false;
  // Opened as an unchanging snapshot (no shared-memory index could be used);
  // reopened when the files change.
  bool snapshot = false;
  uint64_t snapshotStamp = 0;
  uint64_t forkGeneration = 0;
  std::array<sqlite3_stmt*, kStmtCount> stmts{};
};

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
