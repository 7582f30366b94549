// Download-and-verify throughput of the update engine against curl +
// sha256sum of the same 50 MB package from the same local server, in the
// same run.
//
// Engine: KvuDownloadEx fetches the manifest, checks its Ed25519 signature,
// downloads the package and checks its SHA-256 (hashed while it arrives).
// Baseline: `curl -s -o FILE URL && sha256sum FILE`, one after the other.
// The two alternate within each iteration. Counters: engine_MBps,
// baseline_MBps and ratio (engine throughput / baseline throughput; the goal
// is at least 0.8).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "package.h"
#include "rix/contracts/update_engine_abi.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = rix::updpkg;
using Clock = std::chrono::steady_clock;

// 50 × 1,048,576 = 52,428,800 bytes, a multiple of 8, so the eight-byte fill loop in World leaves
// no zero tail.
constexpr size_t kPayloadBytes = 50u << 20;
constexpr int kComponent = 4242;

using SetPropertyFn = int (*)(const char*, const char*);
using DownloadExFn = int (*)(KvuUpdateItem*, KvuServerInfo*, KvuCallback, void*, KvuContext);

// Everything both sides share: one signed package, the HTTP server that offers it and the loaded
// engine. The constructor's order matters, since each step uses files or values left by the one
// before.
struct World {
  fs::path root;
  fs::path package;  // on the server
  uint64_t packageBytes = 0;
  std::string url;  // the download address
  httplib::Server server;
  std::thread thread;
  void* engine = nullptr;
  DownloadExFn downloadEx = nullptr;

