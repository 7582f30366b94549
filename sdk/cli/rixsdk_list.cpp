// The catalogue read for `rixsdk list`, through the same XML utility as the
// manager's, and its two output forms.
#include "rixsdk_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "rix/agent/cntrixutil_Xml.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/text.h"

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

std::string FormatTable(const std::vector<ServiceRow>& rows) {
  if (rows.empty()) return "No plug-in service is registered.\n";
  const std::vector<std::pair<std::string, std::string ServiceRow::*>> columns = {
      {"ID", &ServiceRow::id},
      {"VERSION", &ServiceRow::version},
      {"ADD-ON", &ServiceRow::addonVersion},
      {"NAME", &ServiceRow::name},
      {"PLUG-IN LIBRARY", &ServiceRow::pluginPath},
      {"UI PROGRAM", &ServiceRow::uiPath},
      {"UNINSTALL COMMAND", &ServiceRow::uninstallCommand},
  };
  std::vector<size_t> widths;
  for (const auto& [title, field] : columns) {
    size_t width = Width(title);
    for (const ServiceRow& row : rows) width = std::max(width, Width(row.*field));
    widths.push_back(width);
  }
  std::string out;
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
      const std::string& text = row.*(columns[i].second);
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

std::string FormatJson(const std::vector<ServiceRow>& rows, const std::string& documentPath) {
  std::string out = "{\"catalogue\":" + JsonString(documentPath) + ",\"services\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const ServiceRow& r = rows[i];
    if (i != 0) out += ",";
    out += "{\"id\":" + JsonString(r.id) + ",\"version\":" + JsonString(r.version) +
           ",\"addon_version\":" + JsonString(r.addonVersion) + ",\"name\":" + JsonString(r.name) +
           ",\"plugin_path\":" + JsonString(r.pluginPath) + ",\"ui_path\":" + JsonString(r.uiPath) +
           ",\"ui_command\":" + JsonString(r.uiCommand) +
           ",\"uninstall_command\":" + JsonString(r.uninstallCommand) +
           ",\"loaded\":null,\"last_update\":null}";
  }
  return out + "]}\n";
}

}  // namespace rix::sdk::cli
