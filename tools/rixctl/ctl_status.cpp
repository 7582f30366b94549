#include "ctl_status.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ctl_commands.h"
#include "ctl_settings.h"
#include "ctl_system.h"
#include "rix/common/service_state.h"
#include "rix/common/logcl_Command.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"
#include "rixsdk/rixsdk.h"
#include "rixsdk_list.h"

namespace rix::ctl {
namespace {

using sdk::cli::JsonString;

struct Service {
  const char* name;  // the program
  const char* unit;  // its systemd unit, or null (the manager runs under the listener)
  std::string heldFile;
  std::string systemd;  // active, failed, inactive; empty without systemd
  uint32_t pid = 0;
  bool up() const { return pid != 0 && (systemd.empty() || systemd == "active"); }
};

std::string UnitState(const char* unit) {
  if (AskSystemctl("is-active", unit) == 1) return "active";
  if (AskSystemctl("is-failed", unit) == 1) return "failed";
  return "inactive";
}

struct LastExchange {
  bool known = false;
  std::string kind;  // relay, update
  std::string service;
  int result = 0;
  std::string text;  // the result in words
  std::string time;
};

std::string RelayText(int result) {
  if (result == -1) return "no answer in time";
  if (result == 0) return "failed";
  return "HTTP " + std::to_string(result);
}

// The latest of the manager's last exchange (since its start) and the
// recorded update results (kept across restarts).
LastExchange FindLastExchange(const std::vector<sdk::cli::ServiceRow>& rows) {
  LastExchange last;
  ServerExchange exchange;
  if (ReadServerExchange(platform::CurrentEffectiveUid(), &exchange)) {
    last.known = true;
    last.kind = exchange.kind == ServerExchangeKind::kRelay ? "relay" : "update";
    last.service = exchange.service;
    last.result = exchange.result;
    last.text = exchange.kind == ServerExchangeKind::kRelay ? RelayText(exchange.result)
                                                            : UpdateResultText(exchange.result);
    last.time = UtcTimeText(exchange.time);
  }
  for (const sdk::cli::ServiceRow& row : rows) {
    if (!row.updated || (last.known && row.updateTime <= last.time)) continue;
    last.known = true;
    last.kind = "update";
    last.service = row.id;
    last.result = row.updateCode;
    last.text = UpdateResultText(row.updateCode);
    last.time = row.updateTime;
  }
  return last;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

int RunStatus(const StatusOptions& options) {
  const Places places = FindPlaces();
  const bool systemd = SystemdRunning();
  std::vector<Service> services = {
      {"rixlogd", "rixlogd.service", platform::MessagePipeLockPath(kLogServerPipeName)},
      {"kvlisten", "kvlisten.service", platform::NamedObjectPath("KVLISTEN_READY")},
      {"rixagent", nullptr, platform::NamedObjectPath("RIXAGENT")},
  };
  for (Service& s : services) {
    if (systemd && s.unit != nullptr) s.systemd = UnitState(s.unit);
    s.pid = platform::FindProcessHoldingFile(s.name, s.heldFile);
  }
  const int managerStatus = rixsdk_query_status(static_cast<uint32_t>(options.timeoutMs));
  const bool answering = managerStatus == RIXSDK_STATUS_AVAILABLE;

  std::vector<sdk::cli::ServiceRow> rows;
  std::string catalogue, catalogueError;
  const bool catalogueRead = sdk::cli::ReadCatalogue(&rows, &catalogue, &catalogueError);
  sdk::cli::AddManagerState(&rows, answering);
  const LastExchange last = FindLastExchange(rows);
  const CommandPort port = FindCommandPort(places);
  const std::string example =
      "Cmd=DoRequestText&SvcID=" + (rows.empty() ? std::string("ID") : rows.front().id);

  bool up = answering;
  for (const Service& s : services) up = up && s.up();

  if (options.json) {
    std::string out = "{\"systemd\":" + std::string(systemd ? "true" : "false") + ",\"services\":{";
    for (size_t i = 0; i < services.size(); ++i) {
      const Service& s = services[i];
      out += (i == 0 ? "" : ",") + JsonString(s.name) +
             ":{\"unit\":" + (s.unit != nullptr ? JsonString(s.unit) : "null") +
             ",\"systemd\":" + (s.systemd.empty() ? "null" : JsonString(s.systemd)) +
             ",\"pid\":" + (s.pid != 0 ? std::to_string(s.pid) : "null") +
             ",\"up\":" + (s.up() ? "true" : "false") + "}";
    }
    out += "},\"manager\":{\"answering\":" + std::string(answering ? "true" : "false") +
           ",\"result\":" + std::to_string(managerStatus) +
           ",\"text\":" + JsonString(rixsdk_result_text(managerStatus)) + "},\"plugins\":";
    out += catalogueRead ? Trimmed(sdk::cli::FormatJson(rows, catalogue, answering))
                         : "{\"error\":" + JsonString(catalogueError) + "}";
    out += ",\"last_exchange\":";
    if (last.known) {
      out += "{\"kind\":" + JsonString(last.kind) + ",\"service\":" + JsonString(last.service) +
             ",\"result\":" + std::to_string(last.result) + ",\"text\":" + JsonString(last.text) +
             ",\"time\":" + JsonString(last.time) + "}";
    } else {
      out += "null";
    }
    out += ",\"commands\":{\"http_port\":" + (port.enabled ? std::to_string(port.port) : "null") +
           ",\"token_file\":" + JsonString(port.tokenFile) +
           ",\"options\":" + JsonString(port.options) + ",\"source\":" + JsonString(port.source) +
           "},\"ok\":" + (up ? "true" : "false") + "}\n";
    std::fputs(out.c_str(), stdout);
    return up ? 0 : 1;
  }

  std::printf("services%s:\n", systemd ? "" : " (systemd is not running)");
  for (const Service& s : services) {
    std::string line = std::string("  ") + s.name;
    line.resize(12, ' ');
    if (!s.systemd.empty())
      line += s.systemd +
              (s.systemd == "active" ? "" : " (systemctl start " + std::string(s.unit) + ")") +
              ", ";
    line += s.pid != 0 ? "process " + std::to_string(s.pid) : std::string("no process");
    if (s.unit == nullptr) line += " (started by kvlisten)";
    std::printf("%s\n", line.c_str());
  }
  if (answering) {
    std::printf("manager:    answering\n");
  } else {
    std::printf("manager:    not answering (%s)\n", rixsdk_result_text(managerStatus));
  }
  if (!catalogueRead) {
    std::printf("plug-ins:   %s\n", catalogueError.c_str());
  } else if (rows.empty()) {
    std::printf("plug-ins:   none registered (%s)\n", catalogue.c_str());
  } else {
    std::printf("plug-ins:   %s\n", catalogue.c_str());
    for (const sdk::cli::ServiceRow& row : rows) {
      std::string line = "  " + row.id + "  " + (row.version.empty() ? "-" : row.version) + "  " +
                         (row.loaded ? "loaded" : "not loaded") +
                         (row.isolated ? ", isolated (" + sdk::cli::IsolatedHostText(row) + ")"
                                       : std::string()) +
                         ", last update: ";
      line += row.updated ? row.updateTime + " " + UpdateResultText(row.updateCode) + " (" +
                                std::to_string(row.updateCode) + ")"
                          : std::string("none recorded");
      std::printf("%s\n", line.c_str());
    }
  }
  if (last.known) {
    std::printf("last server exchange: %s, %s of %s: %s (%d)\n", last.time.c_str(),
                last.kind.c_str(), last.service.c_str(), last.text.c_str(), last.result);
  } else {
    std::printf("last server exchange: none recorded\n");
  }
  if (!port.enabled) {
    std::printf("commands:   the listener's HTTP command port is off (KVLISTEN_OPTS \"%s\", %s)\n",
                port.options.c_str(), port.source.c_str());
  } else {
    std::printf("commands:   rixctl send '%s'\n", example.c_str());
    if (port.port != 0) std::printf("            %s\n", CurlLine(port, example).c_str());
  }
  return up ? 0 : 1;
}

}  // namespace rix::ctl
