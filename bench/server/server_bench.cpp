// The CGI relay against a direct libcurl POST to the same server, in the same
// run, alternating one of each per iteration.
//
// Relay: RunRixHTTPRequstThread with a named manual-reset terminate event, as
// the manager passes it, i.e. the settings read from the registry, the post on
// AC_NET/CACWinINet on a libcurl multi handle whose polls also watch the
// event and the time-out, the reply read in 2047-byte pieces into the blob. Baseline: one fresh
// libcurl easy handle per POST with the same headers ("Connection: close"),
// the reply appended to a string. Both open a new connection per request, as
// the relay does by design. The server is rixmgmtd echoing the body.
//
// Counters: direct_ and relay_ median_us, and ratio (relay median / direct
// median; the goal is at most 1.3).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rix/server/ac_Net.h"
#include "rix/server/cntrixutil_HTTPRequest.h"
#include "rix/server/server_settings.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/process.h"
#include "rix/platform/registry.h"
#include "rix/platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_root;
std::string g_url;
std::shared_ptr<rix::platform::Process> g_server;
std::shared_ptr<rix::platform::Event> g_terminate;

void SetValue(const wchar_t* subKey, const wchar_t* name, uint32_t type, const std::string& data) {
  rix::platform::HKEY key = 0;
  rix::platform::RegCreateKey(rix::platform::HKEY_LOCAL_MACHINE, subKey,
                              rix::platform::KEY_ALL_ACCESS, &key, nullptr);
  rix::platform::RegSetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
  rix::platform::RegCloseKey(key);
}
void SetText(const wchar_t* name, const std::string& text) {
  SetValue(rix::kRegBaseKey, name, rix::platform::REG_SZ,
           rix::ToUtf16Le(rix::FromUtf8(text)) + std::string(2, '\0'));
}
void SetDword(const wchar_t* subKey, const wchar_t* name, uint32_t value) {
  SetValue(subKey, name, rix::platform::REG_DWORD, std::string(reinterpret_cast<char*>(&value), 4));
}

bool StartServer() {
  char pattern[] = "/tmp/rix-server-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  g_root = pattern;
  setenv("RIX_REGISTRY", (g_root + "/registry.db").c_str(), 1);
  setenv("RIX_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
  const std::string portFile = g_root + "/port";
  uint32_t error = 0;
  g_server = rix::platform::Process::Spawn(
      std::vector<std::string>{RIXMGMTD_PATH, "--port-file", portFile, "--log",
                               g_root + "/server.log", "--default", "echo"},
      {}, &error);
  if (!g_server) return false;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(portFile)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(portFile);
  int port = 0;
  in >> port;
  SetText(rix::kValServer, "127.0.0.1");
  SetDword(rix::kRegBaseKey, rix::kValServerPort, static_cast<uint32_t>(port));
  SetText(rix::kValVirtualPath, "/vp");
  SetText(rix::kValGUID, "{BENCH}");
  SetDword(rix::kRegRixKey, rix::kValTimeOutOfCGICall, 180000);
  g_terminate = rix::platform::Event::Create("RIX_BENCH_STOP", true, false, &error);
  if (!g_terminate) return false;
  g_url = "http://127.0.0.1:" + std::to_string(port) +
          "/vp/isapiRixDispatcher.dll?ID=bench&GUID={BENCH}";
  return true;
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string DirectPost(const std::string& body) {
  std::string reply;
  CURL* easy = curl_easy_init();
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Connection: close");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, g_url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return reply;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_RelayVsDirectPost(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  std::vector<double> direct;
  std::vector<double> relay;
  for (auto _ : state) {
    auto start = Clock::now();
    if (DirectPost(body).size() != body.size()) state.SkipWithError("direct post failed");
    direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    rix::CGIRequest request;
    request.terminateEvent = g_terminate;
    request.urlSuffix = L"?ID=bench";
    request.body = body.data();
    request.bodyLength = static_cast<int32_t>(body.size());
    if (rix::RunRixHTTPRequstThread(&request) != 200 || request.blob.size() != body.size()) {
      state.SkipWithError("relay failed");
    }
    relay.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["direct_median_us"] = Median(direct);
  state.counters["relay_median_us"] = Median(relay);
  state.counters["ratio"] = Median(relay) / Median(direct);
}
BENCHMARK(BM_RelayVsDirectPost)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Where the relay's time goes: the settings read, the HTTP client alone, and
// the post without the terminate watch (RunRixCGIPost), each against a direct
// POST timed in the same loop (the loop's pacing moves every figure).
void BM_RelayParts(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  std::vector<double> settings, client, post, direct;
  for (auto _ : state) {
    auto start = Clock::now();
    if (DirectPost(body).size() != body.size()) state.SkipWithError("direct post failed");
    direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    rix::ServerSettings s;
    rix::GetServerSettings(s);
    benchmark::DoNotOptimize(s);
    settings.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    {
      rix::AC_NET net;
      net.AddExtraHeader("Connection: close\r\n");
      net.CallCGIPost(g_url.c_str(), body.data(), static_cast<int>(body.size()), "", 0, "", "",
                      nullptr, nullptr, false, false);
      std::string reply;
      char piece[2047];
      for (int n; (n = net.ReadData(piece, sizeof piece)) > 0;) reply.append(piece, n);
      if (reply.size() != body.size()) state.SkipWithError("client post failed");
    }
    client.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    {
      rix::CGIRequest request;
      request.urlSuffix = L"?ID=bench";
      request.body = body.data();
      request.bodyLength = static_cast<int32_t>(body.size());
      if (rix::RunRixCGIPost(&request) != 0) state.SkipWithError("post failed");
    }
    post.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["direct_median_us"] = Median(direct);
  state.counters["settings_median_us"] = Median(settings);
  state.counters["client_median_us"] = Median(client);
  state.counters["post_median_us"] = Median(post);
}
BENCHMARK(BM_RelayParts)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!StartServer()) {
    std::fprintf(stderr, "server_bench: rixmgmtd did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server->Terminate(0);
  g_server->Wait(rix::platform::kInfinite);
  g_terminate.reset();
  rix::platform::RegCloseThreadConnection();
  std::filesystem::remove_all(g_root);
  return 0;
}
