// What the listener does goes to standard error (the service manager's
// journal) and, as trace lines, to the log server.
//
// Thread contract: any thread; each call writes whole lines.
#pragma once

#include <string>

namespace kvlisten {

enum class LogLevel { kFailure = 2, kError = 4, kWarning = 5, kInfo = 8 };

void Log(LogLevel level, const std::string& text);

}  // namespace kvlisten
