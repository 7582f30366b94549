// KIPC between real processes: each test re-runs this binary as peers in
// child roles, in its own runtime root, registry and configuration folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "kipc_test_support.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/pipe_Server.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rix/kipc/kipc_settings.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/kipc/listen_table.h"
#include "rix/kipc/reply_pipe_ids.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/registry.h"
#include "rix/platform/sync.h"

namespace rix::kipc {
namespace {

using testing::Child;
using testing::ChildRoles;
using testing::TempRoot;
using testing::TraceCapture;
using testing::WaitUntil;

// Runs KIPC endpoints against each other over real pipes, either in child processes or as several
// handles within this one. A child enters through the roles registered in kRoles: "serve" receives
// and logs messages to a file, "raw-send" writes arbitrary bytes. The parent waits for the named
// ready event before sending, then checks return codes, the child's exit code and its file.
// KipcEndpointTest adds a receiver in this process whose callback counts into g_received. Other
// tests replace one side with a bare pipe server or write the listener table directly.
constexpr uint32_t kLongMs = 30000;

// Writes two lowercase digits per byte, high half first, so 0x1A becomes "1a". Binary messages
// with zero bytes can then travel as a command-line argument, and mismatches print readably.
std::string Hex(const uint8_t* data, size_t size) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Reverses Hex by reading two digits at a time, "1a" giving 26. The bound i + 1 < size leaves out
// a lone last digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a child that never wrote its output
// fails the comparison instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ------------------------------------------------------------ child roles

// What a serving child does with its messages.
struct ServeState {
  // Guards seen, which the callback raises on the endpoint's thread while the role waits on cv.
  // The mode, file and handle are set before receiving starts and are then only read.
  std::mutex lock;
  std::condition_variable cv;
  int seen = 0;
  std::string mode;
  std::string outFile;
  KIPC_HANDLE handle = nullptr;
};
ServeState g_serve;

// Logs the message, answers it if it is a query, and only then counts it. The count comes last
// because the role may stop and exit as soon as it reaches its target, and by then the file must
// be written and the reply placed in the record.
int ServeCallback(KIPC_COMMAND* record, uint32_t) {
  const auto* data = static_cast<const uint8_t*>(record->IpcInfo.Request.Data.lpData);
  const uint32_t size = record->IpcInfo.Request.Data.dwSize;
  std::string text(data != nullptr ? reinterpret_cast<const char*>(data) : "", size);
  {
    std::ofstream out(g_serve.outFile, std::ios::app);
    // std::hex stays in force on the stream, so the type prints in decimal and the id in hex: a
    // request with id 0x1A01 gives "type=1 id=1a01". The stream is new for each message, so the
    // next type is decimal again.
    out << "type=" << record->dwCmdType << " id=" << std::hex << record->IpcInfo.Request.dwID
        << " data=" << text << "\n";
  }
  if (record->dwCmdType == KIPC_QUERY) {
    if (g_serve.mode == "stall") {
      // Nobody sets this event, so the callback sits here for the full 30000 ms unless the parent
      // kills the process first.
      auto never = platform::Event::CreateLocal(true, false);
      never->Wait(kLongMs);
    }
    // The text was copied out of the record above, so it survives KIPC_ReplyCommand giving the
    // record a new buffer. That call must precede KIPC_CmdDataCopy, which needs the buffer to be
    // there. "status?" becomes "B:status?", 9 bytes.
    const std::string answer = "B:" + text;
    KIPC_ReplyCommand(record, static_cast<uint32_t>(answer.size()), g_serve.handle);
    KIPC_CmdDataCopy(record, answer.data(), g_serve.handle);
  }
  std::lock_guard guard(g_serve.lock);
  ++g_serve.seen;
  g_serve.cv.notify_all();
  return 0;
}

// Sets the parent's named "ready" event.
bool SignalReady(const std::string& name) {
  // Opens the event by name and does not create it, so it fails unless the parent's fixture has
  // made it already.
  uint32_t error = 0;
  auto ready = platform::Event::Open(name, &error);
  return ready && ready->Set();
}

const bool kRoles = [] {
  // serve ID COUNT MODE READY OUT: receives COUNT messages (0: until killed)
  ChildRoles()["serve"] = [](const std::vector<std::string>& args) {
    const uint32_t id = std::stoul(args[0]);
    const int count = std::stoi(args[1]);
    g_serve.mode = args[2];
    g_serve.outFile = args[4];
    g_serve.handle = KIPC_Init(&ServeCallback, 0, "child");
    if (g_serve.handle == nullptr) return 2;
    const uint32_t rc = KIPC_ReceiveStart(id, g_serve.handle);
    if (rc != 0) return rc == KIPC_RC_ALREADY_EXISTS ? 3 : 4;
    if (!SignalReady(args[3])) return 5;
    std::unique_lock guard(g_serve.lock);
    if (count == 0) {
      g_serve.cv.wait(guard, [] { return false; });
    }
    if (!g_serve.cv.wait_for(guard, std::chrono::milliseconds(kLongMs),
                             [&] { return g_serve.seen >= count; })) {
      return 6;
    }
    guard.unlock();
    if (KIPC_ReceiveStop(g_serve.handle) != 0) return 7;
    KIPC_DeInit(&g_serve.handle);
    return 0;
  };
  ChildRoles()["noop"] = [](const std::vector<std::string>&) { return 0; };
  // raw-send PIPE HEX: one connection carrying the given bytes
  ChildRoles()["raw-send"] = [](const std::vector<std::string>& args) {
    const std::vector<uint8_t> bytes = FromHex(args[1]);
    CPipeClient client;
    if (!client.Open(FromUtf8(args[0]))) return 2;
    uint32_t length = static_cast<uint32_t>(bytes.size());
    const bool ok = client.Write(bytes.data(), &length);
    client.Close();
    return ok ? 0 : 3;
  };
  // query-then-unload LIBRARY ID: one query to ID through the library
  // libkipc.so (loaded here, on a thread that ends before the library is
  // closed), then the library closed, then a wait until the query's time-out
  // watch (TimeOutOfIPC) has passed plus one second. 0 when all that went well.
  ChildRoles()["query-then-unload"] = [](const std::vector<std::string>& args) {
    void* library = dlopen(args[0].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 10;
    auto init = reinterpret_cast<decltype(&KIPC_Init)>(dlsym(library, "KIPC_Init"));
    auto deinit = reinterpret_cast<decltype(&KIPC_DeInit)>(dlsym(library, "KIPC_DeInit"));
    auto create =
        reinterpret_cast<decltype(&KIPC_CreateCommand)>(dlsym(library, "KIPC_CreateCommand"));
    auto send = reinterpret_cast<decltype(&KIPC_SendData)>(dlsym(library, "KIPC_SendData"));
    auto release =
        reinterpret_cast<decltype(&KIPC_FreeCommand)>(dlsym(library, "KIPC_FreeCommand"));
    if (!init || !deinit || !create || !send || !release) return 11;
    const uint32_t id = std::stoul(args[1]);
    int result = 12;
    std::thread([&] {
      KIPC_HANDLE handle = init(nullptr, 0, "unloaded");
      if (handle == nullptr) return;
      KIPC_COMMAND record{};
      if (create(&record, KIPC_QUERY, 0x42, 0, handle) == 0) {
        KIPC_COMMAND sent = record;
        if (send(&record, id, handle) == 0 && record.IpcInfo.Request.Data.dwSize == 2) result = 0;
        release(&record, handle);
        release(&sent, handle);
      }
      deinit(&handle);
    }).join();
    if (result != 0) return result;
    uint32_t watchMs = 0;
    if (!GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValTimeOutOfIPC, &watchMs, 0))
      return 13;
    const auto watchEnded = std::chrono::steady_clock::now() + std::chrono::milliseconds(watchMs);
    if (dlclose(library) != 0) return 14;
    std::this_thread::sleep_until(watchEnded + std::chrono::seconds(1));
    return 0;
  };
  return true;
}();

// ------------------------------------------------------------ fixture

class KipcIpcTest : public ::testing::Test {
 protected:
  // The event has to exist before any child starts, because the children open it by name.
  void SetUp() override {
    uint32_t error = 0;
    ready_ = platform::Event::Create("kipc-test-ready", false, false, &error);
    ASSERT_NE(ready_, nullptr);
  }
  // Stops the endpoints while the runtime root and the trace capture are still alive. Handles that
  // a test never created are null, which KIPC_DeInit accepts.
  void TearDown() override {
    for (KIPC_HANDLE* h : {&sender_, &receiver_}) KIPC_DeInit(h);
  }

