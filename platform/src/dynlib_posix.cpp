// Shared libraries through dlopen/dlsym, reporting Windows-compatible codes.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

// Written by Fail alone and kept per thread. A successful call leaves it as it was, so it means
// something only right after a failure on the same thread.
thread_local std::string t_loaderError;

void Fail(uint32_t code, std::string text) {
  t_loaderError = std::move(text);
  SetLastError(code);
}

// dlerror() hands out its message once and clears it, so a second call for the same failure would
// give an empty text. The copy is needed because later dl calls may reuse the buffer.
std::string TakeDlError() {
  const char* text = dlerror();
  return text ? text : "";
}

// Why dlopen refused `path`: 193 for a file that is not an ELF object of this
// machine, 126 for everything else (missing file, missing dependency,
// unresolved symbol).
uint32_t ClassifyLoadFailure(const std::string& path, const std::string& loaderText) {
  if (path.find('/') == std::string::npos) return kErrModNotFound;  // searched, not found
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return kErrModNotFound;
  struct stat st {};
  unsigned char magic[4] = {};
  // A directory also opens read-only, so the type is checked before the content: a directory gives
  // 126, while a regular file of 3 bytes reads short and gives 193.
  const bool regular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t got = regular ? pread(fd.get(), magic, sizeof magic, 0) : -1;
  if (!regular) return kErrModNotFound;
  // The literal is split because a hex escape takes every hex digit that follows, and the E would
  // become part of it.
  if (got != 4 || std::memcmp(magic,
                              "\x7f"
                              "ELF",
                              4) != 0)
    return kErrBadExeFormat;
  // An ELF file for another machine or class.
  if (loaderText.find("wrong ELF class") != std::string::npos ||
      loaderText.find("ELF file") != std::string::npos) {
    return kErrBadExeFormat;
  }
  return kErrModNotFound;
}

}  // namespace

LibraryHandle LoadDynamicLibrary(const std::string& path) {
  // dlopen("") would hand out the main program.
  if (path.empty() || path.find('\0') != std::string::npos) {
    // c_str() ends at the first NUL, so a path with one inside would name a different file to
    // dlopen.
    Fail(kErrModNotFound, "empty or invalid library path");
    return nullptr;
  }
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the library's symbols out of the lookups of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string text = TakeDlError();
    const uint32_t code = ClassifyLoadFailure(path, text);
    Fail(code, std::move(text));
    return nullptr;
  }
  return handle;
}

LibraryHandle LoadTrustedDynamicLibrary(const std::string& path) {
  std::string resolved;
  std::string why;
  const uint32_t code = CheckTrustedFile(path, &resolved, &why);
  if (code == kErrAccessDenied || code == kErrBadPathname) {
    Fail(kErrAccessDenied, "not safe to load: " + why);
    return nullptr;
  }
  if (code != 0) {
    Fail(kErrModNotFound, why);
    return nullptr;
  }
  // Loads the path that the check resolved, not the caller's spelling of it.
  return LoadDynamicLibrary(resolved);
}

bool FreeDynamicLibrary(LibraryHandle handle) {
  if (handle == nullptr) {
    Fail(kErrInvalidHandle, "no library");
    return false;
  }
  dlerror();
  // Drops one reference: a library opened twice stays loaded after the first call.
  if (dlclose(handle) != 0) {
    Fail(kErrInvalidHandle, TakeDlError());
    return false;
  }
  return true;
}

void* FindLibrarySymbol(LibraryHandle handle, const std::string& name) {
  if (handle == nullptr) {
    Fail(kErrInvalidHandle, "no library");
    return nullptr;
  }
  if (name.empty() || name.find('\0') != std::string::npos) {
    Fail(kErrProcNotFound, "invalid entry name");
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle, name.c_str());
  if (address == nullptr) {
    std::string text = TakeDlError();
    // A symbol may exist with the value null; dlsym then leaves no message, so one is made up
    // here.
    Fail(kErrProcNotFound, text.empty() ? name + ": symbol has a null address" : std::move(text));
    return nullptr;
  }
  // dlsym also searches the library's dependencies; an entry point must be the
  // library's own export.
  struct link_map* own = nullptr;
  Dl_info info{};
  void* found = nullptr;
  // Each loaded object has one link map, so comparing pointers is enough. If a plugin depends on
  // libc, looking up "malloc" through its handle finds libc's map and is refused. When either
  // query fails, the address is returned unchecked.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) == 0 &&
      dladdr1(address, &info, &found, RTLD_DL_LINKMAP) != 0 && found != nullptr &&
      static_cast<struct link_map*>(found) != own) {
    Fail(kErrProcNotFound, name + ": not exported by the library itself");
    return nullptr;
  }
  return address;
}

std::string DynamicLibraryError() { return t_loaderError; }

std::string LoadedObjectPath(const void* address) {
  Dl_info info{};
  // Reports failure by the empty string alone; the last error and the loader text stay untouched.
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace rix::platform
