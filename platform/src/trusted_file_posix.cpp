// Whether a file may be run as code: nobody but root or this account can
// change it or any folder above it. Walked one component at a time from "/"
// with openat(O_PATH | O_NOFOLLOW), each step checked on its descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"
#include "rix/platform/sync.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

// Why `st` (of `part`) lets another account change what it holds; empty when
// it does not.
std::string Unsafe(const struct stat& st, const std::string& part) {
  const uid_t self = CurrentEffectiveUid();
  if (st.st_uid != 0 && st.st_uid != self) {
    return part + " belongs to uid " + std::to_string(st.st_uid);
  }
  const bool dir = S_ISDIR(st.st_mode);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  // In a sticky folder of root an account may add names but never move
  // or remove another's.
  if (dir && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return {};
  return part +
         ((st.st_mode & S_IWOTH) != 0 ? " is writable by others" : " is writable by its group");
}

uint32_t Refuse(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return kErrAccessDenied;
}

}  // namespace

uint32_t CheckTrustedFile(const std::string& path, std::string* resolved, std::string* why) {
  if (why != nullptr) why->clear();
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    if (why != nullptr) *why = "\"" + path + "\" is not an absolute path";
    return kErrBadPathname;
  }
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    if (why != nullptr) *why = path + ": " + std::strerror(err);
    return err == ENOENT ? kErrFileNotFound : ErrorFromErrno(err);
  }
  const std::string canonical = real;
  std::free(real);

  UniqueFd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (at.get() < 0 || fstat(at.get(), &st) != 0) return ErrorFromErrno(errno);
  if (std::string text = Unsafe(st, "/"); !text.empty()) return Refuse(why, text);
  size_t begin = 1;
  while (begin < canonical.size()) {
    size_t end = canonical.find('/', begin);
    if (end == std::string::npos) end = canonical.size();
    const std::string name = canonical.substr(begin, end - begin);
    const std::string part = canonical.substr(0, end);
    const bool last = end == canonical.size();
    UniqueFd next(openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      if (why != nullptr) *why = part + ": " + std::strerror(err);
      return err == ENOENT ? kErrFileNotFound : ErrorFromErrno(err);
    }
    if (fstat(next.get(), &st) != 0) return ErrorFromErrno(errno);
    // A link here was not one when the path was resolved: it changed meanwhile.
    if (S_ISLNK(st.st_mode)) return Refuse(why, part + " changed while it was checked");
    if (!last && !S_ISDIR(st.st_mode)) return Refuse(why, part + " is not a folder");
    if (last && !S_ISREG(st.st_mode)) return Refuse(why, part + " is not a regular file");
    if (std::string text = Unsafe(st, part); !text.empty()) return Refuse(why, text);
    at.reset(next.release());
    begin = end + 1;
  }
  if (resolved != nullptr) *resolved = canonical;
  return 0;
}

}  // namespace rix::platform