  // A child serving `id`; waits until it receives.
  std::unique_ptr<Child> StartServer(uint32_t id, int count, const std::string& mode,
                                     const std::string& out) {
    auto child = std::make_unique<Child>(Child::Role(
        "serve", {std::to_string(id), std::to_string(count), mode, "kipc-test-ready", out}));
    // A child that fails before signalling makes this wait run out after 30 seconds. The failure
    // is not fatal and the child is still returned, so its exit code can be examined.
    EXPECT_EQ(ready_->Wait(kLongMs), platform::kWaitObject0) << "child serving " << id;
    return child;
  }

  // Creates the sending endpoint on first use. Tests call this once and use sender_ directly
  // afterwards, so the first use in a test has to go through here.
  KIPC_HANDLE Sender() {
    if (sender_ == nullptr) sender_ = KIPC_Init(nullptr, 0, "parent");
    EXPECT_NE(sender_, nullptr);
    return sender_;
  }

  // ASSERT_EQ returns only from this helper, so a failed write is recorded as a failure but the
  // calling test runs on.
  static void SetRegistryDword(const wchar_t* name, uint32_t value) {
    ASSERT_EQ(
        PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &value, platform::REG_DWORD),
        1);
  }

  std::string Out(const std::string& name) const { return root_.dir() + "/" + name; }

  // Sets the account's reply pipe id counter to `next` (the id the next
  // query takes); it stays while the object returned lives.
  static std::shared_ptr<platform::SharedMemory> HoldReplyPipeIdsAt(uint32_t next) {
    uint32_t error = 0;
    auto counter = platform::SharedMemory::Create(kReplyPipeIdCounterName, sizeof next, &error);
    EXPECT_NE(counter, nullptr);
    if (counter) std::memcpy(counter->Data(), &next, sizeof next);
    return counter;
  }

  std::set<std::string> PipeFiles() const {
    std::set<std::string> files;
    std::error_code ec;
    // With the error_code form, a pipe folder that cannot be opened gives an empty set instead of
    // an exception, so before and after can still be compared.
    for (const auto& entry :
         std::filesystem::directory_iterator(platform::RuntimeDir() + "/pipe", ec)) {
      files.insert(entry.path().filename().string());
    }
    return files;
  }

  // The listener table as this process sees it (through its own endpoint).
  size_t Entries(uint32_t id) {
    // Called for its effect alone: reading the table needs an endpoint in this process.
    Sender();
    ListenMap map;
    EXPECT_EQ(ListenerTable::Instance().Copy(&map), 0u);
    // One id may have several receivers, each with its own thread id, so this is a number of
    // receivers and not just 0 or 1.
    return map.count(id);
  }

  // Trace lines of this process; outlives the endpoints, whose threads trace.
  TraceCapture& Trace() {
    if (!trace_) trace_ = std::make_unique<TraceCapture>();
    return *trace_;
  }

  TempRoot root_;
  std::unique_ptr<TraceCapture> trace_;
  std::shared_ptr<platform::Event> ready_;
  KIPC_HANDLE sender_ = nullptr;
  KIPC_HANDLE receiver_ = nullptr;
};

// A request: data is a text of the given bytes.
KIPC_COMMAND MakeCommand(KIPC_HANDLE handle, uint32_t type, uint32_t id, const std::string& data) {
  KIPC_COMMAND record{};
  EXPECT_EQ(KIPC_CreateCommand(&record, type, id, static_cast<uint32_t>(data.size()), handle), 0u);
  if (!data.empty()) {
    EXPECT_EQ(KIPC_CmdDataCopy(&record, data.data(), handle), 0u);
  }
  return record;
}

TEST_F(KipcIpcTest, RequestReachesTheCallbackOfAnotherProcess) {
  auto child = StartServer(KIPC_ID_RIXAGENT, 1, "echo", Out("b.txt"));
  KIPC_COMMAND record = MakeCommand(Sender(), KIPC_REQUEST, 0x1A01, "Cmd=DoInstall");
  // Remembers the buffer address to show that sending a request neither frees nor replaces the
  // caller's buffer.
  KIPC_COMMAND copy = record;
  EXPECT_EQ(KIPC_SendData(&record, KIPC_ID_RIXAGENT, sender_), 0u);
  EXPECT_EQ(record.dwCmdType, KIPC_RESULT);
  EXPECT_EQ(record.dwStatus, 0u);
  EXPECT_EQ(record.dwReplyPipeID, 0u);
  EXPECT_NE(record.dwSendTick, 0u);
  EXPECT_EQ(record.IpcInfo.Request.Data.lpData, copy.IpcInfo.Request.Data.lpData);  // still ours
  // The child exits only after its callback has written the line, so its file is complete once
  // Wait returns.
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(ReadFile(Out("b.txt")), "type=1 id=1a01 data=Cmd=DoInstall\n");
  KIPC_FreeCommand(&record, sender_);
}

TEST_F(KipcIpcTest, QueryComesBackWithTheReceiversAnswer) {
  auto child = StartServer(KIPC_ID_RIXSDK, 1, "echo", Out("b.txt"));
  KIPC_COMMAND record = MakeCommand(Sender(), KIPC_QUERY, 0x1B05, "status?");
  // A query's answer overwrites lpData in the record, so the copy is the only way left to reach
  // the question's buffer. Both buffers belong to the caller and both are freed below.
  KIPC_COMMAND copy = record;
  ASSERT_EQ(KIPC_SendData(&record, KIPC_ID_RIXSDK, sender_), 0u);
  EXPECT_EQ(record.dwCmdType, KIPC_RESULT);
  EXPECT_EQ(record.dwStatus, 0u);
  EXPECT_EQ(record.IpcInfo.Request.dwID, 0x1B05u);
  ASSERT_EQ(record.IpcInfo.Request.Data.dwSize, 9u);
  EXPECT_EQ(std::string(static_cast<const char*>(record.IpcInfo.Request.Data.lpData), 9),
            "B:status?");
  EXPECT_NE(record.IpcInfo.Request.Data.lpData, copy.IpcInfo.Request.Data.lpData);
  KIPC_FreeCommand(&record, sender_);
  KIPC_FreeCommand(&copy, sender_);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(ReadFile(Out("b.txt")), "type=3 id=1b05 data=status?\n");
}

TEST_F(KipcIpcTest, QueryToAnIdNobodyServesCreatesNoReplyPipe) {
  KIPC_COMMAND record = MakeCommand(Sender(), KIPC_QUERY, 1, "x");
  // Taken after Sender() has run, so files the endpoint itself creates appear in both sets and
  // only a reply pipe could make them differ.
  const auto before = PipeFiles();
  EXPECT_EQ(KIPC_SendData(&record, KIPC_ID_SNT_AS, sender_), KIPC_RC_NO_CONNECTION);
  EXPECT_EQ(PipeFiles(), before);
  KIPC_FreeCommand(&record, sender_);
}

TEST_F(KipcIpcTest, AQueryWhoseReplyPipeCannotBeCreatedIsNotSent) {
  auto child = StartServer(KIPC_ID_SNT_AS, 1, "echo", Out("b.txt"));
  // Every name the query may try is unusable (a directory where its socket
  // file would go).
  const auto counter = HoldReplyPipeIdsAt(0x5000);
  for (uint32_t k = 0; k < kReplyPipeAttempts; ++k) {
    const std::string sock =
        platform::RuntimeDir() + "/pipe/" + ReplyPipeName(0x5000 + k) + ".sock";
    ASSERT_EQ(mkdir(sock.c_str(), 0700), 0) << sock;
  }
  Sender();
  KIPC_COMMAND query = MakeCommand(sender_, KIPC_QUERY, 0x66, "lost?");
  KIPC_COMMAND copy = query;
  EXPECT_EQ(KIPC_SendData(&query, KIPC_ID_SNT_AS, sender_), platform::kErrPipeBusy);
  EXPECT_EQ(query.dwCmdType, KIPC_RESULT);
  EXPECT_EQ(query.dwStatus, KIPC_RC_QUERY_SEND);
  EXPECT_EQ(query.IpcInfo.Request.Data.lpData, nullptr);
  KIPC_FreeCommand(&copy, sender_);

  // The receiver's first message is the request sent afterwards.
  KIPC_COMMAND request = MakeCommand(sender_, KIPC_REQUEST, 0x67, "after");
  EXPECT_EQ(KIPC_SendData(&request, KIPC_ID_SNT_AS, sender_), 0u);
  KIPC_FreeCommand(&request, sender_);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(ReadFile(Out("b.txt")), "type=1 id=67 data=after\n");
}

// A reply pipe name that something else serves is passed over for the next
// id at once; ids wrap past 0xffffffff to 1, never to a request's 0.
TEST_F(KipcIpcTest, AReplyPipeNameInUseIsPassedOverForTheNextId) {
  TraceCapture& trace = Trace();
  auto child = StartServer(KIPC_ID_SNT_AS, 1, "echo", Out("b.txt"));
  const auto counter = HoldReplyPipeIdsAt(0xffffffff);
  auto stop = platform::Event::CreateLocal(true, false);
  CPipeServer holder;
  ASSERT_TRUE(holder.Initial(FromUtf8(ReplyPipeName(0xffffffff)), stop));
  KIPC_COMMAND query = MakeCommand(Sender(), KIPC_QUERY, 0x68, "next?");
  KIPC_COMMAND copy = query;
  ASSERT_EQ(KIPC_SendData(&query, KIPC_ID_SNT_AS, sender_), 0u);
  EXPECT_EQ(query.dwReplyPipeID, 1u);  // the answer carries the query's id back
  ASSERT_EQ(query.IpcInfo.Request.Data.dwSize, 7u);
  EXPECT_EQ(std::string(static_cast<const char*>(query.IpcInfo.Request.Data.lpData), 7), "B:next?");
  KIPC_FreeCommand(&query, sender_);
  KIPC_FreeCommand(&copy, sender_);
  EXPECT_EQ(*static_cast<const uint32_t*>(counter->Data()), 2u);
  EXPECT_TRUE(trace.Has("[parent][Send] Reply pipe [ffffffff] is in use, taking the next id"));
  EXPECT_FALSE(trace.Has("[CPipeServer::Initial] Retry"));
  EXPECT_EQ(child->Wait(), 0);
}

TEST_F(KipcIpcTest, ReceiverThatNeverAnswersTimesOut) {
  // The sender gives up after 300 ms, long before the stalled callback's 30000 ms are over, so the
  // result can only be a timeout.
  SetRegistryDword(kValTimeOutOfIPC, 300);
  auto child = StartServer(KIPC_ID_SNT_DOG_NT, 0, "stall", Out("b.txt"));
  KIPC_COMMAND record = MakeCommand(Sender(), KIPC_QUERY, 0x42, "hello");
  KIPC_COMMAND copy = record;
  EXPECT_EQ(KIPC_SendData(&record, KIPC_ID_SNT_DOG_NT, sender_), KIPC_RC_TIMEOUT);
  EXPECT_EQ(record.dwCmdType, KIPC_RESULT);
  // The return value says what happened and dwStatus says where: the query was delivered and the
  // wait for its reply failed. The answer part of the record is left empty.
  EXPECT_EQ(record.dwStatus, KIPC_RC_QUERY_REPLY);
  EXPECT_EQ(record.IpcInfo.Request.dwID, 0x42u);
  EXPECT_EQ(record.IpcInfo.Request.Data.dwSize, 0u);
  EXPECT_EQ(record.IpcInfo.Request.Data.lpData, nullptr);
  KIPC_FreeCommand(&copy, sender_);
  EXPECT_EQ(child->Kill(), 128 + SIGKILL);
}

TEST_F(KipcIpcTest, ASecondReceiverOfASingleReceiverIdGets183) {
  receiver_ = KIPC_Init(nullptr, 0, "first");
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXAGENT, receiver_), 0u);
  // Started directly and not through StartServer, because this child is refused before it signals
  // and StartServer would wait the full 30 seconds for it.
  Child second(Child::Role("serve", {"9", "1", "echo", "kipc-test-ready", Out("b.txt")}));
  EXPECT_EQ(second.Wait(), 3);  // 183
  EXPECT_EQ(Entries(KIPC_ID_RIXAGENT), 1u);
  ListenMap map;
  ListenerTable::Instance().Copy(&map);
  // The entry's value is the id of the thread that called KIPC_ReceiveStart, which shows that the
  // surviving entry is the first receiver's.
  EXPECT_EQ(map.find(KIPC_ID_RIXAGENT)->second, platform::CurrentThreadId());
}

