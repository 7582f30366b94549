#include "ctl_settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rix/contracts/update_engine_abi.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/install_dirs.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/registry.h"
#include "rixsdk_list.h"

namespace rix::ctl {
namespace {

namespace fs = std::filesystem;
using sdk::cli::JsonString;

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string text = value != nullptr && *value != '\0' ? value : fallback;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool IsRegistry(const SettingDef& s) {
  return s.place == SettingPlace::kBaseKey || s.place == SettingPlace::kRixKey;
}

const wchar_t* KeyOf(const SettingDef& s) {
  return s.place == SettingPlace::kBaseKey ? kRegBaseKey : kRegRixKey;
}

// The update engine's folder as the manager finds it from its own folder
// (rixctl is installed beside it).
std::string EngineFolder() {
  const fs::path folder = fs::path(platform::CurrentExecutablePath()).parent_path();
  std::error_code ec;
  for (const fs::path& candidate : {folder, (folder / RIX_PRIVATE_LIB_FROM_BIN).lexically_normal(),
                                    folder.parent_path() / "lib"}) {
    if (fs::exists(candidate / kvu::kEngineFileName, ec)) return candidate.string();
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

enum class Syntax { kIni, kEngine, kEnvironment };

Syntax SyntaxOf(const SettingDef& s) {
  if (!s.section.empty()) return Syntax::kIni;
  if (s.file.size() > 4 && s.file.substr(s.file.size() - 4) == ".env") return Syntax::kEnvironment;
  return Syntax::kEngine;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The key and value of a line in the file's syntax; false for other lines.
bool KeyValue(Syntax syntax, const std::string& line, std::string_view* key,
              std::string_view* value) {
  std::string_view text = line;
  if (syntax == Syntax::kEngine) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  } else {
    text = Trim(text);
    if (text.empty() || text.front() == ';' || text.front() == '#') return false;
  }
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  *key = syntax == Syntax::kEngine ? text.substr(0, eq) : Trim(text.substr(0, eq));
  *value = syntax == Syntax::kEngine ? text.substr(eq + 1) : Trim(text.substr(eq + 1));
  if (syntax == Syntax::kEnvironment && value->size() >= 2 &&
      (value->front() == '"' || value->front() == '\'') && value->back() == value->front()) {
    *value = value->substr(1, value->size() - 2);
  }
  return true;
}

bool KeyMatches(Syntax syntax, std::string_view key, const SettingDef& s) {
  return syntax == Syntax::kIni ? EqualsIgnoreAsciiCase(key, s.name) : key == s.name;
}

// The section a line opens, or nullopt.
std::optional<std::string_view> SectionOf(const std::string& line) {
  const std::string_view text = Trim(line);
  if (text.empty() || text.front() != '[') return std::nullopt;
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(text.substr(1, close - 1));
}

std::string ReadWholeFile(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// A number of a file the way its reader takes it: the leading decimal digits.
bool FileNumber(const std::string& text, uint32_t* number) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFu);
    ++digits;
  }
  *number = static_cast<uint32_t>(value);
  return digits > 0;
}

std::string RegistryText(const std::string& data) {
  std::wstring text = FromUtf16Le(data.data(), data.size());
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  for (wchar_t& c : text) {
    if (c == L'\0') c = L' ';  // REG_MULTI_SZ items
  }
  return ToUtf8(text);
}

std::string TypeName(uint32_t type) {
  switch (type) {
    case platform::REG_SZ:
      return "REG_SZ";
    case platform::REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case platform::REG_BINARY:
      return "REG_BINARY";
    case platform::REG_DWORD:
      return "REG_DWORD";
    case platform::REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case platform::REG_QWORD:
      return "REG_QWORD";
    default:
      return "type " + std::to_string(type);
  }
}

CurrentValue FromRegistry(const SettingDef& s, const platform::RegValueRead& read) {
  CurrentValue value;
  value.setting = &s;
  if (read.error == platform::kErrAccessDenied) {
    value.state = ValueState::kDenied;
    return value;
  }
  if (read.error != 0) {
    if (read.error != 2) {
      value.state = ValueState::kUnusable;
      value.problem = "cannot be read (error " + std::to_string(read.error) + ")";
    }
    return value;
  }
  const bool textType = read.type == platform::REG_SZ || read.type == platform::REG_EXPAND_SZ ||
                        (s.type == SettingType::kUidList && read.type == platform::REG_MULTI_SZ);
  if (s.type == SettingType::kNumber || s.type == SettingType::kSigned) {
    if (read.type != platform::REG_DWORD || read.data.size() != 4) {
      value.state = ValueState::kUnusable;
      value.problem = "is " + TypeName(read.type) + " of " + std::to_string(read.data.size()) +
                      " bytes, not a REG_DWORD";
      return value;
    }
    for (int i = 3; i >= 0; --i) {
      value.number = (value.number << 8) | static_cast<uint8_t>(read.data[static_cast<size_t>(i)]);
    }
    value.state = ValueState::kSet;
    if (!s.secret) {
      value.text = s.type == SettingType::kSigned
                       ? std::to_string(static_cast<int32_t>(value.number))
                       : std::to_string(value.number);
    }
    return value;
  }
  if (!textType) {
    value.state = ValueState::kUnusable;
    value.problem = "is " + TypeName(read.type) + ", not a text";
    return value;
  }
  value.state = ValueState::kSet;
  if (!s.secret) value.text = RegistryText(read.data);
  return value;
}

CurrentValue FromFile(const SettingDef& s, const Places& places) {
  CurrentValue value;
  value.setting = &s;
  const std::string path = SettingFile(s, places);
  if (path.empty()) return value;
  const std::optional<std::string> text = ReadFileSetting(path, s);
  if (!text) return value;
  value.state = ValueState::kSet;
  if (!s.secret) value.text = *text;
  if (s.type == SettingType::kNumber && !FileNumber(*text, &value.number)) {
    value.state = ValueState::kUnusable;
    value.problem = "is not a number";
  }
  return value;
}

std::string Padded(const std::string& text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  return text + std::string(width > chars ? width - chars : 0, ' ');
}

std::string Label(const SettingDef& s) {
  std::string label(s.name);
  if (!s.setName.empty()) label += " (" + std::string(s.setName) + ")";
  return label;
}

std::string Flags(const SettingDef& s) {
  std::string flags;
  if (s.ownerOnly) flags += ", root only";
  if (s.state) flags += ", kept by rix";
  return flags;
}

}  // namespace

Places FindPlaces() {
  Places places;
  places.registry = platform::RegistryPath();
  places.configDir = EnvOr("RIX_CONFIG_DIR", RIX_DEFAULT_CONFIG_DIR);
  places.runtimeRoot = EnvOr("RIX_RUNTIME_DIR", RIX_DEFAULT_RUNTIME_DIR);
  const CurrentValue app = ReadSetting(SettingNamed("Application Path"), places);
  if (app.state == ValueState::kSet) places.appFolder = app.text;
  const std::string engine = EngineFolder();
  const std::string ini(SettingNamed("PublicKey").file);
  std::error_code ec;
  if (!engine.empty() && fs::exists(fs::path(engine) / ini, ec)) {
    places.engineIni = (fs::path(engine) / ini).string();
    places.engineIniBeside = true;
  } else {
    places.engineIni = places.configDir + "/" + ini;
  }
  return places;
}

std::string SettingFile(const SettingDef& s, const Places& places) {
  switch (s.place) {
    case SettingPlace::kConfigFile:
      if (s.file == SettingNamed("PublicKey").file) return places.engineIni;
      return places.configDir + "/" + std::string(s.file);
    case SettingPlace::kAppFile:
      if (places.appFolder.empty()) return {};
      return (fs::path(places.appFolder) / std::string(s.file)).string();
    default:
      return {};
  }
}

std::string SettingWhere(const SettingDef& s, const Places& places) {
  if (s.place == SettingPlace::kBaseKey) return "base key";
  if (s.place == SettingPlace::kRixKey) return "Rix key";
  std::string file = SettingFile(s, places);
  if (file.empty()) file = "<Application Path>/" + std::string(s.file);
  if (!s.section.empty()) file += " [" + std::string(s.section) + "]";
  return file;
}

CurrentValue ReadSetting(const SettingDef& s, const Places& places) {
  if (!IsRegistry(s)) return FromFile(s, places);
  platform::RegValueRead read{KeyOf(s), s.wideName};
  platform::RegQueryValuesAt(platform::HKEY_LOCAL_MACHINE, std::span(&read, 1));
  CurrentValue value = FromRegistry(s, read);
  std::fill(read.data.begin(), read.data.end(), '\0');
  return value;
}

std::vector<CurrentValue> ReadAllSettings(const Places& places) {
  std::vector<platform::RegValueRead> reads;
  for (const SettingDef& s : AllSettings()) {
    if (IsRegistry(s)) reads.push_back({KeyOf(s), s.wideName});
  }
  if (const uint32_t error = platform::RegQueryValuesAt(platform::HKEY_LOCAL_MACHINE, reads)) {
    for (auto& read : reads) read.error = error;
  }
  std::vector<CurrentValue> values;
  size_t next = 0;
  for (const SettingDef& s : AllSettings()) {
    if (IsRegistry(s)) {
      values.push_back(FromRegistry(s, reads[next]));
      std::fill(reads[next].data.begin(), reads[next].data.end(), '\0');
      ++next;
    } else {
      values.push_back(FromFile(s, places));
    }
  }
  return values;
}

std::string DefaultText(const SettingDef& s) {
  const bool hasDefault = s.defaultNumber != 0 || (s.defaultText != nullptr && *s.defaultText != 0);
  if (s.secret) return hasDefault ? "built in" : "none";
  if (s.type == SettingType::kNumber || s.type == SettingType::kSigned) {
    if (s.defaultNumber == 0 && s.minimum == 0 && s.form == SettingForm::kPort) return "none";
    return s.type == SettingType::kSigned ? std::to_string(static_cast<int32_t>(s.defaultNumber))
                                          : std::to_string(s.defaultNumber);
  }
  const std::string text = s.defaultText != nullptr ? ToUtf8(s.defaultText) : std::string();
  return text.empty() ? "none" : text;
}

std::string ShownValue(const CurrentValue& v) {
  switch (v.state) {
    case ValueState::kMissing:
      return "-";
    case ValueState::kDenied:
      return "(only root can read it)";
    case ValueState::kUnusable:
      return "(unusable: " + v.problem + ")";
    case ValueState::kSet:
      if (v.setting->secret) return "(set, hidden)";
      return v.text.empty() ? "\"\"" : v.text;
  }
  return "-";
}

std::string FormatShowTable(const std::vector<CurrentValue>& values, const Places& places) {
  std::string out;
  out += "registry              " + places.registry + "\n";
  out += "  base key            HKLM\\" + ToUtf8(kRegBaseKey) + "\n";
  out += "  Rix key             the base key's sub-key Rix\n";
  out += "configuration folder  " + places.configDir + "\n";
  out +=
      "application folder    " + (places.appFolder.empty() ? "(not set)" : places.appFolder) + "\n";
  out += "runtime root          " + places.runtimeRoot + "\n\n";
  struct Row {
    std::string name, value, def, where;
  };
  std::vector<Row> rows{{"NAME (SET AS)", "VALUE", "DEFAULT", "WHERE"}};
  for (const CurrentValue& v : values) {
    rows.push_back({Label(*v.setting), ShownValue(v), DefaultText(*v.setting),
                    SettingWhere(*v.setting, places) + Flags(*v.setting)});
  }
  size_t widths[3] = {0, 0, 0};
  for (const Row& r : rows) {
    widths[0] = std::max(widths[0], r.name.size());
    widths[1] = std::max(widths[1], r.value.size());
    widths[2] = std::max(widths[2], r.def.size());
  }
  for (const Row& r : rows) {
    out += Padded(r.name, widths[0] + 2) + Padded(r.value, widths[1] + 2) +
           Padded(r.def, widths[2] + 2) + r.where + "\n";
  }
  return out;
}

std::string FormatShowJson(const std::vector<CurrentValue>& values, const Places& places) {
  std::string out = "{\"registry\":" + JsonString(places.registry) +
                    ",\"config_dir\":" + JsonString(places.configDir) +
                    ",\"application_folder\":" + JsonString(places.appFolder) +
                    ",\"runtime_root\":" + JsonString(places.runtimeRoot) + ",\"settings\":[";
  for (size_t i = 0; i < values.size(); ++i) {
    const CurrentValue& v = values[i];
    const SettingDef& s = *v.setting;
    static constexpr const char* kStates[] = {"missing", "set", "denied", "unusable"};
    out += i == 0 ? "{" : ",{";
    out += "\"name\":" + JsonString(std::string(s.name)) +
           ",\"set_as\":" + JsonString(std::string(s.setName)) +
           ",\"where\":" + JsonString(SettingWhere(s, places)) +
           ",\"state\":" + JsonString(kStates[static_cast<int>(v.state)]) + ",\"value\":";
    out += v.state == ValueState::kSet && !s.secret ? JsonString(v.text) : std::string("null");
    out += ",\"default\":" + JsonString(DefaultText(s)) +
           ",\"secret\":" + (s.secret ? "true" : "false") +
           ",\"root_only\":" + (s.ownerOnly ? "true" : "false") +
           ",\"kept_by_rix\":" + (s.state ? "true" : "false") +
           ",\"description\":" + JsonString(std::string(s.description)) + "}";
  }
  return out + "]}\n";
}

std::string FormatMarkdown() {
  std::string out = std::string(kMarkdownBegin) + "\n\n";
  out += "| Setting | Set as | Where | Type | Default | What |\n";
  out += "|---|---|---|---|---|---|\n";
  for (const SettingDef& s : AllSettings()) {
    std::string where;
    switch (s.place) {
      case SettingPlace::kBaseKey:
        where = "base key";
        break;
      case SettingPlace::kRixKey:
        where = "`Rix` key";
        break;
      case SettingPlace::kConfigFile:
        where = "`" + std::string(s.file) + "`";
        break;
      case SettingPlace::kAppFile:
        where = "`" + std::string(s.file) + "` (application folder)";
        break;
    }
    if (!s.section.empty()) where += " [" + std::string(s.section) + "]";
    std::string type;
    switch (s.type) {
      case SettingType::kText:
        type = IsRegistry(s) ? "REG_SZ" : "text";
        if (s.maxChars != 0) type += ", at most " + std::to_string(s.maxChars);
        break;
      case SettingType::kNumber:
        type = IsRegistry(s) ? "REG_DWORD" : "number";
        break;
      case SettingType::kSigned:
        type = "REG_DWORD, signed";
        break;
      case SettingType::kUidList:
        type = "REG_SZ or REG_MULTI_SZ";
        break;
    }
    std::string def = DefaultText(s);
    if (s.minimum != 0) def += " (at least " + std::to_string(s.minimum) + ")";
    std::string what(s.description);
    if (s.secret) what += "; secret, never shown";
    if (s.ownerOnly) what += "; only root reads it";
    if (s.state) what += "; kept by rix itself";
    std::string setAs = "`" + std::string(s.setName.empty() ? s.name : s.setName) + "=`";
    if (&s == &SettingNamed("ProxyPwd")) {
      setAs = "`--proxy-password`";
    } else if (s.state || s.secret) {
      setAs.clear();
    }
    out += "| `" + std::string(s.name) + "` | " + setAs + " | " + where + " | " + type + " | " +
           def + " | " + what + " |\n";
  }
  return out + "\n" + kMarkdownEnd + "\n";
}

std::optional<std::string> ReadFileSetting(const std::string& path, const SettingDef& s) {
  bool found = false;
  const std::string text = ReadWholeFile(path, &found);
  if (!found) return std::nullopt;
  const Syntax syntax = SyntaxOf(s);
  std::optional<std::string> result;
  bool inSection = syntax != Syntax::kIni;
  for (const std::string& line : Lines(text)) {
    if (syntax == Syntax::kIni) {
      if (const auto section = SectionOf(line)) {
        inSection = EqualsIgnoreAsciiCase(*section, s.section);
        continue;
      }
      if (!inSection) continue;
    }
    std::string_view key, value;
    if (!KeyValue(syntax, line, &key, &value) || !KeyMatches(syntax, key, s)) continue;
    result = std::string(value);
    if (syntax == Syntax::kIni) break;  // the first counts there, the last elsewhere
  }
  return result;
}

std::string WithFileSetting(const std::string& fileText, const SettingDef& s,
                            const std::string& value) {
  const Syntax syntax = SyntaxOf(s);
  std::string written = value;
  if (syntax == Syntax::kEnvironment && value.find_first_of(" \t\"'\\$") != std::string::npos) {
    written = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') written += '\\';
      written += c;
    }
    written += "\"";
  }
  const std::string line = std::string(s.name) + "=" + written;
  std::vector<std::string> lines = Lines(fileText);
  std::vector<std::string> out;
  bool done = false;
  bool inSection = syntax != Syntax::kIni;
  bool sectionSeen = false;
  for (const std::string& current : lines) {
    if (syntax == Syntax::kIni) {
      if (const auto section = SectionOf(current)) {
        if (inSection && !done) {  // the section ends without the key: add it there
          out.push_back(line);
          done = true;
        }
        inSection = EqualsIgnoreAsciiCase(*section, s.section);
        sectionSeen = sectionSeen || inSection;
        out.push_back(current);
        continue;
      }
    }
    std::string_view key, old;
    if (inSection && KeyValue(syntax, current, &key, &old) && KeyMatches(syntax, key, s)) {
      if (!done) out.push_back(line);
      done = true;  // a later line of the same key would override it: dropped
      continue;
    }
    out.push_back(current);
  }
  if (!done) {
    if (syntax == Syntax::kIni && !sectionSeen) {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back("[" + std::string(s.section) + "]");
    }
    out.push_back(line);
  }
  std::string text;
  for (const std::string& l : out) text += l + "\n";
  return text;
}

}  // namespace rix::ctl
