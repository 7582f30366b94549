// An Xvfb server of its own for a window test, on a display number no other
// X server holds; ended by its process id.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rix/platform/process.h"

namespace rix_test {

// Starts Xvfb in the constructor, waits until it can be reached, and ends it in the destructor. A
// failed start does not throw, so users check ready() before they pass display() to a program.
// Copying is deleted because two objects would end the same server.
class XvfbServer {
 public:
  XvfbServer() {
    namespace fs = std::filesystem;
    // The process id spreads parallel tests over displays 200 to 899, e.g. 12345 gives 200 + 445 =
    // 645; numbers with a lock file are then skipped.
    int number = 200 + getpid() % 700;
    while (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
    display_ = ":" + std::to_string(number);
    rix::platform::SpawnOptions options;
    options.stdinFromNull = true;
    uint32_t error = 0;
    process_ =
        rix::platform::Process::Spawn(std::vector<std::string>{"Xvfb", display_, "-screen", "0",
                                                               "1024x768x24", "-nolisten", "tcp"},
                                      options, &error);
    const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
    // Polls for at most 30 seconds (600 times 50 ms) until the socket appears, and not at all when
    // the spawn failed.
    for (int i = 0; process_ && i < 600 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = process_ && fs::exists(socket);
  }
  ~XvfbServer() {
    if (process_) {
      process_->Terminate(1);
      process_->Wait(30000);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::shared_ptr<rix::platform::Process> process_;
  bool ready_ = false;
};

}  // namespace rix_test