TEST_F(KipcIpcTest, RequestToIdThreeReachesEveryRegisteredThread) {
  auto first = StartServer(KIPC_ID_DAREZ, 1, "echo", Out("b1.txt"));
  auto second = StartServer(KIPC_ID_DAREZ, 1, "echo", Out("b2.txt"));
  EXPECT_EQ(Entries(KIPC_ID_DAREZ), 2u);
  // Several receivers: queries are refused.
  KIPC_COMMAND query = MakeCommand(Sender(), KIPC_QUERY, 7, "");
  // Refused before anything is delivered: each child serves a single message, and both files below
  // hold just the later request.
  EXPECT_EQ(KIPC_SendData(&query, KIPC_ID_DAREZ, sender_), KIPC_RC_NO_QUERY);

  KIPC_COMMAND record = MakeCommand(sender_, KIPC_REQUEST, 7, "to all");
  KIPC_COMMAND copy = record;
  // One send is delivered once per table entry, so each child reaches its count of 1 and exits by
  // itself.
  EXPECT_EQ(KIPC_SendData(&record, KIPC_ID_DAREZ, sender_), 0u);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(ReadFile(Out("b1.txt")), "type=1 id=7 data=to all\n");
  EXPECT_EQ(ReadFile(Out("b2.txt")), "type=1 id=7 data=to all\n");
  EXPECT_EQ(Entries(KIPC_ID_DAREZ), 0u);  // both stopped
  KIPC_FreeCommand(&copy, sender_);
}

TEST_F(KipcIpcTest, KilledReceiverLeavesAStaleEntryThatTheFirstSendDrops) {
  Sender();  // the table lives while a process holds it
  auto child = StartServer(KIPC_ID_KVLISTEN, 0, "echo", Out("b.txt"));
  // SIGKILL gives the child no chance to run KIPC_ReceiveStop, which is what would have removed
  // its entry.
  EXPECT_EQ(child->Kill(), 128 + SIGKILL);
  EXPECT_EQ(Entries(KIPC_ID_KVLISTEN), 1u);  // left behind

  // Only a dead receiver: no connection, and its entry goes.
  KIPC_COMMAND query = MakeCommand(Sender(), KIPC_QUERY, 0x31, "anyone?");
  KIPC_COMMAND copy = query;
  // A query connects during the call, so the dead receiver is noticed at once: the caller gets the
  // error and the entry is dropped.
  EXPECT_EQ(KIPC_SendData(&query, KIPC_ID_KVLISTEN, sender_), KIPC_RC_NO_CONNECTION);
  EXPECT_EQ(query.dwCmdType, KIPC_RESULT);
  EXPECT_EQ(query.dwStatus, KIPC_RC_QUERY_SEND);
  EXPECT_EQ(query.IpcInfo.Request.Data.lpData, nullptr);
  KIPC_FreeCommand(&copy, sender_);
  EXPECT_EQ(Entries(KIPC_ID_KVLISTEN), 0u);

  // With no entry left for the id, even a request is refused immediately and is not queued.
  KIPC_COMMAND request = MakeCommand(sender_, KIPC_REQUEST, 0x32, "hello");
  EXPECT_EQ(KIPC_SendData(&request, KIPC_ID_KVLISTEN, sender_), KIPC_RC_NO_CONNECTION);
  KIPC_FreeCommand(&request, sender_);

  // A request queued while the entry was still there fails the same way.
  auto second = StartServer(KIPC_ID_KVLISTEN, 0, "echo", Out("c.txt"));
  EXPECT_EQ(second->Kill(), 128 + SIGKILL);
  KIPC_COMMAND queued = MakeCommand(sender_, KIPC_REQUEST, 0x33, "hello");
  // Here the stale entry still exists, so the request is accepted into the queue and 0 says
  // nothing about delivery. The failure surfaces when FlushRequests waits for the queue to empty.
  EXPECT_EQ(KIPC_SendData(&queued, KIPC_ID_KVLISTEN, sender_), 0u);
  EXPECT_EQ(static_cast<CKIPCObj*>(sender_)->FlushRequests(kLongMs), KIPC_RC_NO_CONNECTION);
  KIPC_FreeCommand(&queued, sender_);

  receiver_ = KIPC_Init(nullptr, 0, "successor");
  EXPECT_EQ(KIPC_ReceiveStart(KIPC_ID_KVLISTEN, receiver_), 0u);
  EXPECT_EQ(Entries(KIPC_ID_KVLISTEN), 1u);
}

