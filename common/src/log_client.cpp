#include <atomic>
#include <string>

#include "rix/common/logcl_Command.h"
#include "rix/common/pipe_Server.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"

namespace rix {
namespace {

constexpr const wchar_t* kTraceFile = L"logcl_Command";

// Set once "no log server" has been reported; a race can at most repeat it.
std::atomic<bool> g_missingServerReported{false};

}  // namespace

bool LogServerWrite(int32_t time, uint32_t processId, uint32_t threadId, int32_t level,
                    const wchar_t* sourceFile, int32_t line, const wchar_t* message) {
  const std::wstring command =
      BuildLogWriteCommand(time, processId, threadId, level, sourceFile, line, message);
  // The pipe carries UTF-16 whatever the size of wchar_t here, and the length sent counts bytes: a
  // command of 10 basic characters makes 22 bytes with its terminator.
  std::string bytes = ToUtf16Le(command);
  bytes.append(2, '\0');  // the terminating NUL travels with the text

  CPipeClient client;
  if (!client.Open(FromUtf8(kLogServerPipeName))) {
    const uint32_t error = client.LastError();
    if (error == platform::kErrFileNotFound) {
      // The flag is never cleared, so a server that disappears again later is not reported.
      // Relaxed order is enough because the flag guards no other data.
      if (!g_missingServerReported.load(std::memory_order_relaxed)) {
        g_missingServerReported.store(true, std::memory_order_relaxed);
        TraceLibW(kTraceWarning, kTraceFile, __LINE__,
                  L"Need to Start LogServer for turn on debug log.");
      }
    } else {
      TraceLibW(kTraceWarning, kTraceFile, __LINE__, L"Initial pipe client failed! err=%d",
                static_cast<int>(error));
    }
    client.Close();
    return false;
  }
  uint32_t length = static_cast<uint32_t>(bytes.size());
  const bool written = client.Write(bytes.data(), &length);
  if (!written) {
    TraceLibW(kTraceWarning, kTraceFile, __LINE__, L"pipe send failed!. err=%d",
              static_cast<int>(client.LastError()));
  }
  client.Close();
  return written;
}

bool LogServerWriteA(int32_t time, uint32_t processId, uint32_t threadId, int32_t level,
                     const char* sourceFile, int32_t line, const char* message) {
  // Null texts become empty fields, as they do in the wide form. The locals keep the converted
  // texts alive while the call uses their pointers.
  const std::wstring file = FromUtf8(sourceFile != nullptr ? sourceFile : "");
  const std::wstring text = FromUtf8(message != nullptr ? message : "");
  return LogServerWrite(time, processId, threadId, level, file.c_str(), line, text.c_str());
}

}  // namespace rix
