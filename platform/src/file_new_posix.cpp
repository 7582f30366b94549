// Exclusive creation and removal of single files, the temporary folder and the
// configuration folder.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "rix/install_dirs.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

// Returns false so callers can fail in one statement; with a null `error` the code is still in the
// last error.
bool Fail(uint32_t* error, uint32_t code) {
  SetLastError(code);
  if (error) *error = code;
  return false;
}

}  // namespace

bool CreateNewFile(const std::string& path, std::string_view bytes, uint32_t* error) {
  if (path.empty()) return Fail(error, kErrInvalidName);
  // O_EXCL refuses a name that exists, even a dangling link, and that failure returns before any
  // unlink, so the existing file stays.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(error, errno == EEXIST ? kErrFileExists : ErrorFromErrno(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before the close and unlink, which may overwrite errno. A write of 0 sets no errno,
      // so it gets a fixed code.
      const uint32_t code = n < 0 ? ErrorFromErrno(errno) : kErrNoSystemResources;
      fd.reset();
      ::unlink(path.c_str());
      return Fail(error, code);
    }
    done += static_cast<size_t>(n);
  }
  // Closing can still report a write error, so success waits for it.
  if (const int err = fd.Close(); err != 0) {
    ::unlink(path.c_str());
    return Fail(error, ErrorFromErrno(err));
  }
  return true;
}

bool RemoveFile(const std::string& path, uint32_t* error) {
  if (::unlink(path.c_str()) != 0) return Fail(error, ErrorFromErrno(errno));
  return true;
}

std::string UserTempFolder() {
  const char* dir = ::getenv("TMPDIR");
  // A relative or empty TMPDIR is passed over for /tmp.
  std::string folder = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string ConfigDir() {
  const char* dir = ::getenv("RIX_CONFIG_DIR");
  std::string folder = dir != nullptr && dir[0] != '\0' ? dir : RIX_DEFAULT_CONFIG_DIR;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string ConfigFilePath(std::string_view name) {
  std::string path = ConfigDir();
  // ConfigDir keeps a trailing slash only for the root: with name "x", "/" gives "/x" and "/a//"
  // gives "/a/x".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace rix::platform
