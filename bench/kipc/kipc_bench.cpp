// KIPC against a raw baseline doing the same socket work, in the same run.
//
// Query round trip: the sender opens a reply socket, connects to the
// receiver, writes record + data and closes; the receiver reads to the end,
// connects back to the reply socket and writes its answer. The raw baseline
// does exactly these socket steps and nothing else; KIPC adds the listener
// table, its endpoint threads, the time-out monitor and the peer check.
// Counters: raw_ and kipc_ median_us and p99_us, and ratio (KIPC median /
// raw median).
//
// One-way requests: batches of requests, each one connection (connect, write,
// close), until all were delivered. Counters: raw_ and kipc_per_second, and
// ratio (raw rate / KIPC rate, so above 1 means KIPC is slower).
//
// A third figure, pipes_, does the KIPC socket work on the pipe classes KIPC
// is built on (CPipeServer/CPipeClient) without KIPC itself, so that the
// share of the transport and the share of KIPC can be told apart.
//
// Receivers run in child processes (this program re-run with --serve-...).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rix/common/pipe_Server.h"
#include "rix/platform/text.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/sync.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 1024;
constexpr uint32_t kQueryBytes = 64;  // data of a query and of its answer
constexpr int kBatch = 200;           // requests per benchmark iteration

std::string g_dir;           // the raw baseline's socket folder
uint32_t g_replySerial = 0;  // keeps raw reply socket names apart

// ------------------------------------------------------------ raw sockets

int Listen(const std::string& path, int backlog) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    std::perror("raw listen");
    std::exit(1);
  }
  return fd;
}

bool SendMessage(const std::string& path, const std::vector<uint8_t>& message) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t off = 0; ok && off < message.size(); off += kPiece) {
    const size_t n = std::min(kPiece, message.size() - off);
    ok = send(fd, message.data() + off, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  close(fd);
  return ok;
}

std::vector<uint8_t> ReadMessage(int listenFd) {
  std::vector<uint8_t> message;
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  uint8_t piece[kPiece + 1];
  for (;;) {
    const ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    message.insert(message.end(), piece, piece + n);
  }
  close(fd);
  return message;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// The raw receiver: answers type-3 messages on the reply socket they name.
int ServeRaw(const std::string& dir, int readyFd) {
  const int fd = Listen(dir + "/server.sock", 64);
  (void)!write(readyFd, "r", 1);
  for (;;) {
    std::vector<uint8_t> message = ReadMessage(fd);
    if (message.size() < 64 || message[0] != KIPC_QUERY) continue;
    uint32_t reply = 0;
    std::memcpy(&reply, message.data() + 12, 4);
    message.resize(64 + kQueryBytes);
    message[0] = KIPC_RESULT;
    SendMessage(dir + "/" + Hex(reply) + ".sock", message);
  }
}

// ------------------------------------------------------------ pipe-layer receiver

// The same receiver on the pipe classes KIPC is built on, without KIPC.
int ServePipes(int readyFd) {
  auto stop = rix::platform::Event::CreateLocal(true, false);
  rix::CPipeServer server;
  if (!server.Initial(L"bench_pipe_server", stop)) return 1;
  (void)!write(readyFd, "p", 1);
  std::vector<uint8_t> message;
  while (server.FetchCmd(message)) {
    if (message.size() < 64 || message[0] != KIPC_QUERY) continue;
    uint32_t reply = 0;
    std::memcpy(&reply, message.data() + 12, 4);
    message.resize(64 + kQueryBytes);
    message[0] = KIPC_RESULT;
    rix::CPipeClient client;
    if (!client.Open(rix::FromUtf8(Hex(reply)))) continue;
    uint32_t length = static_cast<uint32_t>(message.size());
    client.Write(message.data(), &length);
    client.Close();
  }
  return 0;
}

bool PipeSend(const std::vector<uint8_t>& message) {
  rix::CPipeClient client;
  if (!client.Open(L"bench_pipe_server")) return false;
  uint32_t length = static_cast<uint32_t>(message.size());
  const bool ok = client.Write(message.data(), &length);
  client.Close();
  return ok;
}

// ------------------------------------------------------------ KIPC receiver

KIPC_HANDLE g_serveHandle = nullptr;

int EchoCallback(KIPC_COMMAND* record, uint32_t) {
  if (record->dwCmdType == KIPC_QUERY) {
    std::vector<uint8_t> answer(kQueryBytes, 0x5A);
    KIPC_ReplyCommand(record, kQueryBytes, g_serveHandle);
    KIPC_CmdDataCopy(record, answer.data(), g_serveHandle);
  }
  return 0;
}

int ServeKipc(int readyFd) {
  g_serveHandle = KIPC_Init(&EchoCallback, 0, "bench receiver");
  if (g_serveHandle == nullptr || KIPC_ReceiveStart(KIPC_ID_RIXSDK, g_serveHandle) != 0) return 1;
  (void)!write(readyFd, "k", 1);
  pause();
  return 0;
}

std::vector<pid_t> g_children;

void StopChildren() {
  for (pid_t pid : g_children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  g_children.clear();
}

pid_t StartChild(const std::vector<std::string>& args) {
  int ready[2];
  if (pipe(ready) != 0) std::exit(1);
  std::vector<std::string> all{std::filesystem::read_symlink("/proc/self/exe").string()};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(std::to_string(ready[1]));
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    StopChildren();
    std::exit(1);
  }
  g_children.push_back(pid);
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) {
    std::fprintf(stderr, "receiver %s did not start\n", args[0].c_str());
    StopChildren();
    std::exit(1);
  }
  close(ready[0]);
  return pid;
}

// ------------------------------------------------------------ benchmarks

double At(std::vector<double>& v, size_t percent) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * percent / 100)];
}

