#include "ctl_config.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "ctl_settings.h"
#include "ctl_validate.h"
#include "rix/server/server_settings.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"
#include "rix/platform/registry.h"
#include "rix/platform/terminal.h"

namespace rix::ctl {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

struct Change {
  const SettingDef* setting = nullptr;
  bool remove = false;  // delete the value instead of writing it
  std::string text;     // texts (and file values)
  uint32_t number = 0;  // registry numbers
};

const SettingDef* FindByName(const std::string& name) {
  for (const SettingDef& s : AllSettings()) {
    if (EqualsIgnoreAsciiCase(s.setName, name) || EqualsIgnoreAsciiCase(s.name, name)) return &s;
  }
  return nullptr;
}

bool IsRegistry(const SettingDef& s) {
  return s.place == SettingPlace::kBaseKey || s.place == SettingPlace::kRixKey;
}

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

// The changes one NAME=VALUE makes, or an error.
std::string Interpret(const std::string& assignment, std::vector<Change>* changes) {
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    return "'" + assignment + "' is not NAME=VALUE (see rixctl config show for the names)";
  }
  const std::string name = assignment.substr(0, eq);
  const std::string value = assignment.substr(eq + 1);
  if (EqualsIgnoreAsciiCase(name, "proxy")) {
    if (value.empty() || EqualsIgnoreAsciiCase(value, "none")) {
      changes->push_back({&SettingNamed("UseProxy"), false, {}, 0});
      for (const char* gone : {"ProxyServer", "ProxyPort", "ProxyLogin", "ProxyPwd"}) {
        changes->push_back({FindSetting(gone), true, {}, 0});
      }
      return {};
    }
    std::string host, error;
    uint32_t port = 0;
    if (!ParseHostPort(value, &host, &port, &error)) return error;
    changes->push_back({&SettingNamed("UseProxy"), false, {}, 1});
    changes->push_back({&SettingNamed("ProxyServer"), false, host, 0});
    changes->push_back({&SettingNamed("ProxyPort"), false, {}, port});
    return {};
  }
  const SettingDef* s = FindByName(name);
  if (EqualsIgnoreAsciiCase(name, "proxy-password") || s == &SettingNamed("ProxyPwd")) {
    return "the proxy password is never taken from the command line (it would show in the "
           "process list): use --proxy-password (a prompt, or a line on standard input) or "
           "--password-file FILE";
  }
  if (s == nullptr) return "no setting is called '" + name + "' (rixctl config show lists them)";
  if (s->state) return std::string(s->name) + " is kept by rix itself and is not set by hand";
  if (s->secret) {
    return std::string(s->name) +
           " is secret: rixctl does not take it from the command line, where every account "
           "could read it (it must equal the setting of the writer of protected values, see "
           "docs/server.md)";
  }
  if (std::string error = ValidateSetting(*s, value); !error.empty()) return error;
  Change change{s, false, value, 0};
  if (IsRegistry(*s) && (s->type == SettingType::kNumber || s->type == SettingType::kSigned)) {
    ParseNumber(value, s->type == SettingType::kSigned, &change.number);
    change.text.clear();
  }
  changes->push_back(change);
  return {};
}

