// Shared libraries loaded by path (dlopen/dlsym) with Windows-compatible codes:
// 126 when the library or one of its dependencies cannot be found or loaded,
// 127 when an entry is missing, 193 when the file is not a loadable library.
#pragma once

#include <cstdint>
#include <string>

namespace rix::platform {

using LibraryHandle = void*;

// nullptr with the last error set; DynamicLibraryError() tells the loader's text.
LibraryHandle LoadDynamicLibrary(const std::string& path);
bool FreeDynamicLibrary(LibraryHandle handle);
void* FindLibrarySymbol(LibraryHandle handle, const std::string& name);
// The loader's message for the last failure of this thread.
std::string DynamicLibraryError();

}  // namespace rix::platform
