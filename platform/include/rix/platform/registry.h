// The registry, kept in an SQLite database ($RIX_REGISTRY, default
// /var/lib/rix/registry.db): keys with typed values stored byte-exact
// (REG_SZ as UTF-16LE with its NUL, REG_DWORD as 4 little-endian bytes), key
// and value names compared without regard to ASCII case, "\" separating the
// parts of a key path. Safe under concurrent readers and writers in several
// processes; readable by a process that cannot write the file.
//
// Calls return Windows error codes: 0 success, 2 missing key or value,
// 5 access denied, 234 more data (the buffer is too small).
#pragma once

#include <cstdint>
#include <string>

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

// The rest of this interface (opening, creating, querying, setting,
// deleting and enumerating keys and values) is declared below by the
// registry implementation.

}  // namespace rix::platform
