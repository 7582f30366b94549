// The catalogue read for `rixsdk list`, through the same XML utility as the
// manager's, and its two output forms.
#include "rixsdk_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/plughost/host_records.h"
#include "rix/common/service_state.h"
#include "rix/common/sdk_request_result.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"

namespace rix::sdk::cli {
namespace {

// Builds the service list in three steps that share one vector of rows. ReadCatalogue clears the
// vector and fills it from the XML catalogue, AddManagerState then overlays what the manager
// recorded, matched by service ID, and FormatTable or FormatJson turns the rows into text. The
// order matters, because reading the catalogue again discards the overlaid state. IDs are wide
// texts on the XML and state side and UTF-8 in the rows, so they are converted at each crossing.
constexpr uint32_t kPathCapacity = 4096;

// Column width of a UTF-8 text, counted in characters.
size_t Width(const std::string& text) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the mask gives 0x80 for them and they are
  // not counted. The two bytes C3 A9 of an accented e count as one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

bool ReadCatalogue(std::vector<ServiceRow>* rows, std::string* documentPath, std::string* error) {
  rows->clear();
  std::wstring buffer(kPathCapacity, L'\0');
  if (!GetRixDirs(buffer.data(), kPathCapacity, kSvcInfoFileName)) {
    *error = "the application folder is not set (registry value \"Application Path\")";
    return false;
  }
  // The buffer keeps its 4096 characters whatever the path's length. Without the cut at the first
  // null, the padding would end up in the path used below.
  buffer.resize(buffer.find(L'\0'));
  *documentPath = ToUtf8(buffer);
  std::error_code ec;
  // The overload with an error code reports trouble without throwing. The path is already stored,
  // so the JSON form can name it even for an empty list.
  if (!std::filesystem::exists(*documentPath, ec)) return true;  // nothing registered yet

  CRixUtilXml xml;
  // Pairs each XML element with the row field it fills, so one loop serves all five. A further
  // element needs only a line here and a field in ServiceRow.
  const std::pair<const wchar_t*, std::string ServiceRow::*> elements[] = {
      {L"SvcName", &ServiceRow::name},
      {L"SvcPlugInDLLPath", &ServiceRow::pluginPath},
      {L"SvcUIBinaryPath", &ServiceRow::uiPath},
      {L"SvcUIBinaryCmd", &ServiceRow::uiCommand},
      {L"SvcUninstallCmd", &ServiceRow::uninstallCommand},
  };
  // Collects the values of all passes under their service ID, and its key order gives the rows
  // their order.
  std::map<std::wstring, ServiceRow> byId;
  for (const auto& [element, field] : elements) {
    SvcValueMap values;
    if (!xml.GetElmtValueList(buffer, element, values)) {
      *error = "cannot read the catalogue " + *documentPath;
      return false;
    }
    // Indexing creates the row on first sight, so a service that lacks some of the elements is
    // still listed, with those fields empty.
    for (const auto& [id, value] : values) byId[id].*field = ToUtf8(value);
  }
  for (auto& [id, row] : byId) {
    row.id = ToUtf8(id);
    std::wstring value;
    if (xml.GetSvcAttributeValue(buffer, id, L"PLSVersion", value)) row.version = ToUtf8(value);
    // The variable is reused, so it is emptied to keep the version text out of the second lookup.
    value.clear();
    if (xml.GetSvcAttributeValue(buffer, id, L"AddOnVersion", value)) {
      row.addonVersion = ToUtf8(value);
    }
    rows->push_back(row);
  }
  return true;
}

void AddManagerState(std::vector<ServiceRow>* rows, bool managerRunning) {
  const std::map<std::wstring, ServiceState> states = ReadServiceStates();
  for (const auto& [id, request] : ReadSdkRequestResults()) {
    if (request.ok) continue;
    for (ServiceRow& row : *rows) {
      if (!EqualsIgnoreAsciiCase(FromUtf8(row.id), id)) continue;
      row.lastRequestFailed = true;
      row.lastRequestOperation = request.operation;
      row.lastRequestTime = request.time;
      row.lastRequestReason = request.reason;
    }
  }
  for (ServiceRow& row : *rows) {
    const auto it = states.find(FromUtf8(row.id));
    if (it == states.end()) continue;
    row.loaded = managerRunning && it->second.loaded;
    row.updated = it->second.updated;
    row.updateCode = it->second.updateCode;
    row.updateTime = it->second.updateTime;
  }
  if (!managerRunning) return;
  const std::map<std::wstring, plughost::HostStatus> hosts = ReadPluginHosts();
  for (ServiceRow& row : *rows) {
    const auto it = hosts.find(FromUtf8(row.pluginPath));
    if (row.pluginPath.empty() || it == hosts.end()) continue;
    row.isolated = true;
    row.hostPid = it->second.pid;
    row.restarts = it->second.restarts;
    row.lastExit = ToUtf8(it->second.lastExit);
    // Between a host's end and its restart the library is not loaded.
    if (!it->second.loaded) row.loaded = false;
  }
}

namespace {

std::string LoadedText(const ServiceRow& row) { return row.loaded ? "yes" : "no"; }

}  // namespace

std::string IsolatedHostText(const ServiceRow& row) {
  if (!row.isolated) return "";
  return (row.hostPid != 0 ? "pid " + std::to_string(row.hostPid) : std::string("down")) + ", " +
         std::to_string(row.restarts) + (row.restarts == 1 ? " restart" : " restarts") +
         (row.lastExit.empty() ? std::string() : ", last: " + row.lastExit);
}

namespace {

std::string UpdateText(const ServiceRow& row) {
  if (!row.updated) return "";
  return row.updateTime + " " + UpdateResultText(row.updateCode) + " (" +
         std::to_string(row.updateCode) + ")";
}

}  // namespace

std::string FormatTable(const std::vector<ServiceRow>& rows, bool managerRunning) {
  if (rows.empty()) return "No plug-in service is registered.\n";
  using Cell = std::string (*)(const ServiceRow&);
  std::vector<std::pair<std::string, Cell>> columns = {
      {"ID", [](const ServiceRow& r) { return r.id; }},
      {"VERSION", [](const ServiceRow& r) { return r.version; }},
      {"ADD-ON", [](const ServiceRow& r) { return r.addonVersion; }},
      {"NAME", [](const ServiceRow& r) { return r.name; }},
      {"PLUG-IN LIBRARY", [](const ServiceRow& r) { return r.pluginPath; }},
      {"LOADED", &LoadedText},
      {"UI PROGRAM", [](const ServiceRow& r) { return r.uiPath; }},
      {"UNINSTALL COMMAND", [](const ServiceRow& r) { return r.uninstallCommand; }},
      {"LAST UPDATE", &UpdateText},
  };
  // The host column only when a service runs isolated.
  if (std::any_of(rows.begin(), rows.end(), [](const ServiceRow& r) { return r.isolated; })) {
    columns.insert(columns.begin() + 6, {"ISOLATED HOST", &IsolatedHostText});
  }
  std::vector<size_t> widths;
  for (const auto& [title, cell] : columns) {
    size_t width = Width(title);
    for (const ServiceRow& row : rows) width = std::max(width, Width(cell(row)));
    widths.push_back(width);
  }
  std::string out;
  if (!managerRunning) out += "The manager is not running: no plug-in library is loaded.\n";
  auto line = [&](auto cell) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string text = cell(i);
      out += text;
      if (i + 1 < columns.size()) out += std::string(widths[i] - Width(text) + 2, ' ');
    }
    out += "\n";
  };
  line([&](size_t i) { return columns[i].first; });
  for (const ServiceRow& row : rows) {
    line([&](size_t i) {
      const std::string text = columns[i].second(row);
      return text.empty() ? std::string("-") : text;
    });
  }
  for (const ServiceRow& row : rows) {
    if (!row.lastRequestFailed) continue;
    out += row.id + ": last " + row.lastRequestOperation + " failed at " + row.lastRequestTime +
           ": " + row.lastRequestReason + "\n";
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Bytes are taken as unsigned, otherwise those of multi-byte characters could be negative, pass
  // the test for control characters and be escaped wrongly.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FormatJson(const std::vector<ServiceRow>& rows, const std::string& documentPath,
                       bool managerRunning) {
  std::string out = "{\"catalogue\":" + JsonString(documentPath) +
                    ",\"manager_running\":" + (managerRunning ? "true" : "false") +
                    ",\"services\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const ServiceRow& r = rows[i];
    if (i != 0) out += ",";
    out += "{\"id\":" + JsonString(r.id) + ",\"version\":" + JsonString(r.version) +
           ",\"addon_version\":" + JsonString(r.addonVersion) + ",\"name\":" + JsonString(r.name) +
           ",\"plugin_path\":" + JsonString(r.pluginPath) + ",\"ui_path\":" + JsonString(r.uiPath) +
           ",\"ui_command\":" + JsonString(r.uiCommand) +
           ",\"uninstall_command\":" + JsonString(r.uninstallCommand) +
           ",\"loaded\":" + (r.loaded ? "true" : "false") + ",\"last_update\":";
    if (r.updated) {
      out += "{\"result\":" + std::to_string(r.updateCode) +
             ",\"text\":" + JsonString(UpdateResultText(r.updateCode)) +
             ",\"time\":" + JsonString(r.updateTime) + "}";
    } else {
      out += "null";
    }
    if (r.lastRequestFailed) {
      out += ",\"last_failure\":{\"operation\":" + JsonString(r.lastRequestOperation) +
             ",\"time\":" + JsonString(r.lastRequestTime) +
             ",\"reason\":" + JsonString(r.lastRequestReason) + "}";
    }
    // Only for an isolated service, and last: a service in the manager reads
    // as it always did.
    if (r.isolated) {
      out += ",\"isolated\":{\"host_pid\":" + std::to_string(r.hostPid) +
             ",\"restarts\":" + std::to_string(r.restarts) +
             ",\"last_exit\":" + JsonString(r.lastExit) + "}";
    }
    out += "}";
  }
  return out + "]}\n";
}

}  // namespace rix::sdk::cli