// ------------------------------------------------------------ one process

std::atomic<int> g_received{0};
// Guards g_lastData, which the receiving thread writes while the test thread reads it.
std::mutex g_lastLock;
std::string g_lastData;

// The second argument is the user value given to KIPC_Init, 1 in this fixture, so g_received goes
// up by one per message. The data is stored before the count is raised, so a test that has seen
// the count can read the matching data.
int CountingCallback(KIPC_COMMAND* record, uint32_t userValue) {
  {
    std::lock_guard guard(g_lastLock);
    g_lastData.assign(static_cast<const char*>(record->IpcInfo.Request.Data.lpData)
                          ? static_cast<const char*>(record->IpcInfo.Request.Data.lpData)
                          : "",
                      record->IpcInfo.Request.Data.dwSize);
  }
  g_received += static_cast<int>(userValue);
  return 0;
}

class KipcEndpointTest : public KipcIpcTest {
 protected:
  void SetUp() override {
    KipcIpcTest::SetUp();
    // These globals outlive a single test, so the counter is reset before the new receiver can
    // call back.
    g_received = 0;
    receiver_ = KIPC_Init(&CountingCallback, 1, "recv");
    ASSERT_NE(receiver_, nullptr);
  }
  // True means the request was accepted for sending, not that it has arrived, which is why the
  // tests poll g_received afterwards. The record is freed straight away, since the queued request
  // does not depend on the caller's buffer.
  bool SendRequest(uint32_t id, const std::string& data) {
    KIPC_COMMAND record = MakeCommand(Sender(), KIPC_REQUEST, 0x99, data);
    const uint32_t rc = KIPC_SendData(&record, id, sender_);
    KIPC_FreeCommand(&record, sender_);
    return rc == 0;
  }
  // Builds a whole message without an endpoint, so any type is possible, including a result, which
  // KIPC_SendData refuses. It returns hex so that the same text can be passed to the raw-send
  // role.
  static std::string RawMessage(uint32_t type, uint32_t id, const std::string& data) {
    KIPC_COMMAND record{};
    record.dwCmdType = type;
    record.IpcInfo.Request.dwID = id;
    record.IpcInfo.Request.Data.dwSize = static_cast<uint32_t>(data.size());
    const auto bytes = EncodeMessage(record, data.data());
    return Hex(bytes.data(), bytes.size());
  }
  // Connects to the pipe by name and writes the bytes as one message, going round both the
  // listener table and the checks of KIPC_SendData.
  static bool WriteRaw(const std::string& pipe, const std::vector<uint8_t>& bytes) {
    CPipeClient client;
    if (!client.Open(FromUtf8(pipe))) return false;
    uint32_t length = static_cast<uint32_t>(bytes.size());
    const bool ok = client.Write(bytes.data(), &length);
    client.Close();
    return ok;
  }
};

// A result that no query waits for (a stray or forged one, whatever its size
// claims) is dropped; the endpoint goes on receiving.
TEST_F(KipcEndpointTest, AStrayResultOnItsOwnPipeIsDroppedAndReceptionGoesOn) {
  TraceCapture& trace = Trace();
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_VAVEVU97, receiver_), 0u);
  const std::string pipe = ReceiverPipeName(KIPC_ID_VAVEVU97, 0);
  std::vector<uint8_t> lying = FromHex(RawMessage(KIPC_RESULT, 5, "end"));
  // Byte 40 is the low byte of the little-endian data size: the claim goes from 3 to 255 bytes
  // while only 3 follow the record.
  lying[40] = 0xff;  // declares more data than it carries
  const std::vector<uint8_t> strays[] = {FromHex(RawMessage(KIPC_RESULT, 5, "end")),
                                         FromHex(RawMessage(KIPC_RESULT, 6, "")), lying};
  for (const auto& stray : strays) ASSERT_TRUE(WriteRaw(pipe, stray));
  // Sent after the strays; its arrival shows that the accept loop survived them and that they were
  // not counted as messages.
  ASSERT_TRUE(SendRequest(KIPC_ID_VAVEVU97, "still"));
  EXPECT_TRUE(WaitUntil([] { return g_received == 1; }));
  size_t dropped = 0;
  for (const auto& line : trace.Lines()) {
    dropped += line.second.find("Dropped a result that no query waits for") != std::string::npos;
  }
  // Two and not three: the message with the false size is rejected by the length check, which has
  // its own trace line, before anyone asks whether a query is waiting.
  EXPECT_EQ(dropped, 2u);
  EXPECT_TRUE(trace.Has("shorter than its declared data size"));
  EXPECT_FALSE(trace.Has("[AcceptThreadFun] <--- RC[0x00000000]"));
}

TEST_F(KipcEndpointTest, AfterAFailedStartAtPipeCreationStopThenStartWorks) {
  const std::string pipe = ReceiverPipeName(KIPC_ID_GATE, 0);
  // Holding the pipe name makes KIPC_ReceiveStart fail at the step where it creates its own pipe.
  auto blocker = std::make_unique<CPipeServer>();
  ASSERT_TRUE(blocker->Initial(FromUtf8(pipe), platform::Event::CreateLocal(true, false)));

  const uint32_t rc = KIPC_ReceiveStart(KIPC_ID_GATE, receiver_);
  EXPECT_NE(rc, 0u);
  EXPECT_NE(rc, KIPC_RC_STARTED);
  // A start that fails at this step leaves the endpoint marked as started, so KIPC_ReceiveStop is
  // required before the next attempt. Its listener entry, however, is already gone.
  EXPECT_EQ(KIPC_ReceiveStart(KIPC_ID_GATE, receiver_), KIPC_RC_STARTED);
  EXPECT_EQ(Entries(KIPC_ID_GATE), 0u);
  blocker.reset();

  EXPECT_EQ(KIPC_ReceiveStop(receiver_), 0u);
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_GATE, receiver_), 0u);
  ASSERT_TRUE(SendRequest(KIPC_ID_GATE, "works"));
  EXPECT_TRUE(WaitUntil([] { return g_received == 1; }));
}

TEST_F(KipcEndpointTest, ShortOrTruncatedMessagesAreDroppedAndReceptionGoesOn) {
  TraceCapture& trace = Trace();
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_WARDEN, receiver_), 0u);
  const std::string pipe = ReceiverPipeName(KIPC_ID_WARDEN, 0);
  std::vector<uint8_t> truncated = FromHex(RawMessage(KIPC_REQUEST, 1, "0123456789"));
  // Keeps the 64-byte record and 4 of the 10 data bytes it declares. The 10-byte message sent
  // first is shorter than the record itself, so the two messages fail different length checks.
  truncated.resize(64 + 4);
  ASSERT_TRUE(WriteRaw(pipe, std::vector<uint8_t>(10, 1)));
  ASSERT_TRUE(WriteRaw(pipe, truncated));
  ASSERT_TRUE(WriteRaw(pipe, FromHex(RawMessage(KIPC_REQUEST, 1, "whole"))));
  ASSERT_TRUE(WaitUntil([] { return g_received == 1; }));
  {
    std::lock_guard guard(g_lastLock);
    EXPECT_EQ(g_lastData, "whole");
  }
  EXPECT_TRUE(trace.Has("shorter than a command record"));
  EXPECT_TRUE(trace.Has("shorter than its declared data size"));
}

