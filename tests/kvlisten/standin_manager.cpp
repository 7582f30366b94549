// A stand-in for the manager, started by kvlisten in the tests: it opens the
// listener's two events, receives on endpoint 9 with the KIPC library and
// writes what happens, one line each, to $RIX_TEST_STANDIN_RECORD:
//   start pid=P / missing events / receiving / ready / listener found=0|1
//   command type=T id=0xI size=N text=... / terminate / exit / crash
// It ends on the terminate event (exit 0), ends with 3 when it receives the
// command "Cmd=StandInExit", and ignores the terminate event when
// $RIX_TEST_STANDIN_IGNORE_TERMINATE is set. The command "Cmd=StandInHold"
// holds its receiving (lines holding / released) until the named event
// "STANDIN_RELEASE" is set (60 s at most).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "rix/platform/text.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/clock.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"

namespace {

std::mutex g_lock;
std::shared_ptr<rix::platform::Event> g_exit;

void Record(const std::string& line) {
  std::lock_guard guard(g_lock);
  const char* path = std::getenv("RIX_TEST_STANDIN_RECORD");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

int Callback(KIPC_COMMAND* record, uint32_t) {
  const uint32_t size = record->IpcInfo.Request.Data.dwSize;
  const std::wstring text = rix::FromUtf16Le(record->IpcInfo.Request.Data.lpData, size);
  char head[96];
  std::snprintf(head, sizeof head, "command type=%u id=0x%04X size=%u text=", record->dwCmdType,
                record->IpcInfo.Request.dwID, size);
  Record(head + rix::ToUtf8(text));
  if (text == L"Cmd=StandInExit") g_exit->Set();
  if (text == L"Cmd=StandInHold") {
    Record("holding");
    uint32_t error = 0;
    auto release = rix::platform::Event::Create("STANDIN_RELEASE", true, false, &error);
    Record(release && release->Wait(60000) == rix::platform::kWaitObject0 ? "released"
                                                                           : "not released");
  }
  return 0;
}

}  // namespace

int main() {
  Record("start pid=" + std::to_string(rix::platform::CurrentProcessId()));
  uint32_t error = 0;
  auto ready = rix::platform::Event::Open("KVLISTEN_READY", &error);
  auto terminate = rix::platform::Event::Open("RIXAGENT_PROC_EVENT", &error);
  if (!ready || !terminate) {
    Record("missing events");
    return 255;
  }
  g_exit = rix::platform::Event::CreateLocal(true, false);
  KIPC_HANDLE handle = KIPC_Init(&Callback, 0, "standin manager");
  if (handle == nullptr || KIPC_ReceiveStart(KIPC_ID_RIXAGENT, handle) != 0) {
    Record("cannot receive");
    return 255;
  }
  Record("receiving");
  ready->Wait(rix::platform::kInfinite);
  Record("ready");
  Record(std::string("listener found=") +
         (rix::platform::FindProcessHoldingEvent("KvListen.exe", *ready) != 0 ? "1" : "0"));
  rix::platform::Waitable* objects[] = {terminate.get(), g_exit.get()};
  if (rix::platform::WaitAny(objects, rix::platform::kInfinite) != rix::platform::kWaitObject0) {
    Record("crash");
    std::fflush(nullptr);
    std::_Exit(3);
  }
  Record("terminate");
  if (std::getenv("RIX_TEST_STANDIN_IGNORE_TERMINATE") != nullptr) {
    rix::platform::Event::CreateLocal(true, false)->Wait(rix::platform::kInfinite);
  }
  KIPC_ReceiveStop(handle);
  KIPC_DeInit(&handle);
  Record("exit");
  return 0;
}