  World() {
    char pattern[] = "/tmp/rix-update-bench-XXXXXX";
    root = mkdtemp(pattern);
    const fs::path src = root / "src";
    fs::create_directories(src / "bin");
    {
      // The braces close the script, and so flush it, before PackFolder reads the folder.
      std::ofstream agent(src / "bin" / "agent");
      agent << "#!/bin/sh\nexit 0\n";
    }
    std::string data(kPayloadBytes, '\0');
    // A xorshift generator with a fixed seed: the bytes are the same on each run, yet too
    // irregular for compression to shrink, so the download stays near 50 MB. The seed must not be
    // zero, or every later value would be zero too.
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&data[i], &x, 8);
    }
    std::ofstream(src / "payload.bin", std::ios::binary).write(data.data(), data.size());

    pkg::SecretKey secret{};
    pkg::PublicKey pub{};
    pkg::GenerateKeyPair(secret, pub);
    // Gives srv/4242/1/9. These parts must match the component, platform and language in the
    // manifest, in EngineSeconds and in the baseline's URL.
    const fs::path dir = root / "srv" / std::to_string(kComponent) / "1" / "9";
    fs::create_directories(dir);
    pkg::Manifest m;
    m.component = kComponent;
    m.platform = 1;
    m.language = 9;
    m.version = pkg::ParseVersion("2.0");
    m.package = "bench.tar.gz";
    m.patchAgent = "bin/agent";
    package = dir / m.package;
    std::string error;
    pkg::PackFolder(src, package, error);
    // Size and hash describe the packed file, so they can be taken only after PackFolder has
    // written it.
    m.size = packageBytes = fs::file_size(package);
    m.sha256 = pkg::Sha256File(package);
    std::string signature;
    // The signature covers exactly the ManifestBody text, so every field must be set by now. The
    // signature line is appended after that text and is not part of what was signed.
    pkg::Sign(secret, pkg::ManifestBody(m), signature);
    std::ofstream(dir / pkg::kManifestFileName)
        << pkg::ManifestBody(m) << "signature=" << signature << "\n";

    const fs::path engineDir = root / "engine";
    fs::create_directories(engineDir);
    // The engine is copied into a directory of its own so that the ini beside it can carry the
    // public key generated for this run.
    fs::copy_file(RIX_BENCH_ENGINE, engineDir / rix::kvu::kEngineFileName);
    std::ofstream(engineDir / "VuVavezu.ini")
        << "PublicKey=" << pkg::ToHex(pub.data(), pub.size()) << "\n";
    engine = rix::platform::LoadDynamicLibrary((engineDir / rix::kvu::kEngineFileName).string());
    reinterpret_cast<SetPropertyFn>(rix::platform::FindLibrarySymbol(engine, "KvuSetProperty"))(
        rix::kvu::kLoaderPathProperty, engineDir.c_str());
    downloadEx =
        reinterpret_cast<DownloadExFn>(rix::platform::FindLibrarySymbol(engine, "KvuDownloadEx"));

    server.set_mount_point("/sentrel/download", (root / "srv").string());
    // Binding comes before the thread starts, so the port the system picked is already known when
    // url is built.
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    url = "http://127.0.0.1:" + std::to_string(port) + "/sentrel/download";
    fs::create_directories(root / "dest");
  }
  ~World() {
    // listen_after_bind returns only once the server is stopped; joining first would wait forever.
    server.stop();
    thread.join();
    rix::platform::FreeDynamicLibrary(engine);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  double EngineSeconds() {
    const std::string dest = (root / "dest").string();
    // Clears the last download before the clock starts, so that neither old files nor their
    // removal affect the time.
    for (const auto& entry : fs::directory_iterator(dest)) fs::remove(entry.path());
    KvuDestInfo destInfo{};
    destInfo.destination = dest.c_str();
    KvuUpdateItem item{};
    item.kind = 1;
    item.componentId = kComponent;
    item.platform = 1;
    item.language = 9;
    item.destInfo = &destInfo;
    // This local hides the member of the same name, the HTTP server.
    KvuServerInfo server{};
    server.url = url.c_str();
    const auto start = Clock::now();
    const int rc = downloadEx(&item, &server, nullptr, nullptr, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A time cannot be negative, so -1 marks failure for the caller.
    return rc == 0 ? seconds : -1;
  }

  double BaselineSeconds() {
    const fs::path file = root / "curl.out";
    // With -f an HTTP error makes curl exit non-zero, so && skips the hash and the exit code shows
    // the failure. Otherwise a short error page would be hashed and counted as a fast download.
    const std::string command = "curl -s -f -o " + file.string() + " " + url + "/" +
                                std::to_string(kComponent) + "/1/9/bench.tar.gz && sha256sum " +
                                file.string() + " >/dev/null";
    uint32_t error = 0;
    const auto start = Clock::now();
    auto process = rix::platform::Process::Spawn(std::vector<std::string>{"/bin/sh", "-c", command},
                                                 {}, &error);
    if (!process || process->Wait(600000) != rix::platform::kWaitObject0 ||
        process->ExitCode() != 0) {
      return -1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Done after the time is read, so it is not charged to the baseline.
    fs::remove(file);
    return seconds;
  }
};

void BM_DownloadAndVerify50MB(benchmark::State& state) {
  static World* world = new World();
  double engine = 0;
  double baseline = 0;
  for (auto _ : state) {
    const double e = world->EngineSeconds();
    const double b = world->BaselineSeconds();
    if (e < 0 || b < 0) {
      state.SkipWithError("a download failed");
      return;
    }
    engine += e;
    baseline += b;
  }
  const double megabytes =
      static_cast<double>(world->packageBytes) / 1e6 * static_cast<double>(state.iterations());
  // Decimal megabytes over summed seconds: a package of 52,500,000 bytes over 6 iterations is 315
  // MB, and 3 s in the engine gives 105.
  state.counters["engine_MBps"] = megabytes / engine;
  state.counters["baseline_MBps"] = megabytes / baseline;
  // Both sides move the same bytes, so the throughput ratio reduces to the inverse ratio of times:
  // 3 s baseline against 2.5 s engine gives 1.2.
  state.counters["ratio"] = baseline / engine;
}
BENCHMARK(BM_DownloadAndVerify50MB)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
