// Shared fixture pieces of the panel tests: private registry and runtime
// roots, a raw TCP client, curl, and the argv-recording UI program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/run_program.h"
#include "../support/workaround_mode.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"
#include "rix_test_paths.h"

namespace rix_test {

inline std::string RecorderPath() { return BuildDir() + "/tests/panel_record_argv"; }

// Makes a private temporary root and points the registry and runtime there.
inline std::string MakeTestRoot(const char* tag) {
  std::string pattern = std::string("/tmp/rix-") + tag + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  setenv("RIX_REGISTRY", (pattern + "/registry.db").c_str(), 1);
  setenv("RIX_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
  return pattern;
}

inline void SetRegString(const wchar_t* subKey, const wchar_t* name, const std::wstring& value) {
  using namespace rix::platform;
  HKEY key = 0;
  RegCreateKey(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, &key, nullptr);
  const std::string bytes = rix::ToUtf16Le(value) + std::string(2, '\0');
  RegSetValue(key, name, REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
  RegCloseKey(key);
}

inline void SetRegDword(const wchar_t* subKey, const wchar_t* name, uint32_t value) {
  using namespace rix::platform;
  HKEY key = 0;
  RegCreateKey(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, &key, nullptr);
  RegSetValue(key, name, REG_DWORD, &value, 4);
  RegCloseKey(key);
}

// The listener's mode for a page of the application folder `appDir`: the
// normal mode needs nothing; the workaround mode gets the `IP` value and a
// "Setting.ini" with a free port. The address clicks go to (empty when no
// port was free).
inline std::string UseListenerMode(bool workaround, const std::filesystem::path& appDir) {
  if (!workaround) return "127.0.0.1";
  const WorkaroundMode mode = MakeWorkaroundMode();
  if (mode.address.empty()) return {};
  SetRegString(rix::kRegBaseKey, rix::kValIP, rix::FromUtf8(mode.address));
  std::ofstream(appDir / "Setting.ini", std::ios::binary) << mode.settingIni;
  return mode.address;
}

// Connects to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (bounded); what arrived.
inline std::string ReadAll(int fd, int timeoutMs = 60000) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

// Sends `raw`, ends the sending side when asked, and returns the reply.
inline std::string RawRequest(int port, const std::string& raw, bool endSending = true) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "<no connection>";
  size_t done = 0;
  while (done < raw.size()) {
    const ssize_t n = send(fd, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (endSending) shutdown(fd, SHUT_WR);
  std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

// GET of `target` by curl; its output with the response head (-i).
inline std::string CurlGet(int port, const std::string& target) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return RunProgram({"curl", "-s", "-i", "-g", "--path-as-is", "--max-time", "60", url}, env)
      .output;
}

// Waits (bounded) for the file the recorder writes; its lines.
inline std::vector<std::string> WaitForArgv(const std::string& path, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace rix_test
