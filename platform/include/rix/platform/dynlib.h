// Shared libraries loaded by path (dlopen/dlsym) with Windows-compatible codes:
// 126 when the library or one of its dependencies cannot be found or loaded,
// 127 when an entry is missing, 193 when the file is not a loadable library.
#pragma once

#include <cstdint>
#include <string>

namespace rix::platform {

using LibraryHandle = void*;

// dlopen(RTLD_NOW | RTLD_LOCAL); dependencies are found through the library's own
// run path ($ORIGIN). nullptr with the last error set; DynamicLibraryError()
// tells the loader's text. An empty path is refused (126).
LibraryHandle LoadDynamicLibrary(const std::string& path);
// False with 6 for a null handle or when the loader refuses.
bool FreeDynamicLibrary(LibraryHandle handle);
// Only the library's own exports: a symbol that only one of its dependencies
// defines is missing (127), as is a null handle (6).
void* FindLibrarySymbol(LibraryHandle handle, const std::string& name);
// The loader's message for the last failure of this thread.
std::string DynamicLibraryError();
// A symbol that the program (or a library loaded with RTLD_GLOBAL) exports to
// the libraries it loads; nullptr when none does.
void* FindProgramSymbol(const std::string& name);
// The file of the loaded object (program or library) that holds `address`,
// as the loader opened it; empty when no loaded object holds it.
std::string LoadedObjectPath(const void* address);

// Whether the file at `path` is safe for this process to run as code: once
// links are resolved, the file and every folder above it belong to root or
// to this process's effective uid and neither group nor others may write
// them; only a folder of root with the sticky bit (as /tmp) may be open to
// all, since nobody can move another's entries in it. 0 when safe, with
// *resolved the path without links; 5 when another account could change it,
// with *why saying which part and how; 2 or 3 when it is missing; 161 for a
// path that is not absolute.
uint32_t CheckTrustedFile(const std::string& path, std::string* resolved, std::string* why);

// LoadDynamicLibrary for a library that CheckTrustedFile admits; the resolved
// path is what is loaded. Nobody but root or this account can change any part
// of that path, so the file the loader opens is the one that was checked
// (the loader itself must open it by path: a library opened through
// /proc/self/fd would lose its $ORIGIN). nullptr with the last error 5 (and
// DynamicLibraryError() saying why) when it is not safe, else as
// LoadDynamicLibrary.
LibraryHandle LoadTrustedDynamicLibrary(const std::string& path);

}  // namespace rix::platform
