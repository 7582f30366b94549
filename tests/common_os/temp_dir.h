// A private temporary directory for one test, removed with its content.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace rix::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "rix-os-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string. On failure the path stays
    // empty and the destructor removes nothing.
    path_ = mkdtemp(templ.data()) ? templ : std::string();
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace rix::testing
