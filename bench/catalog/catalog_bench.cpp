// Registration of a new service (type 1) into catalogues of 10, 100 and 1000
// services, against the baseline of parsing, extending and saving the same
// document with plain libxml2 calls and the same atomic replacement (temporary
// file, fsync, rename, fsync of the folder) that a registration does. The counter "ratio" is registration time
// over baseline time, both measured in this run.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"

namespace {

namespace fs = std::filesystem;

// A temporary root with its registry and application folder, removed at the end.
class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/rix-catalog-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    app_ = root_ / "app";
    fs::create_directories(app_);
    ::setenv("RIX_REGISTRY", (root_ / "registry.db").c_str(), 1);
    ::setenv("RIX_RUNTIME_DIR", root_.c_str(), 1);
    // Both variables already point into the new folder here, ahead of the first registry call, and
    // child code that reads them later sees the same root.
    rix::platform::HKEY key = 0;
    rix::platform::RegCreateKey(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegBaseKey,
                                rix::platform::KEY_ALL_ACCESS, &key, nullptr);
    std::string data = rix::ToUtf16Le(rix::FromUtf8(app_.string()));
    // The two zero bytes are the UTF-16 terminator, and the size passed below counts them: a path
    // of 10 ASCII characters is stored as 20 + 2 = 22 bytes.
    data.append(2, '\0');
    // RegisterSvcInfo is handed no document path, so the folder that holds Doc() is published
    // through this value.
    rix::platform::RegSetValue(key, rix::kValApplicationPath, rix::platform::REG_SZ, data.data(),
                               static_cast<uint32_t>(data.size()));
    rix::platform::RegCloseKey(key);
  }
  ~BenchRoot() {
    // The registry connection of this thread is closed before the folder with its database is
    // deleted.
    rix::platform::RegCloseThreadConnection();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    fs::remove_all(root_, ec);
  }
  fs::path Doc() const { return app_ / "RixSvcInfo.xml"; }

 private:
  fs::path root_;
  fs::path app_;
};

// Derives the paths from the id, so services with different ids get different paths. Name,
// description and authentication block are left to the caller; BuildCatalogue fills them in, the
// measured registration does not.
rix::SvcRegInfo Registration(const std::wstring& id) {
  rix::SvcRegInfo reg;
  reg.ID = id;
  reg.PLSVersion = L"1.0";
  reg.AddOnVersion = L"1.0.0001";
  reg.SvcPlugInDLLPath = L"/opt/rix/" + id + L"/plugin.so";
  reg.SvcUIBinaryPath = L"/opt/rix/" + id + L"/ui";
  reg.SvcUIBinaryCmd = L"--show";
  reg.SvcUIFullRunPath = reg.SvcUIBinaryPath;
  reg.SvcUninstallCmd = L"/opt/rix/" + id + L"/uninstall --quiet";
  reg.resourceDLLPath = rix::FromUtf8(RIX_BENCH_RES);
  return reg;
}