TEST_F(KipcEndpointTest, MessagesOfPeersWithOtherUidsAreRefusedUnlessAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
  if (Child(Child::AsUser(65534, Child::Role("noop", {}))).Wait() != 0) {
    GTEST_SKIP() << "this test program cannot be run by uid 65534 from where it is";
  }
  TraceCapture& trace = Trace();
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXSDK, receiver_), 0u);
  const std::string pipe = ReceiverPipeName(KIPC_ID_RIXSDK, 0);
  Child stranger(Child::AsUser(65534, Child::Role("raw-send", {pipe, RawMessage(1, 2, "evil")})));
  // Refused unread at accept: its write may find the connection closed (3).
  const int strangerExit = stranger.Wait();
  ASSERT_TRUE(strangerExit == 0 || strangerExit == 3) << strangerExit;
  ASSERT_TRUE(trace.WaitFor("Refused a message from uid [65534]"));
  ASSERT_TRUE(SendRequest(KIPC_ID_RIXSDK, "mine"));
  ASSERT_TRUE(WaitUntil([] { return g_received == 1; }));
  {
    std::lock_guard guard(g_lastLock);
    EXPECT_EQ(g_lastData, "mine");  // the stranger's message never reached the callback
  }

  // The allow-list widens the default (own uid and root); read at start.
  ASSERT_TRUE(testing::SetAllowedUids("1000, 65534"));
  ASSERT_EQ(KIPC_ReceiveStop(receiver_), 0u);
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXSDK, receiver_), 0u);
  Child friendly(Child::AsUser(65534, Child::Role("raw-send", {pipe, RawMessage(1, 2, "ok")})));
  ASSERT_EQ(friendly.Wait(), 0);
  ASSERT_TRUE(WaitUntil([] { return g_received == 2; }));
  std::lock_guard guard(g_lastLock);
  EXPECT_EQ(g_lastData, "ok");
}

// KIPCAllowedUids opens only the SDK endpoint (id 10) to the accounts it
// lists: every other receiving endpoint keeps to its own account and root.
TEST_F(KipcEndpointTest, AllowedAccountsReachOnlyTheSdkEndpoint) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
  if (Child(Child::AsUser(65534, Child::Role("noop", {}))).Wait() != 0) {
    GTEST_SKIP() << "this test program cannot be run by uid 65534 from where it is";
  }
  ASSERT_TRUE(testing::SetAllowedUids("65534"));
  TraceCapture& trace = Trace();
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXAGENT, receiver_), 0u);
  KIPC_HANDLE sdk = KIPC_Init(&CountingCallback, 1, "sdk");
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXSDK, sdk), 0u);
  Child toAgent(Child::AsUser(
      65534, Child::Role("raw-send", {ReceiverPipeName(9, 0), RawMessage(1, 2, "nine")})));
  const int agentExit = toAgent.Wait();
  EXPECT_TRUE(agentExit == 0 || agentExit == 3) << agentExit;
  Child toSdk(Child::AsUser(
      65534, Child::Role("raw-send", {ReceiverPipeName(10, 0), RawMessage(1, 2, "ten")})));
  EXPECT_EQ(toSdk.Wait(), 0);
  ASSERT_TRUE(WaitUntil([] { return g_received == 1; }));
  EXPECT_TRUE(trace.WaitFor("[recv][ProcReceive] Refused a message from uid [65534]"));
  {
    std::lock_guard guard(g_lastLock);
    EXPECT_EQ(g_lastData, "ten");
  }
  EXPECT_EQ(KIPC_DeInit(&sdk), 0u);
  EXPECT_EQ(g_received, 1);
}

// A client that connects and then sends nothing, or only part of its message,
// holds a receiving endpoint only until the message deadline
// (TimeOutOfIPCReceive): it is dropped with a trace line, and the messages
// queued behind it are received.
TEST_F(KipcEndpointTest, AClientThatStaysSilentIsDroppedAtTheMessageDeadline) {
  TraceCapture& trace = Trace();
  SetRegistryDword(L"TimeOutOfIPCReceive", 300);
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_SNT_DOG_NT, receiver_), 0u);
  const std::string pipe = ReceiverPipeName(KIPC_ID_SNT_DOG_NT, 0);
  uint32_t error = 0;
  auto silent = platform::MessagePipeConnection::Connect(pipe, 0, &error);
  ASSERT_NE(silent, nullptr) << error;
  auto partial = platform::MessagePipeConnection::Connect(pipe, 0, &error);
  ASSERT_NE(partial, nullptr) << error;
  const std::vector<uint8_t> half = FromHex(RawMessage(KIPC_REQUEST, 1, "half"));
  ASSERT_TRUE(partial->SendPiece(half.data(), 40, &error)) << error;
  ASSERT_TRUE(SendRequest(KIPC_ID_SNT_DOG_NT, "behind"));
  EXPECT_TRUE(WaitUntil([] { return g_received == 1; }));
  {
    std::lock_guard guard(g_lastLock);
    EXPECT_EQ(g_lastData, "behind");
  }
  size_t dropped = 0;
  for (const auto& line : trace.Lines()) {
    dropped += line.second.find("[recv][ProcReceive] Dropped a connection of uid [") !=
                   std::string::npos &&
               line.second.find("no whole message within [300] ms") != std::string::npos;
  }
  EXPECT_EQ(dropped, 2u);
}

// Shared between the test thread and the callback's thread, hence atomic. g_blockedCalls tells the
// test that the callback is inside its loop, and g_release lets it out.
std::atomic<bool> g_release{false};
std::atomic<int> g_blockedCalls{0};

// Ignores queries (no reply), and blocks on the data "block" until released.
int StubbornCallback(KIPC_COMMAND* record, uint32_t) {
  const auto* data = static_cast<const char*>(record->IpcInfo.Request.Data.lpData);
  if (data != nullptr && std::string(data, record->IpcInfo.Request.Data.dwSize) == "block") {
    ++g_blockedCalls;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

TEST_F(KipcEndpointTest, AQueryTheCallbackDoesNotAnswerGetsAnEmptyAnswer) {
  KIPC_HANDLE stubborn = KIPC_Init(&StubbornCallback, 0, "stubborn");
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_SNT_AS, stubborn), 0u);
  KIPC_COMMAND query = MakeCommand(Sender(), KIPC_QUERY, 0x55, "question");
  KIPC_COMMAND copy = query;
  // The call succeeds: when the callback leaves the record a query, the endpoint itself sends back
  // a result with no data, so the sender need not wait for its timeout.
  EXPECT_EQ(KIPC_SendData(&query, KIPC_ID_SNT_AS, sender_), 0u);
  EXPECT_EQ(query.dwCmdType, KIPC_RESULT);
  EXPECT_EQ(query.IpcInfo.Request.dwID, 0x55u);
  EXPECT_EQ(query.IpcInfo.Request.Data.dwSize, 0u);
  EXPECT_EQ(query.IpcInfo.Request.Data.lpData, nullptr);
  KIPC_FreeCommand(&copy, sender_);
  KIPC_DeInit(&stubborn);
}

TEST_F(KipcEndpointTest, StopAbandonsACallbackThatDoesNotReturnInTime) {
  // Shortens the time KIPC_ReceiveStop waits for a callback to 200 ms. It is removed again below
  // so that later tests in this process keep the normal wait.
  setenv("RIX_KIPC_TEST_WAIT_MS", "200", 1);
  g_release = false;
  g_blockedCalls = 0;
  KIPC_HANDLE stubborn = KIPC_Init(&StubbornCallback, 0, "stubborn");
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_SNT_AS, stubborn), 0u);
  ASSERT_TRUE(SendRequest(KIPC_ID_SNT_AS, "block"));
  // The stop must find the callback already blocked; stopping any earlier might succeed without
  // abandoning anything.
  ASSERT_TRUE(WaitUntil([] { return g_blockedCalls == 1; }));
  EXPECT_EQ(KIPC_ReceiveStop(stubborn), 0u);  // returns although the callback still runs
  EXPECT_EQ(KIPC_DeInit(&stubborn), 0u);
  unsetenv("RIX_KIPC_TEST_WAIT_MS");
  // The abandoned thread finishes later on what it still holds.
  g_release = true;
  EXPECT_TRUE(WaitUntil([&] { return KIPC_ReceiveStart(KIPC_ID_SNT_AS, receiver_) == 0; }));
}

