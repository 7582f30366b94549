#include "ctl_check.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ctl_commands.h"
#include "ctl_settings.h"
#include "ctl_system.h"
#include "ctl_validate.h"
#include "rix/server/cntrixutil_HTTPRequest.h"
#include "rix/server/server_settings.h"
#include "rix/platform/text.h"
#include "rix/platform/file_status.h"
#include "rix/platform/sync.h"

namespace rix::ctl {
namespace {

namespace fs = std::filesystem;

Finding Ok(const char* area, std::string text) { return {FindingKind::kOk, area, std::move(text)}; }
Finding Problem(const char* area, std::string text) {
  return {FindingKind::kProblem, area, std::move(text)};
}
Finding Note(const char* area, std::string text) {
  return {FindingKind::kNote, area, std::move(text)};
}

std::string Octal(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// What a folder or file of the installation must look like: what
// tmpfiles.d (rix.conf) and the package's postinst make.
struct Expected {
  std::string path;
  bool folder;
  uint32_t mode;
  bool ownerIsSelf;         // the account's own (its namespace), not root's
  std::string whenMissing;  // the fix; empty: a missing one is only noted
  std::string what;
};

void CheckOne(const Expected& e, uint32_t uid, std::vector<Finding>* out) {
  const platform::PathStatus st = platform::StatPath(e.path);
  if (!st.exists) {
    if (e.whenMissing.empty()) {
      out->push_back(Note("folders", e.path + " (" + e.what + ") is not made yet"));
    } else {
      out->push_back(Problem("folders", e.path + " (" + e.what + ") is missing: " + e.whenMissing));
    }
    return;
  }
  if (st.symlink || st.directory != e.folder) {
    out->push_back(Problem("folders", e.path + " (" + e.what + ") is not a " +
                                          (e.folder ? "folder" : "plain file") +
                                          ": remove it and reinstall the package"));
    return;
  }
  const bool ownerOk = e.ownerIsSelf ? st.uid == uid : (st.uid == 0 || st.uid == uid);
  if (!ownerOk) {
    const std::string owner = e.ownerIsSelf || uid != 0 ? std::to_string(uid) : std::string("root");
    out->push_back(Problem("folders", e.path + " (" + e.what + ") belongs to uid " +
                                          std::to_string(st.uid) + ", not " + owner + ": chown " +
                                          owner + " " + e.path));
    return;
  }
  if (st.mode != e.mode) {
    out->push_back(Problem("folders", e.path + " (" + e.what + ") has mode " + Octal(st.mode) +
                                          ", expected " + Octal(e.mode) + ": chmod " +
                                          Octal(e.mode) + " " + e.path));
  }
}

bool SetAndUsable(const CurrentValue& v) { return v.state == ValueState::kSet; }

std::string SetHint(const SettingDef& s, const std::string& example) {
  return "rixctl config set " + std::string(s.setName.empty() ? s.name : s.setName) + "=" + example;
}

// A placeholder for the value in a "rixctl config set" hint.
std::string Example(const SettingDef& s) {
  switch (s.form) {
    case SettingForm::kHost:
      return "HOST";
    case SettingForm::kPort:
      return "PORT";
    case SettingForm::kVirtualPath:
      return "/PATH";
    case SettingForm::kGuid:
      return "ID";
    case SettingForm::kAbsoluteFolder:
      return "/var/lib/rix";
    case SettingForm::kHexKey64:
      return "HEX";
    case SettingForm::kAny:
      break;
  }
  return "VALUE";
}

std::string ValueProblem(const CurrentValue& v) {
  const SettingDef& s = *v.setting;
  if (s.type == SettingType::kNumber || s.type == SettingType::kSigned) {
    return ValidateStoredNumber(s, v.number);
  }
  return ValidateSetting(s, v.text);
}

const char* WinInetText(uint32_t error) {
  switch (error) {
    case 12002:
      return "the connection timed out";
    case 12007:
      return "the host name is not found";
    case 12029:
      return "nothing accepts the connection there (is the server running, is a firewall in "
             "the way?)";
    case 12030:
      return "the connection was cut";
    case 12038:
    case 12045:
    case 12157:
      return "the TLS connection failed";
    case 12152:
      return "the answer is not HTTP";
    default:
      return "the request failed";
  }
}

}  // namespace

std::vector<Finding> CheckFolders() {
  std::vector<Finding> out;
  const Places places = FindPlaces();
  const uint32_t uid = platform::CurrentEffectiveUid();
  const std::string tmpfiles =
      "systemd-tmpfiles --create rix.conf (the package's tmpfiles.d makes it)";
  const std::string state = fs::path(places.registry).parent_path().string();
  const std::string space = places.runtimeRoot + "/" + std::to_string(uid);
  const size_t before = out.size();
  std::vector<Expected> expected = {
      {places.configDir, true, 0755, false, "install -d -m 0755 " + places.configDir,
       "configuration folder"},
      {state, true, 0755, false, "install -d -m 0755 " + state, "state folder"},
      {places.registry, false, 0644, false, "rixctl config set makes it", "registry, shared copy"},
      {places.registry + ".private", true, 0700, false, "", "registry, owner's folder"},
      {places.runtimeRoot, true, 01777, false, tmpfiles, "runtime root"},
      {space, true, 0755, true, uid == 0 ? tmpfiles : std::string(),
       "this account's runtime folder"},
  };
  const std::string token = FindCommandPort(places).tokenFile;
  if (platform::StatPath(token).exists) {
    expected.push_back({token, false, 0600, true, "", "the listener's command token"});
  }
  if (!places.appFolder.empty()) {
    expected.push_back({places.appFolder, true, 0755, false,
                        "install -d -m 0755 " + places.appFolder, "application folder"});
    expected.push_back({places.appFolder + "/RIXHTML", true, 0755, false,
                        "reinstall the package (its postinst copies the page data there)",
                        "page data"});
  }
  for (const Expected& e : expected) CheckOne(e, uid, &out);
  bool problems = false;
  for (size_t i = before; i < out.size(); ++i) problems |= out[i].kind == FindingKind::kProblem;
  if (!problems) {
    out.push_back(Ok("folders", places.configDir + ", " + state + ", the registry, " +
                                    places.runtimeRoot + " and " + space +
                                    " as the package makes them"));
  }
  return out;
}

std::vector<Finding> CheckConfiguration(bool* serverComplete) {
  std::vector<Finding> out;
  const Places places = FindPlaces();
  const std::vector<CurrentValue> values = ReadAllSettings(places);
  auto value = [&](std::string_view name) -> const CurrentValue& {
    for (const CurrentValue& v : values) {
      if (v.setting->name == name) return v;
    }
    return values.front();  // never reached: the names are the table's
  };
  bool useProxy = SetAndUsable(value("UseProxy")) && value("UseProxy").number == 1;
  std::vector<std::string_view> required = {"Application Path", "Server", "ServerPort",
                                            "VirtualPath", "GUID"};
  if (useProxy) {
    required.push_back("ProxyServer");
    required.push_back("ProxyPort");
  }
  *serverComplete = true;
  bool denied = false;
  for (const CurrentValue& v : values) {
    const SettingDef& s = *v.setting;
    const bool isRequired = std::find(required.begin(), required.end(), s.name) != required.end();
    const bool serverPart = isRequired && s.name != "Application Path";
    if (v.state == ValueState::kDenied) {
      denied = true;
      continue;
    }
    if (v.state == ValueState::kMissing) {
      if (isRequired) {
        out.push_back(
            Problem("configuration",
                    std::string(s.name) + " is not set: " + SetHint(s, Example(s)) +
                        (s.name == "VirtualPath" ? " (vpath= for the server's root)" : "") +
                        (s.name == "ProxyServer" || s.name == "ProxyPort"
                             ? " (UseProxy is 1; or proxy=none)"
                             : "")));
        *serverComplete = *serverComplete && !serverPart;
      }
      continue;
    }
    if (v.state == ValueState::kUnusable) {
      out.push_back(
          Problem("configuration",
                  std::string(s.name) + " " + v.problem + ", so the default applies: " +
                      (s.state || s.secret ? std::string("remove it") : SetHint(s, Example(s)))));
      *serverComplete = *serverComplete && !serverPart;
      continue;
    }
    if (s.secret || s.state) continue;
    if (std::string problem = ValueProblem(v); !problem.empty()) {
      if (s.minimum != 0 && v.number != 0 && v.number < s.minimum) {
        out.push_back(Note("configuration", problem));  // the manager raises it at its start
        continue;
      }
      out.push_back(Problem("configuration", problem + ": " + SetHint(s, Example(s))));
      *serverComplete = *serverComplete && !serverPart;
    }
  }
  if (denied) {
    out.push_back(Note("configuration",
                       "the values for root only (the proxy password, the "
                       "cipher settings) were not read: run rixctl check as root"));
  }
  const bool problems = std::any_of(
      out.begin(), out.end(), [](const Finding& f) { return f.kind == FindingKind::kProblem; });
  if (!problems) {
    std::string summary =
        "server " + value("Server").text + ":" + value("ServerPort").text + ", virtual path " +
        (value("VirtualPath").text.empty() ? "(root)" : value("VirtualPath").text) + ", client " +
        value("GUID").text + ", " +
        (useProxy ? "proxy " + value("ProxyServer").text + ":" + value("ProxyPort").text
                  : std::string("no proxy")) +
        ", application folder " + places.appFolder;
    out.push_back(Ok("configuration", summary));
  }
  return out;
}

std::vector<Finding> CheckServer(int timeoutMs) {
  std::vector<Finding> out;
  // The request as the manager makes a relay: the same client, settings and
  // headers, one POST to the dispatcher, ended by an event at the time-out.
  const std::wstring suffix = L"?ID=rixctl-check";
  const std::string url = ToUtf8(MakeCGIURL(suffix));
  CGIRequest request;
  request.terminateEvent = platform::Event::CreateLocal(true, false);
  request.urlSuffix = suffix;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done; })) {
      request.terminateEvent->Set();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int rc = RunRixHTTPRequstThread(&request);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  changed.notify_all();
  timer.join();
  if (rc == -1) {
    out.push_back(Problem("server", "no answer from " + url + " within " +
                                        std::to_string(timeoutMs) +
                                        " ms: check that the server runs there and that this "
                                        "machine reaches it (firewall, proxy)"));
  } else if (rc <= 0) {
    out.push_back(Problem("server", std::string(WinInetText(request.clientError)) + " (" +
                                        std::to_string(request.clientError) + ") for " + url +
                                        ": check server= and port= (and the proxy)"));
  } else if (rc == 404) {
    out.push_back(Problem(
        "server", "the server answered 404 for " + url + ": is the virtual path right (vpath=)?"));
  } else {
    out.push_back(Ok("server", "the dispatcher at " + url + " answered " + std::to_string(rc) +
                                   " in " + std::to_string(ms) + " ms"));
  }
  return out;
}

