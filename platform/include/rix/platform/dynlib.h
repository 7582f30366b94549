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
// The file of the loaded object (program or library) that holds `address`,
// as the loader opened it; empty when no loaded object holds it.
std::string LoadedObjectPath(const void* address);

}  // namespace rix::platform