TEST_F(KipcEndpointTest, EndpointsWithTheSameModuleNameKeepTheirOwnSendQueues) {
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXAGENT, receiver_), 0u);
  // With no name given, both endpoints end up with the same module name. Releasing the first must
  // not take the second one's send queue with it.
  KIPC_HANDLE first = KIPC_Init(nullptr, 0, nullptr);
  KIPC_HANDLE second = KIPC_Init(nullptr, 0, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(KIPC_DeInit(&first), 0u);
  KIPC_COMMAND record = MakeCommand(second, KIPC_REQUEST, 1, "still here");
  EXPECT_EQ(KIPC_SendData(&record, KIPC_ID_RIXAGENT, second), 0u);
  EXPECT_TRUE(WaitUntil([] { return g_received == 1; }));
  KIPC_FreeCommand(&record, second);
  KIPC_DeInit(&second);
}

// Fills the table with `count` entries of id 3 (threads 100000...) at once.
void FillTable(uint32_t count) {
  uint32_t error = 0;
  auto table = platform::SharedMemory::Open(kTableMappingName, kTableBytes, &error);
  ASSERT_NE(table, nullptr);
  ListenMap map;
  for (uint32_t i = 0; i < count; ++i) map.emplace(KIPC_ID_DAREZ, 100000 + i);
  ASSERT_TRUE(StoreTable({static_cast<uint8_t*>(table->Data()), kTableBytes}, map));
}

TEST_F(KipcEndpointTest, AFullListenerTableRefusesTheStartCleanly) {
  Sender();
  // Entries of receivers that are gone make room at the next start.
  FillTable(kTableMaxEntries);
  // No pipe answers for the invented threads, so the start finds their entries dead, drops them
  // all and has room for its own.
  EXPECT_EQ(KIPC_ReceiveStart(KIPC_ID_RAZODAVA, receiver_), 0u);
  EXPECT_EQ(Entries(KIPC_ID_DAREZ), 0u);
  EXPECT_EQ(Entries(KIPC_ID_RAZODAVA), 1u);
  ASSERT_EQ(KIPC_ReceiveStop(receiver_), 0u);

  // Live ones do not: every name of the table served.
  rlimit files{};
  // Serving a full table takes many descriptors, so the soft limit is set to the hard limit or
  // 4096, whichever is smaller. The test needs two per entry and 64 to spare, and skips when it
  // cannot have them.
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  if (setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2 * kTableMaxEntries + 64) {
    GTEST_SKIP() << "cannot open enough descriptors to serve a full table";
  }
  std::vector<std::unique_ptr<platform::MessagePipeListener>> live;
  for (uint32_t i = 0; i < kTableMaxEntries; ++i) {
    uint32_t error = 0;
    // The name is built from the same id and thread number that FillTable stores, so each entry
    // leads to a listening pipe and counts as alive.
    live.push_back(platform::MessagePipeListener::Listen(
        ReceiverPipeName(KIPC_ID_DAREZ, 100000 + i), 1, &error));
    ASSERT_NE(live.back(), nullptr) << error;
  }
  FillTable(kTableMaxEntries);
  EXPECT_EQ(KIPC_ReceiveStart(KIPC_ID_RAZODAVA, receiver_), platform::kErrNoSystemResources);
  EXPECT_EQ(Entries(KIPC_ID_RAZODAVA), 0u);
  EXPECT_EQ(Entries(KIPC_ID_DAREZ), kTableMaxEntries);
  // Unlike a start that fails at pipe creation, a start refused for lack of room leaves the
  // endpoint not started, so it can be tried again without a stop.
  EXPECT_EQ(KIPC_ReceiveStop(receiver_), KIPC_RC_NOT_STARTED);  // nothing left running
  live.front().reset();  // one receiver gone: its entry makes the room
  EXPECT_EQ(KIPC_ReceiveStart(KIPC_ID_RAZODAVA, receiver_), 0u);
  EXPECT_EQ(Entries(KIPC_ID_DAREZ), kTableMaxEntries - 1);
}

TEST_F(KipcEndpointTest, TracesCarryTheConfiguredLevelsAndTheLibraryTag) {
  // Written before KIPC_Init, because the first expected line is already traced there. The
  // temporary stream closes at the end of the statement, so the file is complete by then.
  std::ofstream(root_.dir() + "/etc/SntDebug.ini")
      << "[SNT_PIPC]\nDEBUGLEVEL_H=21\nDEBUGLEVEL_M=22\nDEBUGLEVEL_L=23\n";
  TraceCapture& trace = Trace();
  KIPC_HANDLE traced = KIPC_Init(nullptr, 0, "traced");
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_GATE, traced), 0u);
  // Releasing the endpoint also stops its reception, which produces the two ReceiveStop lines
  // expected below.
  KIPC_DeInit(&traced);
  const std::string pipe = ReceiverPipeName(KIPC_ID_GATE, 0);
  struct Case {
    int level;
    std::string text;
  };
  const Case cases[] = {
      {21, "[traced][Init] --->"},
      {23, "[traced][Init] Increased KIPC referenct count to ["},
      {22, "[traced][ReceiveStart] Stop Event name [StopEvent_" + pipe + "]"},
      {21, "[traced][ReceiveStart] Create Named pipe [" + pipe + "]."},
      {22, "[traced][ReceiveStop] STOP IPC receive RC[0x00000000]"},
      {21, "[traced][ReceiveStop] <--- RC[0x00000000]"},
  };
  const auto lines = trace.Lines();
  for (const Case& c : cases) {
    bool found = false;
    for (const auto& [level, line] : lines) {
      // Each line containing the text is checked, not just the first, so one occurrence at a wrong
      // level or without the tag fails the test.
      if (line.find(c.text) != std::string::npos) {
        found = true;
        EXPECT_EQ(level, c.level) << c.text;
        EXPECT_EQ(line.rfind("[-IPC-][", 0), 0u) << line;
      }
    }
    EXPECT_TRUE(found) << c.text;
  }
}

// ------------------------------------------------------------ bytes on the wire

