// Keys and values on SQLite. A key is a row of `keys` (its root, its full
// path below the root in ASCII lower case for lookups, and the same path in
// the spelling it was created with); a value is a row of `vals` keyed by its
// key's id and its folded name. Open key handles live in a process-wide table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "registry_store_posix.h"
#include "rix/install_dirs.h"
#include "rix/platform/error.h"
#include "rix/platform/registry.h"
#include "rix/platform/text.h"

namespace rix::platform {
namespace {

using regstore::Connection;
using regstore::Query;
using regstore::RegError;
using regstore::Run;

constexpr uint32_t kDelete = 0x10000;
// One of these bits in the requested access is enough for RegOpenKey to refuse a read-only
// connection, and RegDeleteTree asks for at least one of them.
constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete;

// What a handle stands for.
struct KeyRef {
  HKEY root = 0;
  // Row id in `keys`, taken when the handle was made. The row may be deleted while the handle
  // stays open, hence RequireKey and MissingValue.
  int64_t id = 0;
  std::string fold;  // path below the root, folded
  std::string path;  // path below the root, original spelling
  // Database path fixed when the handle was made; keys opened through this handle inherit it, so a
  // later change of RIX_REGISTRY does not move them.
  std::string db;
  // Rights asked for when the handle was made, not those of the key it was opened from.
  uint32_t access = 0;
  bool IsRoot() const { return fold.empty(); }
};

// Guards g_keys and g_nextHandle. It is held for the table access alone, not while the database is
// at work.
std::mutex g_mu;
std::unordered_map<HKEY, KeyRef> g_keys;
// Handles run 0x100, 0x104, 0x108 and so on; closing one does not give its number back for reuse.
HKEY g_nextHandle = 0x100;

bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
         key == HKEY_USERS || key == HKEY_CURRENT_CONFIG;
}

// Hands out a copy of the entry, so the caller works without the lock and another thread may close
// the handle meanwhile. Predefined keys are not in the table: their entry is built here on each
// call, with full access and the registry path of that moment.
bool Resolve(HKEY key, KeyRef* out) {
  if (IsPredefined(key)) {
    out->root = key;
    // HKEY_CLASSES_ROOT itself gives 0 + 1 = 1. The result must match the ids of the root rows in
    // the database, since values are looked up by it.
    out->id = static_cast<int64_t>(key - HKEY_CLASSES_ROOT) + 1;  // fixed ids of the root rows
    out->fold.clear();
    out->path.clear();
    out->db = RegistryPath();
    out->access = KEY_ALL_ACCESS;
    return true;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  const auto it = g_keys.find(key);
  if (it == g_keys.end()) return false;
  *out = it->second;
  return true;
}

HKEY AddHandle(KeyRef ref) {
  std::lock_guard<std::mutex> lock(g_mu);
  const HKEY handle = g_nextHandle;
  g_nextHandle += 4;
  g_keys.emplace(handle, std::move(ref));
  return handle;
}

// Splits a key path into its parts (UTF-8). Trailing separators are ignored;
// an empty part or a NUL is refused.
bool SplitKeyPath(std::wstring_view sub, std::vector<std::string>* parts) {
  while (!sub.empty() && sub.back() == L'\\') sub.remove_suffix(1);
  // An empty path, or one of separators alone, succeeds with no parts; callers take that as the
  // base key itself.
  if (sub.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t end = sub.find(L'\\', start);
    const std::wstring_view part =
        sub.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    // `a\\b` with a doubled separator and `\a` with a leading one both yield an empty part and
    // fail here. Parts found before the bad one stay in the vector, so callers must not use it
    // after a failure.
    if (part.empty() || part.find(L'\0') != std::wstring_view::npos) return false;
    parts->push_back(ToUtf8(part));
    if (end == std::wstring_view::npos) return true;
    start = end + 1;
  }
}

// A root has an empty path, so its children get no leading separator: "" and "soft" give "soft",
// then "soft" and "app" give "soft\app". Lookups compare whole paths and rely on this form.
std::string Join(const std::string& base, const std::string& part) {
  return base.empty() ? part : base + "\\" + part;
}

bool KeyExists(Connection& c, int64_t id) {
  return Query(c, regstore::kKeyExists).Bind(1, id).Step();
}

// 1018 when an open key was deleted behind its handle.
void RequireKey(Connection& c, const KeyRef& key) {
  // Roots are taken as present without a query.
  if (!key.IsRoot() && !KeyExists(c, key.id)) throw RegError{kErrKeyDeleted};
}

// A value that this connection may not show: one for the owner only, asked
// for by another account.
bool Hidden(const Connection& c, std::string_view fold) {
  // `fold` must already be folded, as the names are compared exactly. The shared copy lacks these
  // values, so without this test a reader of it would be told that the value does not exist
  // instead of being denied.
  return !c.ownerView && regstore::IsOwnerOnly(fold);
}

// 2 (no such value) or 1018 (the key itself is gone).
uint32_t MissingValue(Connection& c, const KeyRef& key) {
  // The extra key lookup runs only after a value was not found, which leaves a successful read at
  // one statement.
  return key.IsRoot() || KeyExists(c, key.id) ? kErrFileNotFound : kErrKeyDeleted;
}

// Stores the name twice, folded for lookups and as spelled by the caller for listing. It does not
// check that the key exists; callers do so first in the same Run body.
void PutValue(Connection& c, int64_t id, std::wstring_view name, uint32_t type,
              std::string_view data) {
  const std::string utf8 = ToUtf8(name);
  Query(c, regstore::kPutValue)
      .Bind(1, id)
      .Bind(2, AsciiLower(utf8))
      .Bind(3, utf8)
      .Bind(4, static_cast<int64_t>(type))
      .BindBlob(5, data.data(), data.size())
      .Step();
}

// Deletes every key strictly below `key` with their values.
void DeleteBelow(Connection& c, const KeyRef& key) {
  // Folded paths are well-formed UTF-8, whose bytes never reach 0xF8.
  const std::string low = key.IsRoot() ? std::string("\x01") : key.fold + "\\";
  // For "soft\app" the range runs from "soft\app\" to "soft\app]". It takes in "soft\app\x" but
  // not "soft\app" itself, which sorts before it, nor "soft\apple", as 'l' sorts after ']'. For a
  // root, the low bound "\x01" leaves out the root's own empty path.
  const std::string high = key.IsRoot() ? std::string("\xF8") : key.fold + "]";  // ']' follows '\'
  // Values go before keys: a row of `vals` holds just its key's id, so the range of paths can be
  // matched only while the rows of `keys` are still there.
  Query(c, regstore::kDeleteRangeVals)
      .Bind(1, static_cast<int64_t>(key.root))
      .Bind(2, low)
      .Bind(3, high)
      .Step();
  Query(c, regstore::kDeleteRangeKeys)
      .Bind(1, static_cast<int64_t>(key.root))
      .Bind(2, low)
      .Bind(3, high)
      .Step();
}

}  // namespace

std::string RegistryPath() {
  const char* env = std::getenv("RIX_REGISTRY");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(RIX_DEFAULT_REGISTRY);
}

std::string RegistryOwnerFile(const std::string& path) { return regstore::OwnerFileOf(path); }

bool RegIsOwnerOnlyValue(std::wstring_view name) {
  // Folded first, so "ProxyPwd" matches the listed "proxypwd".
  return regstore::IsOwnerOnly(AsciiLower(ToUtf8(name)));
}

// Looks the full folded path up in one query instead of walking it part by part. `*result` is
// written only on success.
uint32_t RegOpenKey(HKEY key, std::wstring_view subKey, uint32_t access, HKEY* result) {
  if (result == nullptr) return kErrInvalidParameter;
  KeyRef base;
  if (!Resolve(key, &base)) return kErrInvalidHandle;
  std::vector<std::string> parts;
  if (!SplitKeyPath(subKey, &parts)) return kErrBadPathname;
  // With an empty subKey the copy keeps the id and path of the base, so the call yields a second
  // handle to the same key with its own access.
  KeyRef ref = base;
  ref.access = access;
  for (const std::string& part : parts) ref.fold = Join(ref.fold, AsciiLower(part));
  const uint32_t rc = Run(ref.db, false, [&](Connection& c) -> uint32_t {
    // Whether writing is possible is known only from the connection, so this test has to wait
    // until Run supplies one.
    if ((access & kWriteRights) != 0 && c.readOnly) return kErrAccessDenied;
    if (parts.empty()) {
      RequireKey(c, base);
      return kErrSuccess;
    }
    Query q(c, regstore::kFindKey);
    if (!q.Bind(1, static_cast<int64_t>(ref.root)).Bind(2, ref.fold).Step())
      return kErrFileNotFound;
    ref.id = q.Int(0);
    // The spelling stored in the database replaces the caller's, so RegKeyPath reports the key as
    // it was created.
    ref.path = q.Text(1);
    return kErrSuccess;
  });
  if (rc == kErrSuccess) *result = AddHandle(std::move(ref));
  return rc;
}

// Walks the path from the base key down, opening the parts that exist and inserting those that do
// not, so missing parents are created too.
uint32_t RegCreateKey(HKEY key, std::wstring_view subKey, uint32_t access, HKEY* result,
                      uint32_t* disposition) {
  if (result == nullptr) return kErrInvalidParameter;
  KeyRef base;
  if (!Resolve(key, &base)) return kErrInvalidHandle;
  std::vector<std::string> parts;
  if (!SplitKeyPath(subKey, &parts)) return kErrBadPathname;
  // The right is needed even if the whole path turns out to exist; an empty subKey creates nothing
  // and needs none.
  if (!parts.empty() && (base.access & KEY_CREATE_SUB_KEY) == 0) return kErrAccessDenied;
  KeyRef ref;
  bool created = false;
  const uint32_t rc = Run(base.db, true, [&](Connection& c) -> uint32_t {
    RequireKey(c, base);
    // Run may execute this body again after a busy database. Without the reset a second pass would
    // start from the end of the first and look for "a\b\a" instead of "a".
    ref = base;
    ref.access = access;
    created = false;
    for (const std::string& part : parts) {
      const std::string fold = Join(ref.fold, AsciiLower(part));
      Query find(c, regstore::kFindKey);
      if (find.Bind(1, static_cast<int64_t>(ref.root)).Bind(2, fold).Step()) {
        ref.id = find.Int(0);
        ref.path = find.Text(1);
        // The last part decides: a key that was there is reported as opened, whatever happened to
        // the parts above it.
        created = false;
      } else {
        // Builds on the parent's stored spelling. With "Soft" stored, a request for `SOFT\App`
        // inserts the path "Soft\App" and the fold "soft\app".
        const std::string path = Join(ref.path, part);
        Query(c, regstore::kInsertKey)
            .Bind(1, static_cast<int64_t>(ref.root))
            .Bind(2, ref.id)
            .Bind(3, fold)
            .Bind(4, path)
            .Step();
        // Has to be read before the next insert on this connection. The id becomes the parent of
        // the next part and, after the last one, the id of the new handle.
        ref.id = sqlite3_last_insert_rowid(c.db);
        ref.path = path;
        created = true;
      }
      ref.fold = fold;
    }
    return kErrSuccess;
  });
  if (rc != kErrSuccess) return rc;
  *result = AddHandle(std::move(ref));
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return kErrSuccess;
}

uint32_t RegCloseKey(HKEY key) {
  // Predefined keys own no table entry, so closing them does nothing and they stay usable.
  if (IsPredefined(key)) return kErrSuccess;
  std::lock_guard<std::mutex> lock(g_mu);
  return g_keys.erase(key) == 1 ? kErrSuccess : kErrInvalidHandle;
}

// Answers a found value into the caller's buffer with the size rules of
// RegQueryValue.
uint32_t AnswerValue(const Query& q, uint32_t* type, void* data, uint32_t* size) {
  // Expects the type in column 0 and the data in column 1, as kGetValue and kGetValueAt deliver
  // them. With a null `data` the call succeeds and reports just the size, which lets a caller ask
  // for it first.
  const std::string_view bytes = q.Blob(1);
  const auto needed = static_cast<uint32_t>(bytes.size());
  if (type != nullptr) *type = static_cast<uint32_t>(q.Int(0));
  // `size` may be dereferenced because callers refuse a buffer without a size. For a 10-byte value
  // and `*size` of 4, the type is set, `*size` becomes 10 and the buffer is left untouched.
  if (data != nullptr && *size < needed) {
    *size = needed;
    return kErrMoreData;
  }
  // An empty value may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (data != nullptr && needed != 0) std::memcpy(data, bytes.data(), needed);
  if (size != nullptr) *size = needed;
  return kErrSuccess;
}

uint32_t RegQueryValue(HKEY key, std::wstring_view name, uint32_t* type, void* data,
                       uint32_t* size) {
  if (data != nullptr && size == nullptr) return kErrInvalidParameter;
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return kErrAccessDenied;
  const std::string fold = AsciiLower(ToUtf8(name));
  return Run(ref.db, false, [&](Connection& c) -> uint32_t {
    // Tested before the lookup, so the answer is the same whether or not the value or the key
    // exists.
    if (Hidden(c, fold)) return kErrAccessDenied;
    Query q(c, regstore::kGetValue);
    if (!q.Bind(1, ref.id).Bind(2, fold).Step()) return MissingValue(c, ref);
    return AnswerValue(q, type, data, size);
  });
}

// Reads a value below an open key in one query, without making a handle. `keyFound` separates a
// missing key from a missing value, as both can return kErrFileNotFound.
uint32_t RegQueryValueAt(HKEY key, std::wstring_view subKey, std::wstring_view name, uint32_t* type,
                         void* data, uint32_t* size, bool* keyFound) {
  bool found = false;
  if (keyFound != nullptr) *keyFound = false;
  if (data != nullptr && size == nullptr) return kErrInvalidParameter;
  KeyRef base;
  if (!Resolve(key, &base)) return kErrInvalidHandle;
  std::vector<std::string> parts;
  if (!SplitKeyPath(subKey, &parts)) return kErrBadPathname;
  std::string keyFold = base.fold;
  for (const std::string& part : parts) keyFold = Join(keyFold, AsciiLower(part));
  const std::string fold = AsciiLower(ToUtf8(name));
  const uint32_t rc = Run(base.db, false, [&](Connection& c) -> uint32_t {
    Query q(c, regstore::kGetValueAt);
    if (!q.Bind(1, static_cast<int64_t>(base.root)).Bind(2, keyFold).Bind(3, fold).Step()) {
      // No row means no such key. With an empty subKey that is the key behind the handle itself,
      // so it was deleted after it was opened.
      return parts.empty() ? kErrKeyDeleted : kErrFileNotFound;
    }
    found = true;
    if (Hidden(c, fold)) return kErrAccessDenied;
    // A row with a null type means that the key exists but has no value of this name.
    if (q.IsNull(0)) return kErrFileNotFound;
    return AnswerValue(q, type, data, size);
  });
  if (keyFound != nullptr) *keyFound = found;
  return rc;
}

// Reads many values in one transaction. The return code covers the call as a whole; the outcome of
// an entry is in its own `error`, so a bad path or a missing value does not stop the others.
uint32_t RegQueryValuesAt(HKEY key, std::span<RegValueRead> reads) {
  KeyRef base;
  if (!Resolve(key, &base)) return kErrInvalidHandle;
  struct Target {
    std::string fold;
    bool bad = false;
    // The entry names the base key itself, so a missing key is reported as deleted rather than not
    // found.
    bool self = false;
  };
  // The reads grouped by key: a key with several reads has its values listed
  // by one statement instead of looked up one by one.
  struct Group {
    std::string keyFold;
    // Indexes into both `reads` and `targets`, which run in parallel.
    std::vector<size_t> members;
  };
  // Paths and names are split, folded and grouped before Run, so a repeated body does not do this
  // work again.
  std::vector<Target> targets(reads.size());
  std::vector<Group> groups;
  for (size_t i = 0; i < reads.size(); ++i) {
    std::vector<std::string> parts;
    targets[i].bad = !SplitKeyPath(reads[i].subKey, &parts);
    targets[i].self = parts.empty();
    targets[i].fold = AsciiLower(ToUtf8(reads[i].name));
    if (targets[i].bad) continue;
    std::string keyFold = base.fold;
    for (const std::string& part : parts) keyFold = Join(keyFold, AsciiLower(part));
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& g) { return g.keyFold == keyFold; });
    if (group == groups.end()) {
      groups.push_back({std::move(keyFold), {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      group = std::prev(groups.end());
    }
    group->members.push_back(i);
  }
  return Run(base.db, false, [&](Connection& c) -> uint32_t {
    // Run() retries the whole body after a busy database: start each entry afresh.
    for (size_t i = 0; i < reads.size(); ++i) {
      RegValueRead& read = reads[i];
      read.error = targets[i].bad ? kErrBadPathname : kErrFileNotFound;
      read.keyFound = false;
      read.type = REG_NONE;
      read.data.clear();
    }
    // One read transaction around all groups makes every entry come from the same state of the
    // database, even if another process writes between two statements. It is ended by the commit
    // below.
    Query(c, regstore::kBeginRead).Step();
    for (const Group& group : groups) {
      const auto missingKey = [&] {
        for (size_t i : group.members) {
          reads[i].error = targets[i].self ? kErrKeyDeleted : kErrFileNotFound;
        }
      };
      if (group.members.size() == 1) {
        const size_t i = group.members.front();
        RegValueRead& read = reads[i];
        Query q(c, regstore::kGetValueAt);
        if (!q.Bind(1, static_cast<int64_t>(base.root))
                 .Bind(2, group.keyFold)
                 .Bind(3, targets[i].fold)
                 .Step()) {
          missingKey();
          continue;
        }
        read.keyFound = true;
        // The key is there but the value is not; `error` already holds kErrFileNotFound from the
        // reset above.
        if (q.IsNull(0)) continue;
        read.type = static_cast<uint32_t>(q.Int(0));
        read.data.assign(q.Blob(1));
        read.error = kErrSuccess;
        continue;
      }
      Query q(c, regstore::kListValuesAt);
      q.Bind(1, static_cast<int64_t>(base.root)).Bind(2, group.keyFold);
      bool found = false;
      while (q.Step()) {
        found = true;
        if (q.IsNull(0)) break;  // the key has no values
        const std::string_view fold = q.Text(0);
        // No break after a match: the same name may be asked for more than once, and each such
        // entry gets the data.
        for (size_t i : group.members) {
          if (targets[i].fold != fold) continue;
          reads[i].type = static_cast<uint32_t>(q.Int(1));
          // Copied at once, as SQLite's column memory does not outlast the next step.
          reads[i].data.assign(q.Blob(2));
          reads[i].error = kErrSuccess;
        }
      }
      if (!found) {
        missingKey();
        continue;
      }
      for (size_t i : group.members) reads[i].keyFound = true;
    }
    for (size_t i = 0; i < reads.size(); ++i) {
      // Applied after the lookups, to wipe whatever they filled in. Entries whose key is missing
      // keep that error, the same order as in RegQueryValueAt.
      if (!targets[i].bad && reads[i].keyFound && Hidden(c, targets[i].fold)) {
        reads[i].error = kErrAccessDenied;
        reads[i].type = REG_NONE;
        reads[i].data.clear();
      }
    }
    Query(c, regstore::kCommit).Step();
    return kErrSuccess;
  });
}

// Like RegQueryValue, but the string grows to fit, so there is no size to negotiate. On failure
// `type` and `data` are left as they were.
uint32_t RegGetValue(HKEY key, std::wstring_view name, uint32_t* type, std::string* data) {
  if (data == nullptr) return kErrInvalidParameter;
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return kErrAccessDenied;
  const std::string fold = AsciiLower(ToUtf8(name));
  return Run(ref.db, false, [&](Connection& c) -> uint32_t {
    if (Hidden(c, fold)) return kErrAccessDenied;
    Query q(c, regstore::kGetValue);
    if (!q.Bind(1, ref.id).Bind(2, fold).Step()) return MissingValue(c, ref);
    if (type != nullptr) *type = static_cast<uint32_t>(q.Int(0));
    data->assign(q.Blob(1));
    return kErrSuccess;
  });
}

uint32_t RegSetValue(HKEY key, std::wstring_view name, uint32_t type, const void* data,
                     uint32_t size) {
  // A null pointer with size 0 is allowed and stores an empty value.
  if (data == nullptr && size != 0) return kErrInvalidParameter;
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if ((ref.access & KEY_SET_VALUE) == 0) return kErrAccessDenied;
  const std::string_view bytes(static_cast<const char*>(data), size);
  return Run(ref.db, true, [&](Connection& c) -> uint32_t {
    // Checked in the same body as the write, so that no value is stored for a key deleted behind
    // its handle.
    RequireKey(c, ref);
    PutValue(c, ref.id, name, type, bytes);
    return kErrSuccess;
  });
}

uint32_t RegDeleteValue(HKEY key, std::wstring_view name) {
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if ((ref.access & KEY_SET_VALUE) == 0) return kErrAccessDenied;
  const std::string fold = AsciiLower(ToUtf8(name));
  return Run(ref.db, true, [&](Connection& c) -> uint32_t {
    Query(c, regstore::kDeleteValue).Bind(1, ref.id).Bind(2, fold).Step();
    // sqlite3_changes reports the rows of the latest delete, so it must be read before another
    // write on this connection. Zero means that there was nothing to delete, and MissingValue then
    // finds out why.
    return sqlite3_changes(c.db) > 0 ? kErrSuccess : MissingValue(c, ref);
  });
}

// With a subKey, deletes that key and everything below it. With an empty one, clears the values
// and subkeys of the open key but keeps the key, so its handle stays valid.
uint32_t RegDeleteTree(HKEY key, std::wstring_view subKey) {
  KeyRef base;
  if (!Resolve(key, &base)) return kErrInvalidHandle;
  // Any one of the write rights is enough here.
  if ((base.access & kWriteRights) == 0) return kErrAccessDenied;
  std::vector<std::string> parts;
  if (!SplitKeyPath(subKey, &parts)) return kErrBadPathname;
  KeyRef target = base;
  for (const std::string& part : parts) target.fold = Join(target.fold, AsciiLower(part));
  return Run(base.db, true, [&](Connection& c) -> uint32_t {
    if (parts.empty()) {
      RequireKey(c, base);
    } else {
      Query find(c, regstore::kFindKey);
      if (!find.Bind(1, static_cast<int64_t>(target.root)).Bind(2, target.fold).Step()) {
        return kErrFileNotFound;
      }
      target.id = find.Int(0);
    }
    // Works from the outside in: descendants, then the key's own values, then its row.
    DeleteBelow(c, target);
    Query(c, regstore::kDeleteKeyVals).Bind(1, target.id).Step();
    if (!parts.empty()) Query(c, regstore::kDeleteKey).Bind(1, target.id).Step();
    return kErrSuccess;
  });
}

// Reads, changes and writes a value within one write body, so no other writer comes between the
// read and the write. The callback can run more than once if Run repeats the body, so it should
// work from its arguments and not count its calls.
uint32_t RegUpdateValue(HKEY key, std::wstring_view name, RegUpdateFn update, void* context) {
  if (update == nullptr) return kErrInvalidParameter;
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if ((ref.access & (KEY_QUERY_VALUE | KEY_SET_VALUE)) != (KEY_QUERY_VALUE | KEY_SET_VALUE)) {
    return kErrAccessDenied;
  }
  const std::string fold = AsciiLower(ToUtf8(name));
  return Run(ref.db, true, [&](Connection& c) -> uint32_t {
    RequireKey(c, ref);
    // What the callback gets for a value that does not exist: REG_NONE, empty data and `exists`
    // false.
    uint32_t type = REG_NONE;
    std::string data;
    bool exists = false;
    {
      // The query has a block of its own and its data is copied out, so the statement is done with
      // before the callback and the write.
      Query q(c, regstore::kGetValue);
      if (q.Bind(1, ref.id).Bind(2, fold).Step()) {
        exists = true;
        type = static_cast<uint32_t>(q.Int(0));
        data.assign(q.Blob(1));
      }
    }
    // A false return from the callback leaves the value as it is and still counts as success.
    if (!update(exists, &type, &data, context)) return kErrSuccess;
    PutValue(c, ref.id, name, type, data);
    return kErrSuccess;
  });
}

uint32_t RegEnumKeys(HKEY key, std::vector<std::wstring>* names) {
  if (names == nullptr) return kErrInvalidParameter;
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if ((ref.access & KEY_ENUMERATE_SUB_KEYS) == 0) return kErrAccessDenied;
  std::vector<std::wstring> found;
  const uint32_t rc = Run(ref.db, false, [&](Connection& c) -> uint32_t {
    // Drops names gathered by an earlier pass of a repeated body, which would otherwise appear
    // twice.
    found.clear();
    RequireKey(c, ref);
    Query q(c, regstore::kEnumKeys);
    q.Bind(1, ref.id);
    while (q.Step()) {
      const std::string_view path = q.Text(0);
      const size_t slash = path.rfind('\\');
      // Keeps the last part of the stored path: "Soft\App" gives "App", and a key directly below a
      // root has no separator and is taken whole.
      found.push_back(FromUtf8(slash == std::string_view::npos ? path : path.substr(slash + 1)));
    }
    return kErrSuccess;
  });
  if (rc == kErrSuccess) *names = std::move(found);
  return rc;
}

uint32_t RegEnumValues(HKEY key, std::vector<RegValue>* values) {
  if (values == nullptr) return kErrInvalidParameter;
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return kErrAccessDenied;
  std::vector<RegValue> found;
  const uint32_t rc = Run(ref.db, false, [&](Connection& c) -> uint32_t {
    found.clear();
    RequireKey(c, ref);
    Query q(c, regstore::kEnumValues);
    q.Bind(1, ref.id);
    while (q.Step()) {
      // Left out silently instead of failing the listing. The column holds the original spelling,
      // so it is folded for the test.
      if (Hidden(c, AsciiLower(q.Text(0)))) continue;
      RegValue v;
      v.name = FromUtf8(q.Text(0));
      v.type = static_cast<uint32_t>(q.Int(1));
      v.data.assign(q.Blob(2));
      found.push_back(std::move(v));
    }
    return kErrSuccess;
  });
  if (rc == kErrSuccess) *values = std::move(found);
  return rc;
}

// Answers from the handle's entry without touching the database, so it works even for a key that
// has since been deleted. A predefined key gives an empty path.
uint32_t RegKeyPath(HKEY key, HKEY* root, std::wstring* path) {
  KeyRef ref;
  if (!Resolve(key, &ref)) return kErrInvalidHandle;
  if (root != nullptr) *root = ref.root;
  if (path != nullptr) *path = FromUtf8(ref.path);
  return kErrSuccess;
}

void RegCloseThreadConnection() { regstore::CloseThreadConnection(); }

}  // namespace rix::platform