std::vector<Finding> CheckEngineKey() {
  std::vector<Finding> out;
  const Places places = FindPlaces();
  const SettingDef& key = SettingNamed("PublicKey");
  const std::optional<std::string> value = ReadFileSetting(places.engineIni, key);
  const std::string fix =
      "rixctl config set engine-key=HEX (the public key of the server's "
      "packages, from rixpack keygen)";
  if (!platform::StatPath(places.engineIni).exists) {
    out.push_back(Problem("engine", "no update engine settings " + places.engineIni +
                                        ": the manager installs no plug-in package: " + fix));
  } else if (!value) {
    out.push_back(Problem("engine", places.engineIni + " has no PublicKey: " + fix));
  } else if (std::string problem = ValidateSetting(key, *value); !problem.empty()) {
    out.push_back(Problem("engine", places.engineIni + ": " + problem + ": " + fix));
  } else {
    out.push_back(Ok("engine", "the update engine's key is in " + places.engineIni));
  }
  return out;
}

std::vector<Finding> CheckUnits() {
  std::vector<Finding> out;
  if (!SystemdRunning()) {
    out.push_back(Note("units", "systemd is not running (not PID 1): the units were not checked"));
    return out;
  }
  bool all = true;
  for (const char* unit : {"rixlogd.service", "kvlisten.service"}) {
    const int enabled = AskSystemctl("is-enabled", unit);
    if (enabled == 1) continue;
    all = false;
    out.push_back(Problem("units", std::string(unit) +
                                       (enabled < 0 ? " could not be asked about (systemctl failed)"
                                                    : " is not enabled") +
                                       ": systemctl enable --now rixlogd kvlisten"));
  }
  if (all) out.push_back(Ok("units", "rixlogd.service and kvlisten.service are enabled"));
  return out;
}

int RunCheck(const CheckOptions& options) {
  std::vector<Finding> findings;
  auto add = [&](std::vector<Finding> more) {
    findings.insert(findings.end(), more.begin(), more.end());
  };
  // Folders first, before this process uses the runtime root (its own folder
  // there would be made by the first use).
  add(CheckFolders());
  bool serverComplete = false;
  add(CheckConfiguration(&serverComplete));
  if (serverComplete) {
    add(CheckServer(options.timeoutMs));
  } else {
    findings.push_back(Note("server", "not asked: its settings are incomplete (above)"));
  }
  add(CheckEngineKey());
  add(CheckUnits());
  int problems = 0;
  for (const Finding& f : findings) {
    const char* kind = f.kind == FindingKind::kOk        ? "ok"
                       : f.kind == FindingKind::kProblem ? "problem"
                                                         : "note";
    std::printf("%s: %s: %s\n", kind, f.area.c_str(), f.text.c_str());
    problems += f.kind == FindingKind::kProblem ? 1 : 0;
  }
  if (problems == 0) {
    std::printf("rixctl check: no problem found\n");
    return 0;
  }
  std::printf("rixctl check: %d problem%s found\n", problems, problems == 1 ? "" : "s");
  return 1;
}

}  // namespace rix::ctl
