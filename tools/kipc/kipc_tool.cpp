// kipc: talk KIPC from a shell.
//
//   kipc send --id N --cmd C [--query] [--text T | --hex HEX | --file F] [--timeout MS]
//   kipc listen --id N [--count K] [--reply-text T]
//
// Exit status: 0 success, 1 failure, 2 bad usage.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kipc_tool_format.h"
#include "rix/build_info.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/platform/error.h"
#include "rix/platform/signals.h"
#include "rix/platform/sync.h"

namespace rix::kipc::tool {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long a request may take to be delivered when no --timeout is given.
constexpr uint32_t kDefaultDeliveryMs = 30000;

const char kUsage[] =
    "Usage:\n"
    "  kipc send --id N --cmd C [--query] [--text T | --hex HEX | --file F] [--timeout MS]\n"
    "  kipc listen --id N [--count K] [--reply-text T]\n"
    "  kipc --help\n"
    "\n"
    "Talks to the local KIPC endpoints of the suite.\n"
    "\n"
    "send     sends one command to endpoint N (1-10). Without --query it is a one-way\n"
    "         request and kipc waits until it was delivered; with --query it waits for\n"
    "         the answer and prints it: status, command id, size and data.\n"
    "         --cmd      command id, decimal or 0x-hexadecimal\n"
    "         --text T   data: T as UTF-16LE text (no terminator)\n"
    "         --hex HEX  data: bytes given as hexadecimal digits\n"
    "         --file F   data: the bytes of file F\n"
    "         --timeout  give up after MS milliseconds (a query otherwise waits for\n"
    "                    the time-out of the library, TimeOutOfIPC)\n"
    "listen   receives on endpoint N and prints every message (type, command id, size,\n"
    "         data); answers queries with --reply-text (else an empty answer). Ends after\n"
    "         K messages (--count) or on SIGINT/SIGTERM/SIGHUP.\n"
    "\n"
    "Data is printed as text=\"...\" when it reads as UTF-16LE text, else as hex=....\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

int Usage(const std::string& error) {
  std::fprintf(stderr, "kipc: %s\nTry 'kipc --help'.\n", error.c_str());
  return kExitUsage;
}

struct Options {
  std::string command;
  std::optional<uint32_t> id;
  std::optional<uint32_t> cmd;
  bool query = false;
  std::optional<std::vector<uint8_t>> data;
  std::optional<uint32_t> timeoutMs;
  std::optional<uint32_t> count;
  std::optional<std::string> replyText;
};

// Parses the arguments; an error text on failure.
std::string Parse(int argc, char** argv, Options* options) {
  options->command = argv[1];
  const bool send = options->command == "send";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) -> bool {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--id" || arg == "--cmd" || arg == "--timeout" || arg == "--count") {
      if (!value(&v)) return "option " + arg + " needs a value";
      const auto number = ParseNumber(v);
      if (!number) return "option " + arg + ": '" + v + "' is not a number";
      if (arg == "--id") {
        options->id = number;
      } else if (arg == "--cmd" && send) {
        options->cmd = number;
      } else if (arg == "--timeout" && send) {
        options->timeoutMs = number;
      } else if (arg == "--count" && !send) {
        options->count = number;
      } else {
        return "option " + arg + " does not belong to '" + options->command + "'";
      }
    } else if (arg == "--query" && send) {
      options->query = true;
    } else if ((arg == "--text" || arg == "--hex" || arg == "--file") && send) {
      if (options->data) return "give only one of --text, --hex and --file";
      if (!value(&v)) return "option " + arg + " needs a value";
      if (arg == "--text") {
        options->data = TextToUtf16Le(v);
      } else if (arg == "--hex") {
        options->data = ParseHex(v);
        if (!options->data) return "option --hex: '" + v + "' is not hexadecimal bytes";
      } else {
        std::ifstream in(v, std::ios::binary);
        if (!in) return "cannot read file '" + v + "'";
        options->data = std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
      }
    } else if (arg == "--reply-text" && !send) {
      if (!value(&v)) return "option --reply-text needs a value";
      options->replyText = v;
    } else {
      return "unknown option '" + arg + "' for '" + options->command + "'";
    }
  }
  if (!options->id) return "--id is required";
  if (*options->id == 0 || *options->id > kMaxEndpointId) {
    return "--id must be an endpoint id from 1 to " + std::to_string(kMaxEndpointId);
  }
  if (send && !options->cmd) return "--cmd is required";
  return "";
}

