// Whole-file replacement that a crash cannot leave half done (file.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "rix/platform/error.h"
#include "rix/platform/file.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  uint64_t value = engine();
  for (int i = 0; i < 10; ++i) {
    suffix.push_back(kDigits[value % 36]);
    value /= 36;
  }
  return suffix;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint32_t Fail(int err) { return SetLastErrorFromErrno(err); }

}  // namespace

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes, uint32_t* error,
                           const FileReplaceOptions& options) {
  uint32_t ignored = 0;
  uint32_t& code = error ? *error : ignored;
  code = 0;
  FileReplaceStep ignoredStep = FileReplaceStep::kNone;
  FileReplaceStep& step = options.failedStep ? *options.failedStep : ignoredStep;
  step = FileReplaceStep::kNone;
  if (path.empty() || path.back() == '/') {
    step = FileReplaceStep::kCreate;
    code = kErrInvalidName;
    SetLastError(code);
    return false;
  }
  const std::string folder = FolderOf(path);
  size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  // Keep the permissions of the regular file being replaced (or those asked
  // for); a new file gets `newFileMode` (0644) less the umask. A link at the
  // path is replaced, never followed: its target's bits are not taken over.
  mode_t mode = 0644;
  struct stat old {};
  const bool hadOld = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (hadOld) mode = old.st_mode & 07777;
  if (options.mode) mode = static_cast<mode_t>(*options.mode & 07777);
  const bool setMode = hadOld || options.mode.has_value();

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder + "/." + base + ".tmp" + RandomSuffix();
    // A mode to be set later starts as 0600, so nobody opens the file before.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                setMode ? 0600 : static_cast<mode_t>(options.newFileMode.value_or(0644) & 07777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    step = FileReplaceStep::kCreate;
    code = Fail(errno);
    return false;
  }
  UniqueFd file(fd);
  step = FileReplaceStep::kWrite;
  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    code = Fail(err);
    return false;
  };
  if (setMode && ::fchmod(file.get(), mode) != 0) return abandon(errno);
  if (!WriteAll(file.get(), bytes)) return abandon(errno);
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (const int err = file.Close(); err != 0) return abandon(err);

  // Test-only: die where a crash would hurt most, between the flushed temporary
  // file and the rename, when replacing a file of the name given in
  // RIX_TEST_KILL_BEFORE_RENAME (e.g. "RixSvcInfo.xml").
  if (const char* hook = std::getenv("RIX_TEST_KILL_BEFORE_RENAME"); hook && base == hook) {
    ::raise(SIGKILL);
  }

  step = FileReplaceStep::kRename;
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  step = FileReplaceStep::kNone;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());  // best effort: the new content is already in place
  return true;
}

}  // namespace rix::platform
