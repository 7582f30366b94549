// Data calls on one thread while another registers, unregisters, loads and
// unloads the same plug-ins (in the manager and isolated): meant for the TSan and ASan builds. The libraries
// are really mapped and unmapped (nothing else holds them), so a call running
// in a library released under it would crash.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>

#include "pluginhost_fixture.h"
#include "rix/common/trace.h"

namespace rix::pluginhost_test {
namespace {

class PluginHostStressTest : public PluginModeFixture {};

TEST_P(PluginHostStressTest, DataCallsRaceRegistrationAndUnload) {
  // Isolated, every load starts a host process: fewer rounds.
  const int kRounds = Isolated() ? 200 : 2000;
  // Hundreds of thousands of lines: dropped, not kept (the fixture's capture
  // is restored to the log server when it ends).
  SetTraceSinkForTesting([](const TraceRecord&, void*) { return true; }, nullptr);
  auto host = NewHost();
  SvcRegInfo echo = MakeReg(L"echo", EchoPlugin());
  SvcRegInfo good = MakeReg(L"good", TestPlugin("rixtest_good"));
  host->RegisterPlugin(echo);
  host->RegisterPlugin(good);

  std::atomic<bool> stop{false};
  std::atomic<long> served{0};
  std::atomic<long> missed{0};
  std::atomic<long> wrong{0};
  std::thread data([&] {
    const std::string payload(300, 'p');
    while (!stop.load()) {
      CIPCMsgBuffer echoOut;
      const int echoRc = host->PlugingSetData(L"echo", Bytes(payload), echoOut);
      CIPCMsgBuffer goodOut;
      const int goodRc = host->PlugingGetData(L"good", Bytes("q"), goodOut);
      for (const auto& [rc, out, expected] :
           {std::tuple{echoRc, Text(echoOut), payload},
            std::tuple{goodRc, Text(goodOut), std::string("good:q")}}) {
        if (rc == 0) {
          served.fetch_add(1);
          if (out != expected && wrong.fetch_add(1) < 5) {
            std::fprintf(stderr, "wrong output: %zu bytes\n", out.size());
          }
        } else if (rc == kPluginNotFound) {
          missed.fetch_add(1);
        } else {
          if (wrong.fetch_add(1) < 5) std::fprintf(stderr, "wrong: %d %zu\n", rc, out.size());
        }
      }
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    SvcRegInfo request;
    request.ID = round % 2 ? L"echo" : L"good";
    host->UnloadRegisteredPlugin(request);
    host->LoadRegisteredPlugin(request);  // path from the catalogue
    if (round % 100 == 0) {
      SvcRegInfo again = MakeReg(L"echo", EchoPlugin(), std::to_wstring(round));
      host->UnregisterPlugin(again);
      host->RegisterPlugin(again);
    } else if (round % 50 == 0) {
      // A version change: de-initialise, release and load again under one request.
      SvcRegInfo changed = MakeReg(L"good", TestPlugin("rixtest_good"), std::to_wstring(round));
      host->RegisterPlugin(changed);
    }
  }
  stop.store(true);
  data.join();
  std::fprintf(stderr, "%d rounds: %ld calls served, %ld found no library\n", kRounds,
               served.load(), missed.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(2u, host->GetComponents().size());
}

INSTANTIATE_TEST_SUITE_P(Modes, PluginHostStressTest,
                         ::testing::Values(PluginMode::kInProcess, PluginMode::kIsolated),
                         ModeName);

}  // namespace
}  // namespace rix::pluginhost_test
