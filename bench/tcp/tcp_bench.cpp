// What the owner check costs a loopback server per connection: connect,
// accept and close, with the look-up of the client socket's owner
// (sock_diag) and, as the baseline in the same run, without it; and the
// look-up alone on a connection that stays open.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rix/platform/error.h"
#include "rix/platform/sock_diag.h"
#include "rix/platform/tcp.h"

namespace {

using namespace rix::platform;

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

void ConnectAccept(benchmark::State& state, bool lookUpOwner) {
  uint32_t error = 0;
  auto listener = TcpListener::Listen("127.0.0.1", 0, &error);
  if (!listener) return state.SkipWithError("cannot listen");
  TcpReadiness ready;
  for (auto _ : state) {
    const int client = Connect(listener->Port());
    WaitTcpReadable(listener.get(), {}, kInfinite, &ready, &error);
    auto connection = listener->AcceptNow(&error);
    if (!connection) return state.SkipWithError("accept failed");
    if (lookUpOwner) {
      TcpSocketOwner owner;
      if (!connection->PeerOwner(&owner, &error)) return state.SkipWithError("no owner");
      benchmark::DoNotOptimize(owner.uid);
    }
    close(client);
  }
}

void BM_ConnectAccept(benchmark::State& state) { ConnectAccept(state, false); }
void BM_ConnectAcceptWithOwner(benchmark::State& state) { ConnectAccept(state, true); }

void BM_OwnerLookupAlone(benchmark::State& state) {
  uint32_t error = 0;
  auto listener = TcpListener::Listen("127.0.0.1", 0, &error);
  if (!listener) return state.SkipWithError("cannot listen");
  const int client = Connect(listener->Port());
  auto connection = listener->Accept(&error);
  for (auto _ : state) {
    TcpSocketOwner owner;
    if (!connection->PeerOwner(&owner, &error)) return state.SkipWithError("no owner");
    benchmark::DoNotOptimize(owner.uid);
  }
  close(client);
}

BENCHMARK(BM_ConnectAccept)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConnectAcceptWithOwner)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OwnerLookupAlone)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