TEST_F(KipcIpcTest, RequestAndQueryTravelAsHandBuiltBytesBothWays) {
  // A bare pipe server stands in for the receiver of id 6.
  const std::string pipe = ReceiverPipeName(KIPC_ID_GATE, 0);
  auto stop = platform::Event::CreateLocal(true, false);
  CPipeServer server;
  ASSERT_TRUE(server.Initial(FromUtf8(pipe), stop));
  Sender();
  // A bare pipe server does not enter itself in the table, and without an entry the send would
  // fail with no connection. Thread id 1234 plays no part in this id's pipe name: the server
  // listens under the name for thread 0 and is still reached.
  ASSERT_EQ(ListenerTable::Instance().Register(KIPC_ID_GATE, 1234), 0u);

  // Request: record then data, pointer slot zero, times stamped.
  KIPC_COMMAND request = MakeCommand(sender_, KIPC_REQUEST, 0x1A01, "AB");
  request.IpcInfo.Request.dwReserved1 = 0x01020304;  // reserved bytes travel unchanged
  ASSERT_EQ(KIPC_SendData(&request, KIPC_ID_GATE, sender_), 0u);
  std::vector<uint8_t> got;
  ASSERT_TRUE(server.FetchCmd(got));
  // A 64-byte record followed by the two data bytes.
  ASSERT_EQ(got.size(), 66u);
  std::vector<uint8_t> expected = {
      1, 0, 0, 0,  // dwCmdType
      0, 0, 0, 0,  // dwSendTick (checked below)
      0, 0, 0, 0,  // dwStatus
      0, 0, 0, 0,  // dwReplyPipeID
  };
  expected.resize(32, 0);  // stTime (checked below)
  // Bytes 32 to 47, each number little-endian: id 0x1A01 as 01 1A 00 00, the reserved 0x01020304
  // as 04 03 02 01, size 2, then a zero reserved field.
  const uint8_t tail[] = {0x01, 0x1A, 0, 0, 4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), tail, tail + sizeof tail);
  expected.resize(64, 0);  // pointer slot and reserved bytes
  expected.push_back('A');
  expected.push_back('B');
  uint32_t tick = 0;
  std::memcpy(&tick, got.data() + 4, 4);
  EXPECT_NE(tick, 0u);
  KIPC_SYSTEMTIME st{};
  std::memcpy(&st, got.data() + 16, 16);
  EXPECT_GE(st.wYear, 2024);
  // The tick and the time differ on every run, so they are checked on their own and then cleared,
  // leaving all the other bytes for an exact comparison.
  std::memset(got.data() + 4, 0, 4);
  std::memset(got.data() + 16, 0, 16);
  EXPECT_EQ(Hex(got.data(), got.size()), Hex(expected.data(), expected.size()));
  KIPC_FreeCommand(&request, sender_);

  // Query: the stand-in answers with a hand-built result on the reply pipe.
  std::thread responder([&] {
    // Runs on its own thread because KIPC_SendData blocks on a query until the answer is there.
    // Returning early on an error sends no answer, so the query fails and the join still
    // completes.
    std::vector<uint8_t> query;
    if (!server.FetchCmd(query) || query.size() < 64) return;
    uint32_t replyId = 0;
    // The sender puts the number of its reply pipe at byte 12, and ReplyPipeName turns it into the
    // name to connect to.
    std::memcpy(&replyId, query.data() + 12, 4);
    std::vector<uint8_t> answer(64, 0);
    answer[0] = 2;      // KIPC_RESULT
    answer[8] = 0x55;   // dwStatus as the receiver left it (overwritten by the sender)
    answer[32] = 0x77;  // the receiver's command id
    answer[36] = 0x99;  // reserved bytes come back as they are
    answer[40] = 3;     // three data bytes
    answer.insert(answer.end(), {'x', 'y', 'z'});
    CPipeClient client;
    if (!client.Open(FromUtf8(ReplyPipeName(replyId)))) return;
    uint32_t length = static_cast<uint32_t>(answer.size());
    client.Write(answer.data(), &length);
    client.Close();
  });
  KIPC_COMMAND query = MakeCommand(sender_, KIPC_QUERY, 0x1B02, "q");
  KIPC_COMMAND copy = query;
  const uint32_t rc = KIPC_SendData(&query, KIPC_ID_GATE, sender_);
  // Joined before the first assertion that can leave the test, since destroying a thread that is
  // still joinable ends the process.
  responder.join();
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(query.dwCmdType, KIPC_RESULT);
  EXPECT_EQ(query.dwStatus, 0u);
  EXPECT_EQ(query.IpcInfo.Request.dwID, 0x77u);
  EXPECT_EQ(query.IpcInfo.Request.dwReserved1, 0x99u);
  ASSERT_EQ(query.IpcInfo.Request.Data.dwSize, 3u);
  EXPECT_EQ(std::memcmp(query.IpcInfo.Request.Data.lpData, "xyz", 3), 0);
  EXPECT_EQ(query.dwReplyPipeID, 0u);  // the rest of the header as the receiver left it
  EXPECT_EQ(query.dwSendTick, 0u);
  KIPC_FreeCommand(&query, sender_);
  KIPC_FreeCommand(&copy, sender_);
}

// The callback needs the handle of its own endpoint to build a reply, so this must be set before
// that endpoint starts receiving.
KIPC_HANDLE g_answering = nullptr;

// Answers every query with "ok" and leaves the rest of the record alone.
int AnsweringCallback(KIPC_COMMAND* record, uint32_t) {
  if (record->dwCmdType == KIPC_QUERY) {
    KIPC_ReplyCommand(record, 2, g_answering);
    KIPC_CmdDataCopy(record, "ok", g_answering);
  }
  return 0;
}

// The answer to a hand-built query carries the query's record bytes as they
// came, reserved bytes 52..63 included; only the pointer slot 48..51 is zero.
TEST_F(KipcEndpointTest, AQueryAnswerCarriesTheReceivedRecordBytes) {
  g_answering = KIPC_Init(&AnsweringCallback, 0, "answering");
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_SNT_AS, g_answering), 0u);
  // Appears in the query below as the bytes c1 ab 00 00, low byte first.
  const uint32_t replyId = 0xabc1;
  auto stop = platform::Event::CreateLocal(true, false);
  CPipeServer replies;
  // The reply pipe has to be listening before the query is written, because the answering endpoint
  // connects to it as soon as the callback returns.
  ASSERT_TRUE(replies.Initial(FromUtf8(ReplyPipeName(replyId)), stop));

  std::vector<uint8_t> query = {
      3,    0,    0,    0,     // dwCmdType: KIPC_QUERY
      0x11, 0x12, 0x13, 0x14,  // dwSendTick
      0,    0,    0,    0,     // dwStatus
      0xc1, 0xab, 0,    0,     // dwReplyPipeID
  };
  // Sixteen bytes, 0x20 to 0x2f, fill offsets 16 to 31. They form no real date, so they also show
  // that the time is carried as plain bytes.
  for (uint8_t b = 0x20; b < 0x30; ++b) query.push_back(b);  // stTime
  const uint8_t tail[] = {
      0x42, 0,    0,    0,     // dwID
      0x24, 0x25, 0x26, 0x27,  // dwReserved1
      1,    0,    0,    0,     // dwSize
      0x2c, 0x2d, 0x2e, 0x2f,  // dwReserved2
      0xa0, 0xa1, 0xa2, 0xa3,  // the sender's pointer: ignored
      0xa4, 0xa5, 0xa6, 0xa7,  // reserved
      0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
  };
  query.insert(query.end(), tail, tail + sizeof tail);
  query.push_back('q');
  ASSERT_EQ(query.size(), 65u);
  ASSERT_TRUE(WriteRaw(ReceiverPipeName(KIPC_ID_SNT_AS, 0), query));

  std::vector<uint8_t> answer;
  ASSERT_TRUE(replies.FetchCmd(answer));
  // Starts from the query's own record, so any byte not changed in the next lines must come back
  // exactly as it was sent, the tick and the reply pipe number included.
  std::vector<uint8_t> expected(query.begin(), query.begin() + 64);
  expected[0] = 2;                                             // KIPC_RESULT
  expected[40] = 2;                                            // two data bytes
  std::fill(expected.begin() + 48, expected.begin() + 52, 0);  // no pointer on the wire
  expected.insert(expected.end(), {'o', 'k'});
  EXPECT_EQ(Hex(answer.data(), answer.size()), Hex(expected.data(), expected.size()));
  EXPECT_EQ(KIPC_DeInit(&g_answering), 0u);
}

// A missing TimeOutOfIPC is the usual case: the query falls back to its
// default without a failure line; a value of any other size than four bytes
// is not a number of milliseconds.
TEST_F(KipcEndpointTest, AMissingQueryTimeOutIsReadQuietly) {
  TraceCapture capture;
  g_answering = KIPC_Init(&AnsweringCallback, 0, "answering");
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_SNT_AS, g_answering), 0u);
  KIPC_COMMAND query = MakeCommand(Sender(), KIPC_QUERY, 0x56, "question");
  KIPC_COMMAND copy = query;
  EXPECT_EQ(KIPC_SendData(&query, KIPC_ID_SNT_AS, sender_), 0u);
  EXPECT_EQ(query.IpcInfo.Request.Data.dwSize, 2u);
  KIPC_FreeCommand(&query, sender_);
  KIPC_FreeCommand(&copy, sender_);
  EXPECT_EQ(KIPC_DeInit(&g_answering), 0u);
  EXPECT_EQ(QueryTimeoutMs(), kDefTimeOutOfIPC);
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.second.find("Unable to query registry key"), std::string::npos) << line.second;
  }

  platform::HKEY key = 0;
  ASSERT_EQ(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kRegRixKey,
                                   platform::KEY_ALL_ACCESS, &key, nullptr),
            0u);
  // As a little-endian number these two bytes would be 500, but the value is not four bytes long,
  // so the default must still apply.
  const uint8_t shortValue[2] = {0xf4, 0x01};
  EXPECT_EQ(platform::RegSetValue(key, kValTimeOutOfIPC, platform::REG_BINARY, shortValue, 2), 0u);
  platform::RegCloseKey(key);
  EXPECT_EQ(QueryTimeoutMs(), kDefTimeOutOfIPC);
  // Replaces the binary value with a proper four-byte one. The new number is seen at once because
  // QueryTimeoutMs reads the registry again on each call.
  SetRegistryDword(kValTimeOutOfIPC, 1234);
  EXPECT_EQ(QueryTimeoutMs(), 1234u);
}