// Raw and KIPC round trips alternate, so both see the same machine load.
void BM_QueryRoundTrip(benchmark::State& state) {
  KIPC_HANDLE handle = KIPC_Init(nullptr, 0, "bench sender");
  std::vector<uint8_t> message(64 + kQueryBytes, 0x11);
  std::memset(message.data(), 0, 64);
  message[0] = KIPC_QUERY;
  const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  std::vector<double> raw;
  std::vector<double> pipes;
  std::vector<double> kipc;
  for (auto _ : state) {
    auto start = Clock::now();
    const uint32_t reply = tid + ++g_replySerial;
    std::memcpy(message.data() + 12, &reply, 4);
    const std::string replyPath = g_dir + "/" + Hex(reply) + ".sock";
    const int replyFd = Listen(replyPath, 1);
    if (!SendMessage(g_dir + "/server.sock", message)) state.SkipWithError("raw send failed");
    benchmark::DoNotOptimize(ReadMessage(replyFd));
    close(replyFd);
    unlink(replyPath.c_str());
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    {
      const uint32_t pipeReply = tid + ++g_replySerial;
      std::memcpy(message.data() + 12, &pipeReply, 4);
      rix::CPipeServer replyServer;
      replyServer.SetShortLived();  // as KIPC's answer pipes are
      if (!replyServer.Initial(rix::FromUtf8(Hex(pipeReply)),
                               rix::platform::Event::CreateLocal(true, false)) ||
          !PipeSend(message)) {
        state.SkipWithError("pipe-layer query failed");
      }
      std::vector<uint8_t> answer;
      replyServer.FetchCmd(answer);
    }
    pipes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    KIPC_COMMAND record{};
    KIPC_CreateCommand(&record, KIPC_QUERY, 0x1B05, kQueryBytes, handle);
    KIPC_CmdDataCopy(&record, message.data() + 64, handle);
    KIPC_COMMAND own = record;
    if (KIPC_SendData(&record, KIPC_ID_RIXSDK, handle) != 0) state.SkipWithError("query failed");
    KIPC_FreeCommand(&record, handle);
    KIPC_FreeCommand(&own, handle);
    kipc.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["raw_median_us"] = At(raw, 50);
  state.counters["raw_p99_us"] = At(raw, 99);
  state.counters["pipes_median_us"] = At(pipes, 50);
  state.counters["pipes_ratio"] = At(pipes, 50) / At(raw, 50);
  state.counters["kipc_median_us"] = At(kipc, 50);
  state.counters["kipc_p99_us"] = At(kipc, 99);
  state.counters["ratio"] = At(kipc, 50) / At(raw, 50);
  KIPC_DeInit(&handle);
}

// Batches of one-way requests, raw and KIPC alternately; a KIPC batch ends
// when its send queue has delivered every request.
void BM_Requests(benchmark::State& state) {
  KIPC_HANDLE handle = KIPC_Init(nullptr, 0, "bench sender");
  auto* endpoint = static_cast<rix::kipc::CKIPCObj*>(handle);
  std::vector<uint8_t> message(64 + kQueryBytes, 0x22);
  std::memset(message.data(), 0, 64);
  message[0] = KIPC_REQUEST;
  double rawSeconds = 0;
  double pipeSeconds = 0;
  double kipcSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!SendMessage(g_dir + "/server.sock", message)) state.SkipWithError("raw send failed");
    }
    rawSeconds += std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!PipeSend(message)) state.SkipWithError("pipe-layer send failed");
    }
    pipeSeconds += std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      KIPC_COMMAND record{};
      KIPC_CreateCommand(&record, KIPC_REQUEST, 0x1B01, kQueryBytes, handle);
      KIPC_CmdDataCopy(&record, message.data() + 64, handle);
      if (KIPC_SendData(&record, KIPC_ID_RIXSDK, handle) != 0) state.SkipWithError("send failed");
      KIPC_FreeCommand(&record, handle);
    }
    if (endpoint->FlushRequests(60000) != 0) state.SkipWithError("delivery failed");
    kipcSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations() * kBatch);
  state.counters["raw_per_second"] = n / rawSeconds;
  state.counters["pipes_per_second"] = n / pipeSeconds;
  state.counters["pipes_ratio"] = pipeSeconds / rawSeconds;
  state.counters["kipc_per_second"] = n / kipcSeconds;
  state.counters["ratio"] = kipcSeconds / rawSeconds;  // raw rate / KIPC rate
  KIPC_DeInit(&handle);
}

BENCHMARK(BM_QueryRoundTrip)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Requests)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve-raw") == 0)
    return ServeRaw(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--serve-kipc") == 0) return ServeKipc(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--serve-pipes") == 0)
    return ServePipes(std::atoi(argv[2]));

  char pattern[] = "/tmp/rix-kipc-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::filesystem::create_directories(root + "/run");
  std::filesystem::create_directories(root + "/raw");
  setenv("RIX_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("RIX_REGISTRY", (root + "/registry.db").c_str(), 1);
  setenv("RIX_CONFIG_DIR", root.c_str(), 1);
  g_dir = root + "/raw";

  StartChild({"--serve-raw", g_dir});
  StartChild({"--serve-kipc"});
  StartChild({"--serve-pipes"});
  // This process holds the listener table while the receiver runs.
  KIPC_HANDLE holder = KIPC_Init(nullptr, 0, "bench");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  KIPC_DeInit(&holder);
  StopChildren();
  std::filesystem::remove_all(root);
  return 0;
}
