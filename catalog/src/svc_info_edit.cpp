// The catalogue's document and logo folders changed without a CRixMgrSvcInfo.
// See svc_info_edit.h.
#include "rix/catalog/svc_info_edit.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"

namespace rix {
namespace {

namespace fs = std::filesystem;

// Capacities of the path buffers, in characters.
constexpr uint32_t kDocumentPathCapacity = 261;
constexpr uint32_t kLogoRootCapacity = 2048;

fs::path FsPath(const std::wstring& text) { return fs::path(ToUtf8(text)); }

}  // namespace

bool IsSafeServiceId(const std::wstring& id) {
  if (id.empty() || id == L"." || id == L"..") return false;
  return id.find_first_of(std::wstring_view(L"/\\\0", 3)) == std::wstring::npos;
}

bool SvcLogoRoot(std::wstring& root) {
  std::wstring buffer(kLogoRootCapacity, L'\0');
  if (!GetRixDirs(buffer.data(), kLogoRootCapacity, kLogoRootSubPath)) return false;
  buffer.resize(buffer.find(L'\0'));
  if (buffer.empty()) return false;
  root = std::move(buffer);
  return true;
}

std::wstring SvcInfoDocumentPath() {
  std::wstring buffer(kDocumentPathCapacity, L'\0');
  if (!GetRixDirs(buffer.data(), kDocumentPathCapacity, kSvcInfoFileName)) return {};
  buffer.resize(buffer.find(L'\0'));
  return buffer;
}

bool RemoveSvcLogo(const std::wstring& id) {
  std::wstring logoRoot;
  if (!SvcLogoRoot(logoRoot)) {
    RIX_TRACE(kTraceError,
              L"[RIX Client][DoRemovePluginResources] The logo folder is unknown: the application "
              L"path could not be read. Nothing was removed.");
    return true;
  }
  if (!IsSafeServiceId(id)) {
    RIX_TRACE(kTraceError,
              L"[RIX Client][DoRemovePluginResources] Refused the service ID \"%ls\": it cannot "
              L"name a logo folder. Nothing was removed.",
              id.c_str());
    return true;
  }
  const std::wstring folder = logoRoot + L"/" + id;
  const std::wstring file = folder + L"/" + kLogoFileName;
  std::error_code ec;
  if (!fs::remove(FsPath(file), ec)) {
    RIX_TRACE(kTraceInfo, L"[RIX Client][DoRemovePluginResources] Remove file %ls error %d",
              file.c_str(), -1);
  }
  // Only an empty folder is removed: anything else a service put there stays.
  auto removeFolder = [&] {
    std::error_code folderEc;
    return fs::is_directory(FsPath(folder), folderEc) && fs::remove(FsPath(folder), folderEc);
  };
  if (removeFolder()) return true;
  RIX_TRACE(kTraceInfo,
            L"[RIX Client][DoRemovePluginResources] Remove folder %ls error %d.Retry again",
            folder.c_str(), -1);
  if (removeFolder()) {
    RIX_TRACE(kTraceInfo, L"[RIX Client][DoRemovePluginResources] Remove folder %ls succeeded.",
              folder.c_str());
  } else {
    RIX_TRACE(kTraceInfo, L"[RIX Client][DoRemovePluginResources] Remove folder %ls error %d.",
              folder.c_str(), -1);
  }
  return true;
}

bool RemoveSvcElement(CRixUtilXml& xml, const std::wstring& documentPath, const std::wstring& id,
                      bool logoRemoved) {
  const bool element = xml.RunRemoveSvcElement(documentPath, id);
  if (logoRemoved && element) return true;
  RIX_TRACE(kTraceError,
            L"[RIX Client] Error occurred when removing svc data (ID:%ls) from svc info xml",
            id.c_str());
  return false;
}

bool CountSvcElements(CRixUtilXml& xml, const std::wstring& documentPath, uint32_t& count) {
  std::error_code ec;
  if (documentPath.empty() || !fs::exists(FsPath(documentPath), ec)) return false;
  SvcValueMap map;
  if (!xml.GetElmtValueList(documentPath, L"SvcPlugInDLLPath", map)) return false;
  count = static_cast<uint32_t>(map.size());
  return true;
}

}  // namespace rix
