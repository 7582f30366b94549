// `rixctl config set` and `rixctl config show`.
//
// Thread contract: one thread (rixctl's main).
#pragma once

#include <string>
#include <vector>

namespace rix::ctl {

struct SetRequest {
  std::vector<std::string> assignments;  // NAME=VALUE
  bool proxyPassword = false;            // read the proxy password (prompt or standard input)
  std::string passwordFile;              // read it from this file instead
};

// Validates every assignment first, then writes them all; the exit status
// (0 written, 1 a write failed, 2 bad input, nothing written).
int ConfigSet(const SetRequest& request);

enum class ShowForm { kTable, kJson, kMarkdown, kNames };
int ConfigShow(ShowForm form);

}  // namespace rix::ctl
