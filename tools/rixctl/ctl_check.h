// `rixctl check`: is this machine ready to serve its management server? The
// configuration complete and well formed, the server's dispatcher answering
// one request as the manager makes it, the update engine's key, the folders
// and their modes as the package makes them, the units enabled. One line per
// finding; each problem says what to do.
//
// Thread contract: one thread (rixctl's main); the server request runs on it,
// with a helper thread that ends it at the time-out.
#pragma once

#include <string>
#include <vector>

namespace rix::ctl {

enum class FindingKind { kOk, kProblem, kNote };
struct Finding {
  FindingKind kind;
  std::string area;  // configuration, server, engine, folders, units
  std::string text;
};

struct CheckOptions {
  int timeoutMs = 10000;  // the server request's time-out
};

std::vector<Finding> CheckFolders();
std::vector<Finding> CheckConfiguration(bool* serverComplete);
std::vector<Finding> CheckServer(int timeoutMs);
std::vector<Finding> CheckEngineKey();
std::vector<Finding> CheckUnits();

// Prints every finding and a summary line; 0 without problems, else 1.
int RunCheck(const CheckOptions& options);

}  // namespace rix::ctl
