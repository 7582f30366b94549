// The catalogue read for `rixsdk list`, through the same XML utility as the
// manager's, and its two output forms.
#include "rixsdk_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/common/service_state.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"

namespace rix::sdk::cli {
namespace {

constexpr uint32_t kPathCapacity = 4096;

// Column width of a UTF-8 text, counted in characters.
size_t Width(const std::string& text) {
  size_t n = 0;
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
  buffer.resize(buffer.find(L'\0'));
  *documentPath = ToUtf8(buffer);
  std::error_code ec;
  if (!std::filesystem::exists(*documentPath, ec)) return true;  // nothing registered yet

  CRixUtilXml xml;
  const std::pair<const wchar_t*, std::string ServiceRow::*> elements[] = {
      {L"SvcName", &ServiceRow::name},
      {L"SvcPlugInDLLPath", &ServiceRow::pluginPath},
      {L"SvcUIBinaryPath", &ServiceRow::uiPath},
      {L"SvcUIBinaryCmd", &ServiceRow::uiCommand},
      {L"SvcUninstallCmd", &ServiceRow::uninstallCommand},
  };
  std::map<std::wstring, ServiceRow> byId;
  for (const auto& [element, field] : elements) {
    SvcValueMap values;
    if (!xml.GetElmtValueList(buffer, element, values)) {
      *error = "cannot read the catalogue " + *documentPath;
      return false;
    }
    for (const auto& [id, value] : values) byId[id].*field = ToUtf8(value);
  }
  for (auto& [id, row] : byId) {
    row.id = ToUtf8(id);
    std::wstring value;
    if (xml.GetSvcAttributeValue(buffer, id, L"PLSVersion", value)) row.version = ToUtf8(value);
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
  for (ServiceRow& row : *rows) {
    const auto it = states.find(FromUtf8(row.id));
    if (it == states.end()) continue;
    row.loaded = managerRunning && it->second.loaded;
    row.updated = it->second.updated;
    row.updateCode = it->second.updateCode;
    row.updateTime = it->second.updateTime;
  }
}

namespace {

std::string LoadedText(const ServiceRow& row) { return row.loaded ? "yes" : "no"; }

std::string UpdateText(const ServiceRow& row) {
  if (!row.updated) return "";
  return row.updateTime + " " + UpdateResultText(row.updateCode) + " (" +
         std::to_string(row.updateCode) + ")";
}

}  // namespace

std::string FormatTable(const std::vector<ServiceRow>& rows, bool managerRunning) {
  if (rows.empty()) return "No plug-in service is registered.\n";
  using Cell = std::string (*)(const ServiceRow&);
  const std::vector<std::pair<std::string, Cell>> columns = {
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
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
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
    out += "}";
  }
  return out + "]}\n";
}

}  // namespace rix::sdk::cli
