// What a hostile local account can hold on files it can read: a read lock on
// every byte of each one (fcntl, as SQLite's own locks are taken).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace rix_test {

// Opens every regular file below `dir` that this process can read (folders it
// cannot enter are passed over) and takes a read lock on the whole of it.
// The descriptors of the locked files; they stay open (and locked) until the
// process ends.
inline std::vector<int> HoldReadLocksBelow(const std::string& dir) {
  std::vector<int> held;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, and beyond it
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  return held;
}

}  // namespace rix_test