std::vector<uint8_t> DataOf(const KIPC_COMMAND& record) {
  const auto* data = static_cast<const uint8_t*>(record.IpcInfo.Request.Data.lpData);
  if (data == nullptr) return {};
  return {data, data + record.IpcInfo.Request.Data.dwSize};
}

// ------------------------------------------------------------------ send

int Send(const Options& options) {
  KIPC_HANDLE handle = KIPC_Init(nullptr, 0, "kipc send");
  if (handle == nullptr) {
    std::fprintf(stderr, "kipc: cannot open a KIPC endpoint (see the trace log)\n");
    return kExitFailure;
  }
  const std::vector<uint8_t> data = options.data.value_or(std::vector<uint8_t>{});
  KIPC_COMMAND record{};
  uint32_t rc = KIPC_CreateCommand(&record, options.query ? KIPC_QUERY : KIPC_REQUEST, *options.cmd,
                                   static_cast<uint32_t>(data.size()), handle);
  if (rc == 0 && !data.empty()) rc = KIPC_CmdDataCopy(&record, data.data(), handle);
  if (rc != 0) {
    std::fprintf(stderr, "kipc: cannot build the command: %s\n", DescribeStatus(rc).c_str());
    KIPC_DeInit(&handle);
    return kExitFailure;
  }
  const KIPC_COMMAND sent = record;  // holds our data buffer

  // The library bounds a query by TimeOutOfIPC; --timeout bounds it here too.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::thread worker([&] {
    const uint32_t result = KIPC_SendData(&record, *options.id, handle);
    std::lock_guard guard(lock);
    rc = result;
    finished = true;
    done.notify_all();
  });
  {
    std::unique_lock guard(lock);
    if (options.timeoutMs) {
      if (!done.wait_for(guard, std::chrono::milliseconds(*options.timeoutMs),
                         [&] { return finished; })) {
        std::fprintf(stderr, "kipc: no answer from id %u within %u ms\n", *options.id,
                     *options.timeoutMs);
        std::fflush(nullptr);
        _exit(kExitFailure);  // the send cannot be cancelled
      }
    } else {
      done.wait(guard, [&] { return finished; });
    }
  }
  worker.join();

  int status = 0;
  if (options.query) {
    if (rc != 0) {
      std::fprintf(stderr, "kipc: query to id %u failed: %s\n", *options.id,
                   DescribeStatus(rc).c_str());
      if (record.dwCmdType == KIPC_RESULT && record.dwStatus != 0) {
        std::fprintf(stderr, "kipc: the query ended with status %s\n",
                     DescribeStatus(record.dwStatus).c_str());
      }
      status = kExitFailure;
    } else {
      const std::vector<uint8_t> answer = DataOf(record);
      std::printf("status=0x%08X command=0x%08X size=%u%s\n", record.dwStatus,
                  record.IpcInfo.Request.dwID, record.IpcInfo.Request.Data.dwSize,
                  DescribeData(answer).c_str());
      KIPC_FreeCommand(&record, handle);
    }
  } else if (rc != 0) {
    std::fprintf(stderr, "kipc: request to id %u failed: %s\n", *options.id,
                 DescribeStatus(rc).c_str());
    status = kExitFailure;
  } else {
    const uint32_t timeout = options.timeoutMs.value_or(kDefaultDeliveryMs);
    const uint32_t delivered = static_cast<CKIPCObj*>(handle)->FlushRequests(timeout);
    if (delivered != 0) {
      std::fprintf(stderr, "kipc: request to id %u was not delivered: %s\n", *options.id,
                   DescribeStatus(delivered).c_str());
      status = kExitFailure;
    } else {
      std::printf("delivered request command=0x%08X size=%u to id %u\n", *options.cmd,
                  static_cast<uint32_t>(data.size()), *options.id);
    }
  }
  KIPC_COMMAND own = sent;
  KIPC_FreeCommand(&own, handle);
  KIPC_DeInit(&handle);
  std::fflush(stdout);
  return status;
}

// ---------------------------------------------------------------- listen

