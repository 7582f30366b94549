#include "ctl_commands.h"

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "rix/platform/sync.h"

namespace rix::ctl {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

constexpr const char* kTokenFileName = "kvlisten_http.token";

// systemd splits an unquoted $KVLISTEN_OPTS at blanks.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

std::string ReadToken(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the listener's token " + path +
             " (it is made, mode 0600, when the listener starts with its HTTP port; only its "
             "account, root on an installed system, may read it)";
    return {};
  }
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) *error = "the token file " + path + " is empty";
  return token;
}

}  // namespace

CommandPort FindCommandPort(const Places& places) {
  CommandPort result;
  const SettingDef& opts = SettingNamed("KVLISTEN_OPTS");
  const std::string file = SettingFile(opts, places);
  if (const std::optional<std::string> value = ReadFileSetting(file, opts)) {
    result.options = *value;
    result.source = file;
  } else {
    result.options = RIX_DEFAULT_KVLISTEN_OPTS;
    result.source = "the unit's default";
  }
  result.tokenFile = places.runtimeRoot + "/" + std::to_string(platform::CurrentEffectiveUid()) +
                     "/" + kTokenFileName;
  const std::vector<std::string> words = Words(result.options);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--http-port") {
      char* end = nullptr;
      const long port = std::strtol(words[i + 1].c_str(), &end, 10);
      if (*end == '\0' && port >= 0 && port <= 65535) {
        result.enabled = true;
        result.port = static_cast<int>(port);
      }
    } else if (words[i] == "--http-token-file") {
      result.tokenFile = words[i + 1];
    }
  }
  return result;
}

std::string CurlLine(const CommandPort& port, const std::string& params) {
  return "curl -H \"Authorization: Bearer $(cat " + port.tokenFile + ")\" --data " +
         ShellQuoted(params) + " http://127.0.0.1:" + std::to_string(port.port) + "/";
}

int SendCommand(const SendRequest& request) {
  if (request.params.find("Cmd=") == std::string::npos) {
    std::fprintf(stderr,
                 "rixctl: '%s' is not a command: name=value pairs joined by '&' with Cmd=..., "
                 "for example Cmd=DoRequestText&SvcID=com.example.hello\n",
                 request.params.c_str());
    return kExitBadInput;
  }
  const Places places = FindPlaces();
  CommandPort port = FindCommandPort(places);
  if (request.port >= 0) {
    port.enabled = true;
    port.port = request.port;
  }
  if (!request.tokenFile.empty()) port.tokenFile = request.tokenFile;
  if (!port.enabled) {
    std::fprintf(stderr,
                 "rixctl: the listener's HTTP command port is off: its options (%s, from %s) "
                 "have no --http-port; add one there, or give --port\n",
                 port.options.c_str(), port.source.c_str());
    return kExitFailed;
  }
  if (port.port == 0) {
    std::fprintf(stderr,
                 "rixctl: the listener picks a free port (--http-port 0) and logs it: give it "
                 "with --port\n");
    return kExitFailed;
  }
  std::string error;
  std::string token = ReadToken(port.tokenFile, &error);
  if (token.empty()) {
    std::fprintf(stderr, "rixctl: %s\n", error.c_str());
    return kExitFailed;
  }

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fprintf(stderr, "rixctl: libcurl is not available\n");
    return kExitFailed;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port.port) + "/";
  std::string header = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.params.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.params.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::fill(header.begin(), header.end(), '\0');
  std::fill(token.begin(), token.end(), '\0');

  if (rc == CURLE_COULDNT_CONNECT) {
    std::fprintf(stderr,
                 "rixctl: nothing listens on 127.0.0.1:%d: is kvlisten running (systemctl status "
                 "kvlisten)?\n",
                 port.port);
    return kExitFailed;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    std::fprintf(stderr, "rixctl: the listener on 127.0.0.1:%d did not answer within %d ms\n",
                 port.port, request.timeoutMs);
    return kExitFailed;
  }
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "rixctl: the command could not be sent to 127.0.0.1:%d (libcurl %d)\n",
                 port.port, static_cast<int>(rc));
    return kExitFailed;
  }
  switch (status) {
    case 202:
      std::printf("queued: the listener forwards it to the manager (which sends no answer)\n");
      return kExitOk;
    case 401:
      std::fprintf(stderr,
                   "rixctl: the listener refused the token of %s (401): is it that listener's "
                   "token file (--http-token-file)?\n",
                   port.tokenFile.c_str());
      return kExitFailed;
    case 503:
      std::fprintf(stderr, "rixctl: the listener is stopping (503)\n");
      return kExitFailed;
    default:
      std::fprintf(stderr, "rixctl: the listener answered %ld\n", status);
      return kExitFailed;
  }
}

}  // namespace rix::ctl
