/*
 * Describes one path through lstat, so a symlink is reported as itself; a failed lookup returns
 * early with only the error set.
 */
#include "rix/platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

#include "rix/platform/error.h"

namespace rix::platform {

PathStatus StatPath(const std::string& path) {
  PathStatus status;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    status.error = ErrorFromErrno(errno);
    return status;
  }
  status.exists = true;
  status.directory = S_ISDIR(st.st_mode);
  status.symlink = S_ISLNK(st.st_mode);
  // The mask drops the file type bits: 0100644 becomes 0644.
  status.mode = static_cast<uint32_t>(st.st_mode & 07777);
  status.uid = st.st_uid;
  status.gid = st.st_gid;
  return status;
}

}  // namespace rix::platform