// A catalogue of `n` services, written by the code under test.
std::string BuildCatalogue(const BenchRoot& root, int n) {
  // Works on the document path directly and never goes through CRixMgrSvcInfo. The ids run from
  // svc0 to svc(n-1), so none of them equals the "new-service" registered later.
  rix::CRixUtilXml xml;
  const std::wstring doc = rix::FromUtf8(root.Doc().string());
  xml.CreateSvcInfoXml(doc);
  for (int i = 0; i < n; ++i) {
    rix::SvcRegInfo reg = Registration(L"svc" + std::to_wstring(i));
    reg.SvcName = L"Service " + std::to_wstring(i);
    reg.SvcDescription = L"Description of a service of the benchmark catalogue";
    reg.SvcAuthBlock = L"0123456789abcdef0123456789abcdef";
    xml.AddNewSvcInfo(doc, reg);
  }
  // The finished document is kept as raw bytes, so that Restore can put back exactly the same file
  // before each round.
  std::ifstream in(root.Doc(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncating matters because a round leaves a longer document behind, whose tail would otherwise
// survive. The stream closes on return, so the file is written out before any timing starts.
void Restore(const BenchRoot& root, const std::string& bytes) {
  std::ofstream out(root.Doc(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Plain libxml2: parse the file, append one element, save it the way a
// catalogue must be saved to survive a crash: into a temporary file that is
// synced, renamed over the old one, and the folder synced (the two fsyncs of
// every registration).
void BaselineOnce(const fs::path& doc) {
  xmlDocPtr d = xmlReadFile(doc.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  xmlNodePtr root = xmlDocGetRootElement(d);
  xmlNodePtr svc = xmlNewChild(root->last, nullptr, BAD_CAST "Svc", nullptr);
  xmlSetProp(svc, BAD_CAST "ID", BAD_CAST "baseline");
  xmlNewTextChild(svc, nullptr, BAD_CAST "SvcName", BAD_CAST "Baseline");
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(d, &text, &size, "UTF-8", 0);
  xmlFreeDoc(d);
  const std::string temp = doc.string() + ".baseline-tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, text, static_cast<size_t>(size)) == size && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  xmlFree(text);
  ok = ok && ::rename(temp.c_str(), doc.c_str()) == 0;
  const int dir = ::open(doc.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (!ok) std::abort();  // a baseline that did not save measures nothing
}

// Mean over the rounds of BaselineOnce alone: restoring happens before the clock is read, so each
// round extends the same n services instead of a growing document. `rounds` must be above zero.
double MeasureBaselineSeconds(const BenchRoot& root, const std::string& bytes, int rounds) {
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    Restore(root, bytes);
    const auto start = std::chrono::steady_clock::now();
    BaselineOnce(root.Doc());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Removes the element added by the last round, leaving the document as the caller had it.
  Restore(root, bytes);
  return total / rounds;
}

// Times registration by hand next to the library's own timer, because the ratio needs the figure
// inside this function. The baseline runs afterwards on the same root and the same bytes.
void BM_RegisterNewService(benchmark::State& state) {
  BenchRoot root;
  const int n = static_cast<int>(state.range(0));
  const std::string bytes = BuildCatalogue(root, n);
  // One object serves all rounds, so its construction is not in the measured time, while the file
  // beneath it is replaced before each round.
  rix::CRixMgrSvcInfo catalogue;
  double registerSeconds = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Restore(root, bytes);
    rix::SvcRegInfo reg = Registration(L"new-service");
    rix::SvcUpdateType type{};
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // The type check proves that the service was added as new. Without the restored document, a
    // second round would find "new-service" already there and measure another path.
    if (!catalogue.RegisterSvcInfo(reg, type) || type != rix::kSvcAddNew) {
      state.SkipWithError("registration failed");
      break;
    }
    registerSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++rounds;
  }
  // Without a completed round there is no mean to compute, and the division below would be by
  // zero.
  if (rounds == 0) return;
  const double baseline = MeasureBaselineSeconds(root, bytes, 20);
  const double mean = registerSeconds / static_cast<double>(rounds);
  state.counters["services"] = n;
  state.counters["register_us"] = mean * 1e6;
  state.counters["baseline_us"] = baseline * 1e6;
  // A mean of 600 us against a baseline of 200 us gives 3: registration costs three times the
  // plain libxml2 work.
  state.counters["ratio"] = mean / baseline;
  state.counters["doc_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RegisterNewService)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The baseline as a benchmark of its own, timed by the library, with the restore kept out by
// pausing the timer.
void BM_BaselineParseSave(benchmark::State& state) {
  BenchRoot root;
  const std::string bytes = BuildCatalogue(root, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Restore(root, bytes);
    state.ResumeTiming();
    BaselineOnce(root.Doc());
  }
  state.counters["services"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BaselineParseSave)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
