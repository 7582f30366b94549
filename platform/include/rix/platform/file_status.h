// What a path names, for programs that check an installation: kind, mode
// bits and owner, read without opening the file.
//
// Thread contract: stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <string>

namespace rix::platform {

struct PathStatus {
  bool exists = false;
  bool directory = false;
  bool symlink = false;  // the path itself is a symbolic link (not followed)
  uint32_t mode = 0;     // permission bits with set-id and sticky bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t error = 0;  // 0, 2 when missing, or another Windows-compatible code
};

// The path itself, a final symbolic link not followed.
PathStatus StatPath(const std::string& path);

}  // namespace rix::platform
