#include "kvlisten_log.h"

#include <cstdio>
#include <mutex>

#include "rix/common/trace.h"

namespace kvlisten {

void Log(LogLevel level, const std::string& text) {
  static std::mutex lock;
  {
    std::lock_guard guard(lock);
    std::fprintf(stderr, "kvlisten: %s\n", text.c_str());
    std::fflush(stderr);
  }
  rix::TraceMsgA(static_cast<int>(level), "[KvListen] %s", text.c_str());
}

}  // namespace kvlisten
