// Private mount and network namespaces for tests that would otherwise meet
// the machine's own state: the machine-wide runtime root /run/rix, the name
// resolver's configuration, well-known ports on loopback.
//
// Call these first in main(), while the process has its only thread: a
// namespace belongs to the thread that made it, and the processes a test
// starts afterwards inherit it. A process started as a child role of the test
// program must not call them again (it would get a fresh /run of its own).
// Each returns an empty text on success, else why it could not (for a skip).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace rix_test {

inline std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A mount namespace of this process whose mounts never reach the machine's.
inline std::string EnterPrivateMounts() {
  if (geteuid() != 0) return "needs root for a mount namespace";
  if (unshare(CLONE_NEWNS) != 0) return Failed("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed("making / private");
  }
  return "";
}

// A fresh, empty /run (in a private mount namespace): programs that use the
// machine-wide runtime root make /run/rix there.
inline std::string PrivateRun() {
  std::string why = EnterPrivateMounts();
  if (!why.empty()) return why;
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return Failed("mounting a tmpfs on /run");
  }
  return "";
}

// Shows the file `source` in place of `target` (both must exist).
inline std::string BindFile(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Failed("binding " + source + " over " + target);
  }
  return "";
}

// A network namespace of its own with loopback up: every port is free, and
// nothing of the machine listens on 127.0.0.1.
inline std::string EnterPrivateNetwork() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (unshare(CLONE_NEWNET) != 0) return Failed("unshare(CLONE_NEWNET)");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  const std::string why = up ? "" : Failed("bringing lo up");
  close(fd);
  return why;
}

}  // namespace rix_test
