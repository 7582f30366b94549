// A throw-away installation for page tests and benchmarks: an application
// folder named by the registry's `Application Path`, the page files of the
// source tree copied into its RIXHTML folder, and a service catalogue written
// by the catalogue's own XML utility.
//
// The caller points RIX_REGISTRY at a private database first.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"

namespace rix::pagetest {

struct ServiceEntry {
  std::wstring id;
  std::wstring name;
  std::wstring description;
  std::wstring uiPath;
  std::wstring uiCmd;
  std::wstring logo;  // SvcUILogo; empty for none
};

// The source tree the program was built from.
inline std::filesystem::path SourceDir() { return RIX_PAGE_SOURCE_DIR; }

// The page files of the installation, as the source tree holds them.
inline std::filesystem::path SourcePageFolder() { return SourceDir() / "data" / "RIXHTML"; }

class PageInstall {
 public:
  // Lays out `appDir` (created) and makes it the application path.
  explicit PageInstall(std::filesystem::path appDir) : app_(std::move(appDir)) {
    namespace fs = std::filesystem;
    fs::create_directories(app_ / "RIXHTML");
    for (const auto& entry : fs::directory_iterator(SourcePageFolder())) {
      fs::copy_file(entry.path(), app_ / "RIXHTML" / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
    const std::wstring appText = FromUtf8(app_.string());
    if (!PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKey, kValApplicationPath,
                       appText.c_str(), platform::REG_SZ)) {
      throw std::runtime_error("could not set the application path");
    }
  }

  const std::filesystem::path& app() const { return app_; }
  std::filesystem::path page(const char* name) const { return app_ / "RIXHTML" / name; }
  std::filesystem::path catalogue() const { return app_ / "RixSvcInfo.xml"; }
  std::filesystem::path generated() const { return page("RIX_HTML_HASSVCINFO_Template.html"); }

  // Writes a catalogue holding `services`, in order, with their blocks.
  void WriteCatalogue(const std::vector<ServiceEntry>& services) const {
    CRixUtilXml xml;
    const std::wstring doc = FromUtf8(catalogue().string());
    if (!xml.CreateSvcInfoXml(doc)) throw std::runtime_error("could not create the catalogue");
    for (const auto& s : services) {
      SvcRegInfo reg;
      reg.ID = s.id;
      reg.PLSVersion = L"1.0";
      reg.AddOnVersion = L"1.0.0001";
      reg.SvcName = s.name;
      reg.SvcPlugInDLLPath = L"/opt/plugins/" + s.id + L".so";
      reg.SvcUIBinaryPath = s.uiPath;
      reg.SvcUIBinaryCmd = s.uiCmd;
      reg.SvcDescription = s.description;
      reg.SvcUninstallCmd = L"/opt/plugins/uninstall " + s.id;
      reg.SvcUILogo = s.logo;
      GenAuthenticationBlock(reg.SvcAuthBlock, s.uiPath + s.uiCmd);
      if (!xml.AddNewSvcInfo(doc, reg)) throw std::runtime_error("could not add a service");
    }
  }

 private:
  std::filesystem::path app_;
};

}  // namespace rix::pagetest