bool ReadLineFrom(std::istream& in, std::string* line) {
  if (!std::getline(in, *line) && line->empty()) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// The proxy password: from the file, a prompt on a terminal (twice), or the
// first line of standard input.
std::string ReadPassword(const SetRequest& request, std::string* password) {
  if (!request.passwordFile.empty()) {
    std::ifstream in(request.passwordFile);
    if (!in) return "cannot read the password file " + request.passwordFile;
    if (!ReadLineFrom(in, password)) password->clear();
    return {};
  }
  if (platform::IsTerminal(0)) {
    std::string again;
    if (!platform::ReadLineWithoutEcho("Proxy password: ", password) ||
        !platform::ReadLineWithoutEcho("The same again: ", &again)) {
      return "no password was typed";
    }
    const bool same = *password == again;
    Wipe(again);
    if (!same) return "the two passwords differ; nothing was written";
    return {};
  }
  if (!ReadLineFrom(std::cin, password)) return "no password on standard input";
  return {};
}

std::string Shown(const Change& c) {
  if (c.remove) return "(removed)";
  if (c.setting->secret) return "(protected, hidden)";
  if (IsRegistry(*c.setting) && c.text.empty() &&
      (c.setting->type == SettingType::kNumber || c.setting->type == SettingType::kSigned)) {
    return c.setting->type == SettingType::kSigned ? std::to_string(static_cast<int32_t>(c.number))
                                                   : std::to_string(c.number);
  }
  return c.text.empty() ? "\"\"" : c.text;
}

std::string RegistryFailure(uint32_t error, const Places& places) {
  if (error == platform::kErrAccessDenied) {
    return "cannot write the registry " + places.registry +
           ": access denied (only its owner, root on an installed system, writes it)";
  }
  return "cannot write the registry " + places.registry + " (error " + std::to_string(error) + ")";
}

uint32_t WriteRegistry(const Change& c) {
  platform::HKEY key = 0;
  const wchar_t* path = c.setting->place == SettingPlace::kBaseKey ? kRegBaseKey : kRegRixKey;
  if (uint32_t rc = platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, path,
                                           platform::KEY_ALL_ACCESS, &key, nullptr)) {
    return rc;
  }
  uint32_t rc = 0;
  if (c.remove) {
    rc = platform::RegDeleteValue(key, c.setting->wideName);
    if (rc == 2) rc = 0;
  } else if (c.setting->type == SettingType::kNumber || c.setting->type == SettingType::kSigned) {
    rc = platform::RegSetValue(key, c.setting->wideName, platform::REG_DWORD, &c.number,
                               sizeof c.number);
  } else {
    std::string data = ToUtf16Le(FromUtf8(c.text)) + std::string(2, '\0');
    rc = platform::RegSetValue(key, c.setting->wideName, platform::REG_SZ, data.data(),
                               static_cast<uint32_t>(data.size()));
    Wipe(data);
  }
  platform::RegCloseKey(key);
  return rc;
}

// Writes the changes of one settings file in one replacement.
std::string WriteFile(const std::string& path, const std::vector<const Change*>& changes) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!std::filesystem::is_directory(folder, ec)) {
    return "the folder " + folder.string() + " of " + path + " does not exist";
  }
  std::string text;
  const bool existed = std::filesystem::exists(path, ec);
  if (existed) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + path;
    std::ostringstream whole;
    whole << in.rdbuf();
    text = whole.str();
  }
  for (const Change* c : changes) text = WithFileSetting(text, *c->setting, c->text);
  platform::FileReplaceOptions options;
  if (!existed) options.mode = 0644;  // read by the programs of every account
  uint32_t error = 0;
  if (!platform::ReplaceFileAtomically(path, text, &error, options)) {
    return "cannot write " + path + " (error " + std::to_string(error) + ")";
  }
  return {};
}

}  // namespace

