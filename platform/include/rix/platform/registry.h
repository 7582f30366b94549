// The registry, kept in an SQLite database ($RIX_REGISTRY, default
// /var/lib/rix/registry.db): keys with typed values stored byte-exact
// (REG_SZ as UTF-16LE with its NUL, REG_DWORD as 4 little-endian bytes), key
// and value names compared without regard to ASCII case, "\" separating the
// parts of a key path. Safe under concurrent readers and writers in several
// processes; readable by a process that cannot write the file.
//
// The registry belongs to one account, its owner (root on an installed
// system): only the owner writes it and reads the values for the owner only
// (RegIsOwnerOnlyValue). The owner's database sits in a folder only the owner
// can enter (RegistryOwnerFile); every other account reads a copy that the
// owner replaces with each write (never older than the owner's last write)
// and that holds no value for the owner only. Nothing another account can
// open is ever locked or waited for by the owner.
//
// Calls return Windows error codes: 0 success, 2 missing key or value,
// 5 access denied, 234 more data (the buffer is too small).
//
// Thread contract: any thread may call any function at any time. Each thread
// keeps its own cached database connection (closed when the thread ends);
// key handles are process-wide and may be used from any thread. Writes run
// in write transactions and wait out other writers (several processes may
// write at once); a locked database never surfaces as an error before the
// two-minute limit below.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rix::platform {

using HKEY = uintptr_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights, checked per handle (5 when missing): reading values needs
// KEY_QUERY_VALUE, listing sub-keys KEY_ENUMERATE_SUB_KEYS, writing and
// deleting values KEY_SET_VALUE, creating sub-keys KEY_CREATE_SUB_KEY.
// Predefined roots have every right.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// What RegCreateKey found.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// The database file: $RIX_REGISTRY, else /var/lib/rix/registry.db. Read on
// every call through a predefined root, so a process (or a test) may point
// the variable elsewhere between calls; a key handle stays with the database
// it was opened in.
std::string RegistryPath();
// The owner's database of the registry at `path` (`path`.private/<name>);
// `path` itself is the copy that every other account reads.
std::string RegistryOwnerFile(const std::string& path);
// True for the names of the values (under any key) that only the registry's
// owner reads: ProxyPwd and the cipher settings ProtectKeyA, ProtectKeyB,
// ProtectBaseBlock, ProtectSeed, ProtectMask, ProtectCheckSeed. Asked for by
// another account, such a value answers 5 (also when it does not exist) and
// it is left out of RegEnumValues.
bool RegIsOwnerOnlyValue(std::wstring_view name);

// Key paths are relative to `key` (a root or an open key), parts separated by
// "\"; a trailing "\" is ignored, an empty part (a leading or doubled "\")
// is refused with 161. An empty path names `key` itself (a new handle).
//
// Every call below returns 0 on success or a Windows error code:
//   2    key or value does not exist
//   5    access denied (key opened without the right, the registry cannot be
//        written by this process, or a value for the owner only asked for by
//        another account)
//   6    bad handle
//   87   bad parameter
//   161  bad key path
//   234  the buffer is too small (*size then holds the needed size)
//   1018 the key was deleted while this handle was open
//   1009 the database file is damaged or is not a registry database
//   1016 the database file could not be read or written (I/O error, disk full)
//   1460 the database stayed locked by another process for over two minutes
// Output parameters are left unchanged on failure, except *size with 234.

uint32_t RegOpenKey(HKEY key, std::wstring_view subKey, uint32_t access, HKEY* result);
// Opens the key, creating it and its missing parents. *disposition (may be
// null) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
uint32_t RegCreateKey(HKEY key, std::wstring_view subKey, uint32_t access, HKEY* result,
                      uint32_t* disposition);
// Closing a predefined root is a no-op success.
uint32_t RegCloseKey(HKEY key);

// Reads a value; an empty name is the key's default value. With `data` null
// only *type and *size are answered. With a buffer smaller than the value,
// returns 234 and sets *size to the needed size. `type` may be null.
uint32_t RegQueryValue(HKEY key, std::wstring_view name, uint32_t* type, void* data,
                       uint32_t* size);
// Reads a whole value of any size.
uint32_t RegGetValue(HKEY key, std::wstring_view name, uint32_t* type, std::string* data);
// RegOpenKey(key, subKey) + RegQueryValue + RegCloseKey in one step (one
// database read instead of two). *keyFound (may be null) tells whether the
// key could be opened, so that a caller can tell "no such key" from "no such
// value" (both 2).
uint32_t RegQueryValueAt(HKEY key, std::wstring_view subKey, std::wstring_view name, uint32_t* type,
                         void* data, uint32_t* size, bool* keyFound);
// Several RegQueryValueAt reads in one database read transaction (one view
// of the database, one lock round instead of one per value). Each entry gets
// what RegQueryValueAt would answer for it, with the whole value in `data`.
// Returns 0, or the error that stopped the whole read (the entries then
// hold nothing useful).
struct RegValueRead {
  std::wstring_view subKey;
  std::wstring_view name;
  uint32_t error = 2;        // out: 0, 2 (missing key or value), ...
  bool keyFound = false;     // out
  uint32_t type = REG_NONE;  // out
  std::string data;          // out: the stored bytes
};
uint32_t RegQueryValuesAt(HKEY key, std::span<RegValueRead> reads);
// Writes a value (bytes stored as given), replacing any earlier type and data.
// A value name keeps the spelling of its first writer.
uint32_t RegSetValue(HKEY key, std::wstring_view name, uint32_t type, const void* data,
                     uint32_t size);
uint32_t RegDeleteValue(HKEY key, std::wstring_view name);
// Deletes the key `subKey` names and its whole sub-tree, values included.
// An empty `subKey` deletes everything below `key` and its values but keeps
// `key` itself. A predefined root itself is never deleted.
uint32_t RegDeleteTree(HKEY key, std::wstring_view subKey);

// Reads a value, lets `update` change it and writes the result, all in one
// write transaction: concurrent updates of the same value, in this process or
// another, never lose one another. `update` gets exists (false when the value
// is missing; type and data then empty) and may change *type and *data;
// returning false leaves the value untouched (the call then answers 0).
// `update` may run more than once (a retry after lock contention) and must
// not call the registry itself.
using RegUpdateFn = bool (*)(bool exists, uint32_t* type, std::string* data, void* context);
uint32_t RegUpdateValue(HKEY key, std::wstring_view name, RegUpdateFn update, void* context);

// Sub-key names (original spelling) in ASCII-case-insensitive order.
uint32_t RegEnumKeys(HKEY key, std::vector<std::wstring>* names);

struct RegValue {
  std::wstring name;  // original spelling; empty for the default value
  uint32_t type = REG_NONE;
  std::string data;  // the stored bytes
};
// Values in ASCII-case-insensitive order of their names.
uint32_t RegEnumValues(HKEY key, std::vector<RegValue>* values);

// The path of an open key below its root, in the spelling it was created
// with, e.g. L"SOFTWARE\\Halvik"; empty for a root. 6 for a bad handle.
uint32_t RegKeyPath(HKEY key, HKEY* root, std::wstring* path);

// Closes this thread's cached database connection (the next call reopens it).
// Connections are also closed when their thread ends.
void RegCloseThreadConnection();

}  // namespace rix::platform
