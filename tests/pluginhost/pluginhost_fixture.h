// Shared set-up of the plug-in host tests: the catalogue's private root
// (registry, runtime folder, application folder with the page files), the
// built sample and test plug-ins, and a probe that reads a test plug-in's
// counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "catalog/catalog_fixture.h"
#include "rix/pluginhost/rixagent_PluginIsolation.h"
#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/platform/text.h"
#include "rix/common/util_win32_dll_imp.h"
#include "rix_test_paths.h"

namespace rix::pluginhost_test {

namespace fs = std::filesystem;
using catalog_test::GetRixDword;
using catalog_test::SetRixDword;
using catalog_test::TraceCapture;

inline fs::path BuildDir() { return rix_test::BuildDir(); }
inline fs::path SourceDir() { return rix_test::SourceDir(); }

// A test plug-in of tests/plugins by its target name ("rixtest_good").
inline std::wstring TestPlugin(const std::string& name) {
  return FromUtf8((BuildDir() / "tests" / "plugins" / ("lib" + name + ".so")).string());
}
inline std::wstring EchoPlugin() {
  return FromUtf8((BuildDir() / "examples" / "rixecho" / "librixecho.so").string());
}
inline std::wstring EchoResource() {
  return FromUtf8((BuildDir() / "examples" / "rixecho" / "librixecho_res.so").string());
}

// The counters every test plug-in keeps (tests/plugins/test_plugin.c).
struct RixTestCounts {
  long init;
  long deinit;
  long setData;
  long getData;
  long allocated;
  long freed;
  long deinitReturned;
};

inline constexpr const char* kCountsDirEnv = "RIXTEST_COUNTS_DIR";

// Reads a test plug-in's counters. In the manager's process (no
// RIXTEST_COUNTS_DIR) it loads the library a second time (the same instance as
// the host's); while it lives the library stays mapped, so the counters run on
// across the host's unloads and reloads. With RIXTEST_COUNTS_DIR set (plug-ins
// run in host processes of their own) it reads the file the plug-in keeps
// there, whose numbers add up across the plug-in's hosts.
class PluginProbe {
 public:
  explicit PluginProbe(const std::wstring& path) {
    if (const char* dir = std::getenv(kCountsDirEnv)) {
      std::string name = fs::weakly_canonical(fs::path(ToUtf8(path))).string();
      for (char& c : name) c = c == '/' ? '_' : c;
      file_ = fs::path(dir) / (name + ".counts");
    } else {
      dll_ = std::make_unique<OS::CDll>(path);
    }
  }
  RixTestCounts Counts() {
    RixTestCounts counts{};
    if (dll_) {
      reinterpret_cast<void (*)(RixTestCounts*)>(dll_->GetProc(L"RixTest_GetCounts"))(&counts);
    } else {
      std::ifstream(file_) >> counts.init >> counts.deinit >> counts.setData >> counts.getData >>
          counts.allocated >> counts.freed >> counts.deinitReturned;
    }
    return counts;
  }

 private:
  std::unique_ptr<OS::CDll> dll_;
  fs::path file_;
};

inline SvcRegInfo MakeReg(const std::wstring& id, const std::wstring& dllPath,
                          const std::wstring& addOnVersion = L"1") {
  SvcRegInfo reg;
  reg.ID = id;
  reg.PLSVersion = L"1";
  reg.AddOnVersion = addOnVersion;
  reg.SvcPlugInDLLPath = dllPath;
  reg.SvcUIBinaryPath = L"/usr/bin/true";
  reg.SvcUIBinaryCmd = L"--show";
  reg.SvcUninstallCmd = L"/usr/bin/true";
  reg.resourceDLLPath = EchoResource();
  return reg;
}

inline std::string Text(const CAccBuffer& buffer) {
  return buffer.GetLength() == 0
             ? std::string()
             : std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
}

// A read-only view: `text` must outlive it (a temporary lives to the end of the
// call it is an argument of).
inline CIPCMsgBuffer Bytes(const std::string& text) {
  return CIPCMsgBuffer::View(text.data(), static_cast<uint32_t>(text.size()));
}

// The catalogue's root plus the page files, so registrations render the page.
class PluginHostFixture : public catalog_test::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    fs::create_directories(app_ / "RIXHTML");
    for (const auto& entry : fs::directory_iterator(SourceDir() / "data" / "RIXHTML")) {
      fs::copy_file(entry.path(), app_ / "RIXHTML" / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }

  std::unique_ptr<CRixCNTPluginManager> NewHost() {
    return std::make_unique<CRixCNTPluginManager>();
  }
};

// Where a service's plug-in runs: in the manager, or in a host of its own.
enum class PluginMode { kInProcess, kIsolated };

// The plug-in host fixture run once per mode. Isolated, every service's library
// runs in a host (rixplughost) of its own, restarted quickly, and the test
// plug-ins keep their counters in files (PluginProbe).
class PluginModeFixture : public PluginHostFixture,
                          public ::testing::WithParamInterface<PluginMode> {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    if (!Isolated()) return;
    ::setenv(kPlugHostProgramEnv, (BuildDir() / "bin" / "rixplughost").c_str(), 1);
    ::setenv(kPlugHostBackoffEnv, "5,50", 1);
    fs::create_directories(root_ / "counts");
    ::setenv(kCountsDirEnv, (root_ / "counts").c_str(), 1);
    SetRixDword(L"PluginIsolation", 1);
  }
  void TearDown() override {
    for (const char* name : {kPlugHostProgramEnv, kPlugHostBackoffEnv, kCountsDirEnv}) {
      ::unsetenv(name);
    }
    PluginHostFixture::TearDown();
  }
  static bool Isolated() { return GetParam() == PluginMode::kIsolated; }
};

inline std::string ModeName(const ::testing::TestParamInfo<PluginMode>& info) {
  return info.param == PluginMode::kIsolated ? "Isolated" : "InProcess";
}

}  // namespace rix::pluginhost_test