int ConfigSet(const SetRequest& request) {
  std::vector<Change> changes;
  std::vector<std::string> errors;
  for (const std::string& assignment : request.assignments) {
    std::vector<Change> more;
    if (std::string error = Interpret(assignment, &more); !error.empty()) {
      errors.push_back(error);
      continue;
    }
    for (const Change& c : more) {
      const bool twice = std::any_of(changes.begin(), changes.end(),
                                     [&](const Change& o) { return o.setting == c.setting; });
      if (twice) {
        errors.push_back(std::string(c.setting->name) + " is given twice");
      } else {
        changes.push_back(c);
      }
    }
  }
  if (request.proxyPassword || !request.passwordFile.empty()) {
    const SettingDef& pwd = SettingNamed("ProxyPwd");
    if (std::any_of(changes.begin(), changes.end(),
                    [&](const Change& c) { return c.setting == &pwd; })) {
      errors.push_back("proxy=none removes the proxy password; it cannot also be set");
    } else if (errors.empty()) {
      std::string password;
      if (std::string error = ReadPassword(request, &password); !error.empty()) {
        errors.push_back(error);
      } else if (password.empty()) {
        changes.push_back({&pwd, true, {}, 0});
      } else {
        // Protected as rixprotect protects it, with the deployment's cipher settings.
        bool ownerOnly = false;
        const ProtectSettings settings = ReadProtectSettings(&ownerOnly);
        if (ownerOnly) {
          errors.push_back(
              "the cipher settings can be read only by the registry's owner: set the proxy "
              "password as that account (root)");
        } else {
          changes.push_back({&pwd, false, EncryptSetting(password, settings), 0});
        }
      }
      Wipe(password);
    }
  }
  if (errors.empty() && changes.empty()) {
    errors.push_back(
        "nothing to set: give NAME=VALUE, for example rixctl config set "
        "server=mgmt.example.org port=8080 vpath=/rix guid=CLIENT-ID");
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) std::fprintf(stderr, "rixctl: %s\n", e.c_str());
    std::fprintf(stderr, "rixctl: nothing was written\n");
    for (Change& c : changes) Wipe(c.text);
    return kExitBadInput;
  }

  const Places places = FindPlaces();
  int status = kExitOk;
  std::map<std::string, std::vector<const Change*>> files;
  for (const Change& c : changes) {
    if (!IsRegistry(*c.setting)) {
      const std::string path = SettingFile(*c.setting, places);
      if (path.empty()) {
        std::fprintf(stderr, "rixctl: %s lives in the application folder, which is not set\n",
                     std::string(c.setting->name).c_str());
        status = kExitFailed;
      } else {
        files[path].push_back(&c);
      }
      continue;
    }
    if (const uint32_t rc = WriteRegistry(c)) {
      std::fprintf(stderr, "rixctl: %s: %s\n", std::string(c.setting->name).c_str(),
                   RegistryFailure(rc, places).c_str());
      status = kExitFailed;
      if (rc == platform::kErrAccessDenied) break;  // so will every other write
      continue;
    }
    std::printf("%s = %s (%s)\n", std::string(c.setting->name).c_str(), Shown(c).c_str(),
                SettingWhere(*c.setting, places).c_str());
  }
  for (const auto& [path, fileChanges] : files) {
    if (status != kExitOk) break;
    if (std::string error = WriteFile(path, fileChanges); !error.empty()) {
      std::fprintf(stderr, "rixctl: %s\n", error.c_str());
      status = kExitFailed;
      continue;
    }
    for (const Change* c : fileChanges) {
      std::printf("%s = %s (%s)\n", std::string(c->setting->name).c_str(), Shown(*c).c_str(),
                  SettingWhere(*c->setting, places).c_str());
    }
  }
  if (places.engineIniBeside && files.count(places.engineIni) != 0) {
    std::printf("note: the update engine reads %s, beside it\n", places.engineIni.c_str());
  }
  for (Change& c : changes) Wipe(c.text);
  if (status == kExitOk) std::printf("Run 'rixctl check' to test the configuration.\n");
  return status;
}

int ConfigShow(ShowForm form) {
  if (form == ShowForm::kMarkdown) {
    std::fputs(FormatMarkdown().c_str(), stdout);
    return kExitOk;
  }
  if (form == ShowForm::kNames) {
    std::puts("proxy");
    for (const SettingDef& s : AllSettings()) {
      if (s.state || s.secret) continue;
      std::puts(std::string(s.setName.empty() ? s.name : s.setName).c_str());
    }
    return kExitOk;
  }
  const Places places = FindPlaces();
  const std::vector<CurrentValue> values = ReadAllSettings(places);
  const std::string text =
      form == ShowForm::kJson ? FormatShowJson(values, places) : FormatShowTable(values, places);
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

}  // namespace rix::ctl
