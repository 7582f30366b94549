// `rixsdk list`: the registered services as the catalogue holds them.
#pragma once

#include <string>
#include <vector>

namespace rix::sdk::cli {

struct ServiceRow {
  std::string id;
  std::string version;       // PLSVersion
  std::string addonVersion;  // AddOnVersion
  std::string name;
  std::string pluginPath;
  std::string uiPath;
  std::string uiCommand;
  std::string uninstallCommand;
  // Recorded by the manager (see rix/common/service_state.h).
  bool loaded = false;
  bool updated = false;  // a last update result is known
  int updateCode = 0;
  std::string updateTime;
  // Run by a host process of its own (only while the manager runs).
  bool isolated = false;
  int hostPid = 0;        // 0 while no host runs
  uint32_t restarts = 0;  // hosts started again after one ended
  std::string lastExit;   // how the last host ended
  // The service's last SDK request, when it failed (rix/common/sdk_request_result.h).
  bool lastRequestFailed = false;
  std::string lastRequestOperation;
  std::string lastRequestTime;
  std::string lastRequestReason;
};

// Reads every service of the catalogue, ordered by ID. False with `error` set
// when the catalogue's place is not configured or the file cannot be read; a
// catalogue file that does not exist yet is an empty list.
bool ReadCatalogue(std::vector<ServiceRow>* rows, std::string* documentPath, std::string* error);

// Adds what the manager recorded: whether each service's library is loaded
// (only while the manager runs: `managerRunning`), its last update result and
// the reason of its last SDK request when that failed.
void AddManagerState(std::vector<ServiceRow>* rows, bool managerRunning);

// "pid 123, 2 restarts, last: signal SIGSEGV" for an isolated service
// ("down, ..." between a host's end and its restart); empty otherwise.
std::string IsolatedHostText(const ServiceRow& row);

// A table for people; the JSON form for scripts.
std::string FormatTable(const std::vector<ServiceRow>& rows, bool managerRunning);
std::string FormatJson(const std::vector<ServiceRow>& rows, const std::string& documentPath,
                       bool managerRunning);

// A JSON string literal of UTF-8 text.
std::string JsonString(const std::string& text);

}  // namespace rix::sdk::cli
