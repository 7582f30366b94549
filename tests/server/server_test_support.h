// Shared pieces of the server-communication tests: a private registry and
// runtime root per test, captured trace lines, registry setters, and the
// management server stand-in as a child process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/process.h"
#include "rix/platform/registry.h"

namespace rix::servertest {

// Trace lines from every thread.
class TraceCapture {
 public:
  // The sink keeps `this` as its context, so the object must stay where it is until the destructor
  // has taken the sink out again.
  TraceCapture() { SetTraceSinkForTesting(&TraceCapture::Sink, this); }
  ~TraceCapture() { SetTraceSinkForTesting(nullptr, nullptr); }
  // Returns a copy made under the lock, so a test can walk the lines while other threads go on
  // tracing.
  std::vector<std::pair<int, std::wstring>> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // A level below 0 matches every level; the text may stand anywhere in the line.
  bool Has(const std::wstring& text, int level = -1) {
    for (const auto& [l, line] : Lines()) {
      if (line.find(text) != std::wstring::npos && (level < 0 || l == level)) return true;
    }
    return false;
  }
  bool AnyContains(const std::wstring& text) { return Has(text); }

 private:
  // May run on whichever thread traces, hence the lock. The answer true counts the line as
  // delivered, which keeps the gate in front of the log server open.
  static bool Sink(const TraceRecord& record, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.emplace_back(record.level, record.message);
    return true;
  }
  std::mutex lock_;
  std::vector<std::pair<int, std::wstring>> lines_;
};

inline void SetValue(const wchar_t* subKey, const wchar_t* name, uint32_t type,
                     const std::string& bytes) {
  platform::HKEY key = 0;
  // A failed ASSERT leaves only this helper, and the calling test runs on with the failure
  // recorded.
  ASSERT_EQ(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, subKey, platform::KEY_ALL_ACCESS,
                                   &key, nullptr),
            0u);
  ASSERT_EQ(
      platform::RegSetValue(key, name, type, bytes.data(), static_cast<uint32_t>(bytes.size())),
      0u);
  platform::RegCloseKey(key);
}
inline void SetText(const wchar_t* subKey, const wchar_t* name, const std::string& utf8) {
  // The stored bytes are UTF-16LE with a two-byte terminator that counts in the size: "ab" becomes
  // 61 00 62 00 00 00, six bytes.
  SetValue(subKey, name, platform::REG_SZ, ToUtf16Le(FromUtf8(utf8)) + std::string(2, '\0'));
}
inline void SetDword(const wchar_t* subKey, const wchar_t* name, uint32_t value) {
  std::string bytes(4, '\0');
  // Lowest byte first, whatever the host's own order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  SetValue(subKey, name, platform::REG_DWORD, bytes);
}
// False when the value can't be read or has another type than REG_DWORD; `*value` counts only
// after true.
inline bool ReadDword(const wchar_t* subKey, const wchar_t* name, uint32_t* value) {
  uint32_t type = 0;
  uint32_t size = 4;
  return platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, subKey, name, &type, value, &size,
                                   nullptr) == 0 &&
         type == platform::REG_DWORD;
}

// A private registry and runtime directory per test.
class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/rix-server-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The environment belongs to the whole process and child processes inherit it by default, so
    // tests using this fixture can't run side by side in one process.
    setenv("RIX_REGISTRY", (root_ + "/registry.db").c_str(), 1);
    setenv("RIX_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    // This thread's registry connection is closed first, because the registry file lies in the
    // folder deleted next.
    platform::RegCloseThreadConnection();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// A file that can't be opened reads as an empty string, so callers can't tell it from an empty
// file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `ready` every 10 ms for at most `limit`.
template <typename Ready>
bool WaitFor(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero, and it gets a last look after the final sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A loopback port where every connection is refused: bound but never
// listening, and held for the object's life, so that nothing else on the
// machine can listen there meanwhile (as it could on a fixed port).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// rixmgmtd as a child process, its port and its log.
class MgmtServer {
 public:
  MgmtServer(const std::string& dir, const std::vector<std::string>& extra) {
    portFile_ = dir + "/port";
    log_ = dir + "/server.log";
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{RIXMGMTD_PATH, "--port-file", portFile_, "--log", log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    uint32_t error = 0;
    process_ = platform::Process::Spawn(argv, {}, &error);
    if (!process_) return;
    // Also ends when the child exits, so a server that fails at startup doesn't cost the full
    // waiting time. Without a port file the text is empty and Port() stays 0.
    WaitFor([&] { return std::filesystem::exists(portFile_) || process_->Wait(0) == 0; });
    port_ = std::atoi(ReadFile(portFile_).c_str());
  }
  ~MgmtServer() {
    // Waits for the end after Terminate, so the server no longer writes into its folder when the
    // test removes it.
    if (process_) {
      process_->Terminate(0);
      process_->Wait(platform::kInfinite);
    }
  }
  int Port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }
  // Lines of the log written for requests from this client's peer port, without the prefix.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      // "TIME PEER TEXT"
      const size_t first = line.find(' ');
      // For "T P a b" the spaces are at 1 and 3, and "a b" is kept. A line with fewer than two
      // spaces is left out.
      const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      if (second != std::string::npos) lines.push_back(line.substr(second + 1));
    }
    return lines;
  }
  // Reads the log file afresh on each call, so it can serve as a WaitFor condition.
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  std::shared_ptr<platform::Process> process_;
  std::string portFile_;
  std::string log_;
  int port_ = 0;
};

}  // namespace rix::servertest