// A program that loads libkipc, queries through it and closes it again: the
// threads the library started (its send worker, the time-out watch of the
// query, which wakes at the query's deadline) must never run in a library
// that is gone.
TEST_F(KipcIpcTest, ThreadsOfALoadedLibraryOutliveItsUnloadingSafely) {
  SetRegistryDword(kValTimeOutOfIPC, 1000);
  auto server = StartServer(KIPC_ID_SNT_AS, 1, "echo", Out("b.txt"));
  Child unloading(
      Child::Role("query-then-unload", {RIX_KIPC_LIBRARY, std::to_string(KIPC_ID_SNT_AS)}));
  EXPECT_EQ(unloading.Wait(kLongMs), 0);
  EXPECT_EQ(server->Wait(), 0);
}


// ------------------------------------------------------------ many queries at once

// What a run of concurrent queries gathered.
struct QueryRun {
  int answered = 0;  // with the query's own payload
  int wrong = 0;     // with another query's payload
  int failed = 0;
  std::string firstProblem;
};

// `threads` threads of this process, each with an endpoint of its own (as the
// SDK's clients are), send `count` queries each to `id`, every query with a
// payload of its own, and check that each answer carries its query's payload.
QueryRun QueryMany(uint32_t id, int threads, int count) {
  QueryRun run;
  std::mutex lock;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      KIPC_HANDLE handle = KIPC_Init(nullptr, 0, "querying");
      for (int k = 0; k < count && handle != nullptr; ++k) {
        const std::string payload = "q:" + std::to_string(platform::CurrentProcessId()) + ":" +
                                    std::to_string(t) + ":" + std::to_string(k);
        KIPC_COMMAND record{};
        KIPC_CreateCommand(&record, KIPC_QUERY, 0x1B05, static_cast<uint32_t>(payload.size()),
                           handle);
        KIPC_CmdDataCopy(&record, payload.data(), handle);
        KIPC_COMMAND sent = record;
        const uint32_t rc = KIPC_SendData(&record, id, handle);
        const auto* data = static_cast<const char*>(record.IpcInfo.Request.Data.lpData);
        const std::string answer =
            rc == 0 && data != nullptr ? std::string(data, record.IpcInfo.Request.Data.dwSize) : "";
        {
          std::lock_guard guard(lock);
          const char* problem = nullptr;
          if (rc != 0) {
            ++run.failed;
            problem = "failed";
          } else if (answer != payload) {
            ++run.wrong;
            problem = "answered with another query's payload";
          } else {
            ++run.answered;
          }
          if (problem != nullptr && run.firstProblem.empty()) {
            std::ostringstream text;
            text << payload << ": " << problem << " (rc 0x" << std::hex << rc << ", answer \""
                 << answer << "\")";
            run.firstProblem = text.str();
          }
        }
        if (rc == 0) KIPC_FreeCommand(&record, handle);
        KIPC_FreeCommand(&sent, handle);
      }
      if (handle != nullptr) KIPC_DeInit(&handle);
    });
  }
  for (auto& worker : workers) worker.join();
  return run;
}

// Trace lines that show a reply pipe name found in use: the probe of the
// taken name, read as an empty message by the pipe that holds it, and the
// pipe layer's retries.
size_t NameClashLines(TraceCapture& trace) {
  size_t n = 0;
  for (const auto& line : trace.Lines()) {
    if (line.second.find("Dropped a message of [0] Bytes") != std::string::npos ||
        line.second.find("[CPipeServer::Initial] Retry") != std::string::npos ||
        line.second.find("is in use") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

const bool kQueryRoles = [] {
  // query-many ID THREADS COUNT OUT: QueryMany, its figures and the name
  // clashes this process traced written to OUT
  ChildRoles()["query-many"] = [](const std::vector<std::string>& args) {
    TraceCapture trace;
    const QueryRun run = QueryMany(std::stoul(args[0]), std::stoi(args[1]), std::stoi(args[2]));
    std::ofstream(args[3]) << "answered=" << run.answered << " wrong=" << run.wrong
                           << " failed=" << run.failed << " clashes=" << NameClashLines(trace)
                           << " first=" << run.firstProblem << "\n";
    return 0;
  };
  return true;
}();

// The receiver: answers every query with the query's own payload and keeps
// the reply pipe id each query came with.
struct EchoReceiver {
  std::mutex lock;
  std::vector<uint32_t> replyIds;
  KIPC_HANDLE handle = nullptr;
};
EchoReceiver g_echo;

int EchoCallback(KIPC_COMMAND* record, uint32_t) {
  if (record->dwCmdType != KIPC_QUERY) return 0;
  const auto* data = static_cast<const char*>(record->IpcInfo.Request.Data.lpData);
  const std::string payload(data != nullptr ? data : "", record->IpcInfo.Request.Data.dwSize);
  {
    std::lock_guard guard(g_echo.lock);
    g_echo.replyIds.push_back(record->dwReplyPipeID);
  }
  KIPC_ReplyCommand(record, static_cast<uint32_t>(payload.size()), g_echo.handle);
  if (!payload.empty()) KIPC_CmdDataCopy(record, payload.data(), g_echo.handle);
  return 0;
}

// Queries of many threads of two processes of one account at once: every
// query gets a reply pipe of its own at the first try (no name found taken,
// no wait for it), no two queries ever carry the same reply pipe id (a late
// answer to one could otherwise be taken by the other), and every answer
// comes back to the query it answers.
TEST_F(KipcIpcTest, ConcurrentQueriesOfTheAccountNeverShareAReplyPipe) {
  constexpr int kThreads = 8;
  constexpr int kCount = 100;
  TraceCapture& trace = Trace();
  {
    std::lock_guard guard(g_echo.lock);
    g_echo.replyIds.clear();
  }
  g_echo.handle = KIPC_Init(&EchoCallback, 0, "echo");
  ASSERT_NE(g_echo.handle, nullptr);
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_SNT_AS, g_echo.handle), 0u);

  Child other(Child::Role("query-many", {std::to_string(KIPC_ID_SNT_AS), std::to_string(kThreads),
                                         std::to_string(kCount), Out("other.txt")}));
  const QueryRun here = QueryMany(KIPC_ID_SNT_AS, kThreads, kCount);
  EXPECT_EQ(other.Wait(300000), 0);
  EXPECT_EQ(KIPC_ReceiveStop(g_echo.handle), 0u);
  EXPECT_EQ(KIPC_DeInit(&g_echo.handle), 0u);

  EXPECT_EQ(here.answered, kThreads * kCount) << here.firstProblem;
  EXPECT_EQ(here.wrong, 0) << here.firstProblem;
  EXPECT_EQ(here.failed, 0) << here.firstProblem;
  EXPECT_EQ(NameClashLines(trace), 0u);
  const std::string expected =
      "answered=" + std::to_string(kThreads * kCount) + " wrong=0 failed=0 clashes=0 first=\n";
  EXPECT_EQ(ReadFile(Out("other.txt")), expected);

  std::vector<uint32_t> ids;
  {
    std::lock_guard guard(g_echo.lock);
    ids = g_echo.replyIds;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kThreads * kCount));
  std::sort(ids.begin(), ids.end());
  const size_t distinct = static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  EXPECT_EQ(distinct, ids.size()) << ids.size() - distinct << " queries reused a reply pipe id";
}


// Threads that open and close endpoints while others read and write the
// listener table (the SDK's clients do): every one takes and gives back the
// table mutex through the same handle, whichever endpoint was opened last.
TEST_F(KipcIpcTest, EndpointsOpenedWhileOthersUseTheTableShareItsMutexHandle) {
  Sender();
  std::atomic<int> opening{4};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        KIPC_HANDLE handle = KIPC_Init(nullptr, 0, "opening");
        if (handle == nullptr) ++failures;
        KIPC_DeInit(&handle);
      }
      --opening;
    });
    threads.emplace_back([&, t] {
      ListenMap map;
      while (opening > 0) {
        if (ListenerTable::Instance().Register(KIPC_ID_DAREZ, 7000 + t) != 0 ||
            ListenerTable::Instance().Copy(&map) != 0 ||
            ListenerTable::Instance().Unregister(KIPC_ID_DAREZ, 7000 + t) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Entries(KIPC_ID_DAREZ), 0u);
}

}  // namespace
}  // namespace rix::kipc