struct ListenState {
  KIPC_HANDLE handle = nullptr;
  std::vector<uint8_t> reply;
  uint32_t count = 0;  // 0: no limit
  uint32_t seen = 0;
  std::mutex lock;
  std::shared_ptr<rix::platform::Event> countReached;  // set once `count` messages came
};
ListenState g_listen;

int ListenCallback(KIPC_COMMAND* record, uint32_t) {
  const std::vector<uint8_t> data = DataOf(*record);
  std::printf("%s command=0x%08X size=%u%s\n", TypeName(record->dwCmdType),
              record->IpcInfo.Request.dwID, record->IpcInfo.Request.Data.dwSize,
              DescribeData(data).c_str());
  std::fflush(stdout);
  if (record->dwCmdType == KIPC_QUERY) {
    const uint32_t size = static_cast<uint32_t>(g_listen.reply.size());
    if (KIPC_ReplyCommand(record, size, g_listen.handle) == 0 && size != 0) {
      KIPC_CmdDataCopy(record, g_listen.reply.data(), g_listen.handle);
    }
  }
  std::lock_guard guard(g_listen.lock);
  if (g_listen.count != 0 && ++g_listen.seen == g_listen.count) g_listen.countReached->Set();
  return 0;
}

int Listen(const Options& options) {
  // Every thread inherits the blocked set; the main thread waits for a
  // termination signal or the last message counted.
  uint32_t error = 0;
  std::shared_ptr<rix::platform::TerminationSignals> signals =
      rix::platform::TerminationSignals::Create(&error);
  g_listen.countReached = rix::platform::Event::CreateLocal(true, false);
  if (signals == nullptr || g_listen.countReached == nullptr) {
    std::fprintf(
        stderr, "kipc: cannot wait for signals: %s\n",
        rix::platform::ErrorMessage(signals == nullptr ? error : rix::platform::GetLastError())
            .c_str());
    return kExitFailure;
  }
  signals->KeepBlockedToTheEnd();

  if (options.replyText) g_listen.reply = TextToUtf16Le(*options.replyText);
  g_listen.count = options.count.value_or(0);
  g_listen.handle = KIPC_Init(&ListenCallback, 0, "kipc listen");
  if (g_listen.handle == nullptr) {
    std::fprintf(stderr, "kipc: cannot open a KIPC endpoint (see the trace log)\n");
    return kExitFailure;
  }
  const uint32_t rc = KIPC_ReceiveStart(*options.id, g_listen.handle);
  if (rc != 0) {
    if (rc == KIPC_RC_ALREADY_EXISTS) {
      std::fprintf(stderr, "kipc: id %u is served by another endpoint already\n", *options.id);
    } else {
      std::fprintf(stderr, "kipc: cannot receive on id %u: %s\n", *options.id,
                   DescribeStatus(rc).c_str());
    }
    KIPC_DeInit(&g_listen.handle);
    return kExitFailure;
  }
  std::printf("listening on id %u\n", *options.id);
  std::fflush(stdout);
  rix::platform::Waitable* ends[] = {signals.get(), g_listen.countReached.get()};
  const uint32_t woke = rix::platform::WaitAny(ends, rix::platform::kInfinite);
  const uint32_t waitError = rix::platform::GetLastError();
  // Taken, or it would end the program once the signals are unblocked again.
  if (woke == rix::platform::kWaitObject0) signals->Take();
  KIPC_ReceiveStop(g_listen.handle);
  KIPC_DeInit(&g_listen.handle);
  if (woke == rix::platform::kWaitFailed) {
    std::fprintf(stderr, "kipc: cannot wait for signals: %s\n",
                 rix::platform::ErrorMessage(waitError).c_str());
    return kExitFailure;
  }
  return 0;
}

}  // namespace
}  // namespace rix::kipc::tool

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "kipc")) return 0;
  using namespace rix::kipc::tool;
  if (argc < 2) return Usage("a command is required (send or listen)");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command != "send" && command != "listen") return Usage("unknown command '" + command + "'");
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  const std::string error = Parse(argc, argv, &options);
  if (!error.empty()) return Usage(error);
  try {
    return command == "send" ? Send(options) : Listen(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kipc: %s\n", e.what());
    return kExitFailure;
  }
}
