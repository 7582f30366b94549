// The files of a registry. The owner's database (WAL mode, every value) lives
// in a folder that only the owner can enter, `<path>.private/<name>`, so that
// no other account can open, read or lock any of its files. Every other
// account reads the shared copy at `<path>`: the same tables without the
// values for the owner only, written afresh by the owner inside each of its
// write transactions and put in place by one rename. Readers open it as an
// unchanging file (no lock, no log, no shared memory); the owner never opens
// it, so nothing another account holds on it reaches the owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "registry_store_posix.h"
#include "rix/platform/error.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform::regstore {
namespace {

constexpr uint32_t kErrRegIoFailed = 1016;
// Import attempts while another process keeps changing the files.
constexpr int kImportAttempts = 20;

// Folded names of the values only the owner may read: the proxy password and
// the settings of the cipher that protects it.
constexpr std::array<std::string_view, 7> kOwnerOnly = {
    "proxypwd",    "protectkeya", "protectkeyb",     "protectbaseblock",
    "protectseed", "protectmask", "protectcheckseed"};

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool MayWrite(const std::string& path, int mode) {
  return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

void RemoveQuietly(const std::string& path) { (void)unlink(path.c_str()); }

// Appends the bytes of the file `from` to `out`; false on a failure. A
// missing `from` appends nothing.
bool CopyInto(const std::string& from, int out) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return errno == ENOENT;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// A new, empty file in `dir` with a name of its own; its path.
std::string NewFileIn(const std::string& dir, const std::string& stem, UniqueFd* fd) {
  std::string name = dir + "/." + stem + "-XXXXXX";
  fd->reset(mkostemp(name.data(), O_CLOEXEC));
  if (fd->get() < 0) throw RegError{errno == EACCES ? kErrAccessDenied : kErrRegIoFailed};
  return name;
}

// Closes an SQLite connection on scope exit.
struct DbCloser {
  sqlite3* db = nullptr;
  ~DbCloser() { sqlite3_close_v2(db); }
};

void Prepare(sqlite3* db, const char* sql, sqlite3_stmt** st) {
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc};
}

// Binds column i of `from` to parameter i + 1 of `to`, for `columns` columns.
void CopyRow(sqlite3_stmt* from, sqlite3_stmt* to, int columns) {
  for (int i = 0; i < columns; ++i) {
    const int rc = sqlite3_bind_value(to, i + 1, sqlite3_column_value(from, i));
    if (rc != SQLITE_OK) throw SqlError{rc};
  }
  const int rc = sqlite3_step(to);
  sqlite3_reset(to);
  if (rc != SQLITE_DONE) throw SqlError{rc};
}

// The connection's in-memory image of the shared copy, made on first use.
sqlite3* Image(Connection& c) {
  if (c.image != nullptr) return c.image;
  sqlite3* image = OpenDb(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (image == nullptr) throw SqlError{SQLITE_NOMEM};
  try {
    Exec(image, kTablesSql);
    Exec(image, "PRAGMA user_version = 1");
    Prepare(image, "INSERT INTO keys(id, root, parent, fold, path) VALUES(?1, ?2, ?3, ?4, ?5)",
            &c.imageStmts[0]);
    Prepare(image, "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)",
            &c.imageStmts[1]);
  } catch (...) {
    for (sqlite3_stmt*& st : c.imageStmts) {
      sqlite3_finalize(st);
      st = nullptr;
    }
    sqlite3_close_v2(image);
    throw;
  }
  c.image = image;
  return image;
}

// Fills the image with what `c` sees, values for the owner only left out.
void FillImage(Connection& c, sqlite3* image) {
  Exec(image, "BEGIN");
  try {
    Exec(image, "DELETE FROM keys; DELETE FROM vals");
    {
      Query keys(c, kAllKeys);
      while (keys.Step()) CopyRow(keys.Raw(), c.imageStmts[0], 5);
    }
    {
      Query vals(c, kPublicValues);
      while (vals.Step()) {
        if (!IsOwnerOnly(vals.Text(1))) CopyRow(vals.Raw(), c.imageStmts[1], 5);
      }
    }
    Exec(image, "COMMIT");
  } catch (...) {
    sqlite3_exec(image, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool IsOwnerOnly(std::string_view fold) {
  for (std::string_view name : kOwnerOnly) {
    if (fold == name) return true;
  }
  return false;
}

std::string OwnerDirOf(const std::string& path) { return path + ".private"; }

std::string OwnerFileOf(const std::string& path) { return OwnerDirOf(path) + "/" + NameOf(path); }

Access ChooseAccess(const std::string& path) {
  const std::string dir = OwnerDirOf(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw RegError{kErrAccessDenied};
      const uid_t me = geteuid();
      if (st.st_uid != me && me != 0) return Access::kShared;
      // Root uses the folder of the account that owns the registry's folder
      // (a developer's registry), never one that another account planted.
      struct stat parent {};
      if (st.st_uid != me &&
          (stat(DirOf(path).c_str(), &parent) != 0 || parent.st_uid != st.st_uid)) {
        throw RegError{kErrAccessDenied};
      }
      if ((st.st_mode & 077) != 0) (void)chmod(dir.c_str(), 0700);
      return Access::kOwner;
    }
    if (errno != ENOENT) throw RegError{errno == EACCES ? kErrAccessDenied : kErrRegIoFailed};
    // No owner's folder yet: a new registry, one of the first layout or a
    // copy of the shared file. Whoever may write both the folder and the file
    // becomes its owner; anyone else reads the file as it is.
    if (!MayWrite(DirOf(path), W_OK | X_OK)) return Access::kDirect;
    if (Exists(path) && !MayWrite(path, R_OK | W_OK)) return Access::kDirect;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Access::kDirect;
  }
  throw RegError{kErrAccessDenied};
}

void ImportIntoOwnerDir(const std::string& path) {
  const std::string dir = OwnerDirOf(path);
  const std::string target = OwnerFileOf(path);
  std::string copy;
  // The database and its log are copied byte by byte, without a lock: a copy
  // taken while another process (of an earlier version) wrote is taken again.
  for (int attempt = 1;; ++attempt) {
    UniqueFd db;
    copy = NewFileIn(dir, NameOf(path) + ".import", &db);
    UniqueFd log(open((copy + "-wal").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const uint64_t before = FileStamp(path, Watch::kContentAndLog);
    const bool copied =
        log.get() >= 0 && CopyInto(path, db.get()) && CopyInto(path + "-wal", log.get());
    const bool steady = FileStamp(path, Watch::kContentAndLog) == before;
    if (copied && (steady || attempt >= kImportAttempts)) break;
    RemoveQuietly(copy);
    RemoveQuietly(copy + "-wal");
    if (!copied) throw RegError{kErrRegIoFailed};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  try {
    DbCloser conn{OpenDb(copy, SQLITE_OPEN_READWRITE)};
    if (conn.db == nullptr) throw RegError{kErrRegIoFailed};
    // Replays the copied log into the copy, then folds it in.
    if (UserVersion(conn.db) != 0) {
      Exec(conn.db, "PRAGMA journal_mode = WAL");
      Exec(conn.db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
  } catch (...) {
    for (const char* suffix : {"", "-wal", "-shm"}) RemoveQuietly(copy + suffix);
    throw;
  }
  // Closed: the copy's log and index are gone. Whoever comes first puts the
  // copy in place; a second importer drops its own.
  const bool placed = link(copy.c_str(), target.c_str()) == 0 || errno == EEXIST;
  for (const char* suffix : {"", "-wal", "-shm"}) RemoveQuietly(copy + suffix);
  if (!placed) throw RegError{kErrRegIoFailed};
}

bool SharedCopyStale(const std::string& path) {
  // A log or an index beside it: a database of the first layout (whose log a
  // reader would apply to the copy).
  if (Exists(path + "-wal") || Exists(path + "-shm")) return true;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return true;
  unsigned char header[100] = {};
  if (pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return true;
  // Not a database, or one in WAL mode (the first layout).
  if (std::memcmp(header, "SQLite format 3", 16) != 0 || header[18] != 1 || header[19] != 1) {
    return true;
  }
  // Shorter or longer than its pages: cut short by a crash.
  const uint32_t pageSize =
      header[16] == 0 && header[17] == 1 ? 65536u : header[16] << 8 | header[17];
  const uint32_t pages =
      static_cast<uint32_t>(header[28]) << 24 | header[29] << 16 | header[30] << 8 | header[31];
  return pages == 0 || static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(pageSize) * pages;
}

void PublishSharedCopy(Connection& c) {
  sqlite3* image = Image(c);
  FillImage(c, image);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(image, "main", &size, 0);
  if (bytes == nullptr) throw SqlError{SQLITE_NOMEM};
  struct Freer {
    unsigned char* p;
    ~Freer() { sqlite3_free(p); }
  } freer{bytes};
  UniqueFd fd;
  const std::string copy = NewFileIn(OwnerDirOf(c.path), NameOf(c.path) + ".shared", &fd);
  // Not synced: a copy that a crash leaves incomplete is told by its size
  // (SharedCopyStale) and made afresh by the owner, whose own database is the
  // one that must survive.
  if (!WriteAll(fd.get(), bytes, static_cast<size_t>(size)) || fchmod(fd.get(), 0644) != 0) {
    RemoveQuietly(copy);
    throw RegError{kErrRegIoFailed};
  }
  // The log and index of a database of the first layout go first: a reader
  // that found them would apply that log to the copy.
  RemoveQuietly(c.path + "-wal");
  RemoveQuietly(c.path + "-shm");
  if (rename(copy.c_str(), c.path.c_str()) != 0) {
    const int error = errno;
    RemoveQuietly(copy);
    throw RegError{error == EACCES || error == EPERM ? kErrAccessDenied : kErrRegIoFailed};
  }
}

uint64_t FileStamp(const std::string& path, Watch watch) {
  uint64_t stamp = 1469598103934665603ull;
  auto mix = [&stamp](uint64_t v) { stamp = (stamp ^ v) * 1099511628211ull; };
  const bool withLog = watch == Watch::kContentAndLog;
  for (const std::string& file : {path, withLog ? path + "-wal" : std::string()}) {
    if (file.empty()) break;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
      mix(0);
      continue;
    }
    mix(st.st_dev);
    mix(st.st_ino);
    if (watch == Watch::kIdentity) continue;
    mix(static_cast<uint64_t>(st.st_size));
    mix(static_cast<uint64_t>(st.st_mtim.tv_sec));
    mix(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  }
  return stamp;
}

}  // namespace rix::platform::regstore
