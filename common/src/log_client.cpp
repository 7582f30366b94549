#include "rix/common/logcl_Command.h"
#include "rix/common/text.h"

namespace rix {

// The pipe transport is not wired yet: every line is reported as undelivered,
// which keeps the trace facility's gate mostly closed.
bool LogServerWrite(int32_t, uint32_t, uint32_t, int32_t, const wchar_t*, int32_t, const wchar_t*) {
  return false;
}

bool LogServerWriteA(int32_t time, uint32_t processId, uint32_t threadId, int32_t level,
                     const char* sourceFile, int32_t line, const char* message) {
  const std::wstring file = FromUtf8(sourceFile != nullptr ? sourceFile : "");
  const std::wstring text = FromUtf8(message != nullptr ? message : "");
  return LogServerWrite(time, processId, threadId, level, file.c_str(), line, text.c_str());
}

}  // namespace rix
