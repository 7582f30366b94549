// The service catalogue loader on arbitrary bytes: the input is written as
// the application folder's RixSvcInfo.xml (in the temporary root), then read
// the ways the manager reads it: the plug-in paths at start-up, each listed
// service's version and library by its (file-given) ID, and a registration
// that loads, changes and saves the document.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/platform/text.h"

namespace {

std::string g_document;

void WriteDocument(const uint8_t* data, size_t size) {
  std::ofstream out(g_document, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_document = rix::fuzz::AppFolder() + "/RixSvcInfo.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteDocument(data, size);
  rix::CRixMgrSvcInfo catalogue;
  rix::SvcValueMap paths;
  catalogue.GetPlugInDLLPaths(paths);
  int looked = 0;
  for (const auto& [id, path] : paths) {
    if (++looked > 4) break;
    std::wstring value;
    catalogue.GetSvcAttributeValue(id, L"AddOnVersion", value);
    catalogue.GetSvcElementValue(id, L"SvcPlugInDLLPath", value);
  }
  // A registration without a resource library: the document is loaded,
  // changed and saved (in the temporary application folder).
  rix::SvcRegInfo reg;
  reg.ID = L"fuzz";
  reg.PLSVersion = L"1";
  reg.AddOnVersion = L"1";
  reg.SvcUIBinaryPath = L"/bin/true";
  rix::SvcUpdateType type{};
  catalogue.RegisterSvcInfo(reg, type);
  return 0;
}
