// The manager's service catalogue. See rixagent_SvcInfo.h.
#include "rix/catalog/rixagent_SvcInfo.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/common/ut_CThreadImp.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"
#include "rix/platform/registry.h"
// The resource library contract lives in the plug-in SDK's public header.
#include "rixsdk/rixsdk_resource.h"

namespace rix {
namespace {

namespace fs = std::filesystem;

fs::path FsPath(const std::wstring& text) { return fs::path(ToUtf8(text)); }

// A resource string as the buffer of kResStringCapacity characters holds it.
std::wstring ResourceString(RixResource_LookupFn lookup, int id) {
  const void* data = nullptr;
  size_t size = 0;
  if (!lookup || !lookup(id, RIXSDK_RES_TYPE_STRING, &data, &size) || !data) return {};
  std::string_view bytes(static_cast<const char*>(data), size);
  bytes = bytes.substr(0, bytes.find('\0'));
  std::wstring text = FromUtf8(bytes);
  if (text.size() > kResStringCapacity - 1) text.resize(kResStringCapacity - 1);
  return text;
}

}  // namespace

CRixMgrSvcInfo::CRixMgrSvcInfo()
    : documentPath(SvcInfoDocumentPath()), lock(std::make_unique<UTIL::CCriticalSection>()) {}

CRixMgrSvcInfo::~CRixMgrSvcInfo() = default;

bool CRixMgrSvcInfo::CreateSvcInfoIfMissing() {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  std::error_code ec;
  if (!documentPath.empty() && fs::exists(FsPath(documentPath), ec)) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] SvcInfo XML is already exist. Skipped XML creation.");
    return true;
  }
  RIX_TRACE(kTraceInfo,
            L"[RIX Client] SvcInfo XML does not exist OR is invalid. Will create a new one.");
  const uint32_t zero = 0;
  PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &zero, platform::REG_DWORD);
  return xml.CreateSvcInfoXml(documentPath);
}

bool CRixMgrSvcInfo::RegisterSvcInfo(SvcRegInfo& reg, SvcUpdateType& type) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  // The ID names the service's logo folder; one that could lead elsewhere is
  // never written anywhere.
  if (!IsSafeServiceId(reg.ID)) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client] Refused the registration of service ID \"%ls\": an ID must not be "
              L"empty, \".\" or \"..\" nor hold \"/\", \"\\\" or NUL.",
              reg.ID.c_str());
    return false;
  }
  const bool known = xml.HasRegisteredBefore(documentPath, reg);
  const bool changed = IsUpdateNeeded(reg);

  if (known && !changed) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] Svc Update Type: No need to update");
    type = kSvcNoNeedToUpdate;
    return true;
  }
  if (known) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] Svc Update Type: Update");
    type = kSvcUpdate;
  } else {
    RIX_TRACE(kTraceInfo, L"[RIX Client] Svc Update Type: Add New Svc info");
    type = kSvcAddNew;
  }
  if (!DoExportPluginResources(reg)) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client] Could not export resources from plug-in service resource resource "
              L"DLL.");
    return false;
  }
  if (known) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] Successfully exported resources from plug-in service resource "
              L"resource DLL. Will update registered data to Svc info XML.");
  } else {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] Successfully exported resources from plug-in service resource "
              L"resource DLL. Will add new registered data to Svc info XML.");
  }
  UpdateAuthBlock(reg);
  if (known) {
    // Check before the old element goes: a value the document cannot hold must
    // not cost the service its registration.
    if (const wchar_t* field = FindUnstorableField(reg)) {
      RIX_TRACE(kTraceFatal,
                L"[RIX Client] The value of %ls holds a character that XML cannot store. The "
                L"registered data was left as it was.",
                field);
      return false;
    }
    if (!xml.RunRemoveSvcElement(documentPath, reg.ID)) return false;
  }
  return xml.AddNewSvcInfo(documentPath, reg);
}

bool CRixMgrSvcInfo::IsUpdateNeeded(const SvcRegInfo& reg) {
  return reg.AddOnVersion != reg.storedAddOnVersion || reg.PLSVersion != reg.storedPLSVersion;
}

bool CRixMgrSvcInfo::UpdateAuthBlock(SvcRegInfo& reg) {
  return GenAuthenticationBlock(reg.SvcAuthBlock, reg.SvcUIBinaryPath + reg.SvcUIBinaryCmd) == 1;
}

bool CRixMgrSvcInfo::DoExportPluginResources(SvcRegInfo& reg) {
  std::wstring logoRoot;
  if (!SvcLogoRoot(logoRoot)) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][DoExportPluginResources] The logo folder is unknown: the application "
              L"path could not be read.");
    return false;
  }
  if (!IsSafeServiceId(reg.ID)) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][DoExportPluginResources] Refused the service ID \"%ls\": it cannot "
              L"name a logo folder.",
              reg.ID.c_str());
    return false;
  }
  std::error_code ec;
  const fs::path root = FsPath(logoRoot);
  if (!fs::exists(root, ec)) fs::create_directories(root, ec);

  RIX_TRACE(kTraceInfo,
            L"[RIX Client][DoExportPluginResources] Attempt to load plug-in resources from \"%ls\"",
            reg.resourceDLLPath.c_str());
  bool result = false;
  // Run as root: only a library that no other account can replace.
  platform::LibraryHandle library =
      platform::LoadTrustedDynamicLibrary(ToUtf8(reg.resourceDLLPath));
  if (!library && platform::GetLastError() == platform::kErrAccessDenied) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][DoExportPluginResources] Refused the resource DLL \"%ls\": %ls",
              reg.resourceDLLPath.c_str(), FromUtf8(platform::DynamicLibraryError()).c_str());
  }
  if (library) {
    auto lookup = reinterpret_cast<RixResource_LookupFn>(
        platform::FindLibrarySymbol(library, RIXSDK_RESOURCE_LOOKUP_NAME));
    reg.SvcName = ResourceString(lookup, kResSvcName);
    reg.SvcDescription = ResourceString(lookup, kResSvcDescription);
    fs::create_directory(root / FsPath(reg.ID), ec);

    const void* data = nullptr;
    size_t size = 0;
    if (!lookup || !lookup(kResSvcLogo, RIXSDK_RES_TYPE_GIF, &data, &size) || !data) size = 0;
    reg.SvcUILogo = logoRoot + L"/" + reg.ID + L"/" + kLogoFileName;
    uint32_t error = 0;
    if (!ReplaceFileAtomically(ToUtf8(reg.SvcUILogo),
                               std::string_view(static_cast<const char*>(data), size), &error)) {
      RIX_TRACE(kTraceError,
                L"[RIX Client][DoExportPluginResources] Could not write the logo file %ls error %d",
                reg.SvcUILogo.c_str(), static_cast<int>(error));
    }
    RIX_TRACE(kTraceInfo, L"[RIX Client][DoExportPluginResources] Output Logo file: %ls size %d ",
              reg.SvcUILogo.c_str(), static_cast<int>(size));
    result = true;
    platform::FreeDynamicLibrary(library);
  } else {
    reg.SvcName.clear();
    reg.SvcDescription.clear();
    reg.SvcUILogo.clear();
    RIX_TRACE(kTraceFatal, L"[RIX Client][DoExportPluginResources] Load ResourceDLL \"%ls\" fail",
              reg.resourceDLLPath.c_str());
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client][DoExportPluginResources] SvcName = \"%ls\"",
            reg.SvcName.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][DoExportPluginResources] Description = \"%ls\"",
            reg.SvcDescription.c_str());
  RIX_TRACE(kTraceInfo,
            L"[RIX Client][DoExportPluginResources] Plug-in service button icon path = \"%ls\"",
            reg.SvcUILogo.c_str());
  return result;
}

bool CRixMgrSvcInfo::DoRemovePluginResources(const std::wstring& id) { return RemoveSvcLogo(id); }

bool CRixMgrSvcInfo::RemoveSvcInfo(const std::wstring& id) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  const bool resources = DoRemovePluginResources(id);
  return RemoveSvcElement(xml, documentPath, id, resources);
}

namespace {

// Where the logo of service `id` is exported to; false when unknown.
bool LogoFile(const std::wstring& id, fs::path& file) {
  std::wstring logoRoot;
  if (!SvcLogoRoot(logoRoot) || !IsSafeServiceId(id)) return false;
  file = FsPath(logoRoot + L"/" + id + L"/" + kLogoFileName);
  return true;
}

}  // namespace

bool SameRegistration(const SvcRegistration& a, const SvcRegistration& b) {
  if (a.id != b.id || a.registered != b.registered) return false;
  if (!a.registered) return true;
  bool same = a.logo == b.logo;
  ForEachSvcStoredValue([&](const SvcStoredValue& value) {
    same = same && a.reg.*value.field == b.reg.*value.field;
  });
  return same;
}

bool CRixMgrSvcInfo::ReadSvcRegistration(const std::wstring& id, SvcRegistration& out) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  out = SvcRegistration{};
  out.id = id;
  if (!xml.GetSvcRegInfo(documentPath, id, out.reg, out.registered)) return false;
  fs::path logo;
  std::error_code ec;
  if (out.registered && LogoFile(id, logo) && fs::is_regular_file(logo, ec)) {
    std::ifstream in(logo, std::ios::binary);
    out.logo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return true;
}

bool CRixMgrSvcInfo::PutBackSvcRegistration(const SvcRegistration& before) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  SvcRegInfo current;
  bool registered = false;
  if (!xml.GetSvcRegInfo(documentPath, before.id, current, registered)) return false;
  if (!before.registered) {
    if (!registered) return true;
    DoRemovePluginResources(before.id);
    return xml.RunRemoveSvcElement(documentPath, before.id);
  }
  if (!IsSafeServiceId(before.id)) return false;
  if (registered && !xml.RunRemoveSvcElement(documentPath, before.id)) return false;
  if (!xml.AddNewSvcInfo(documentPath, before.reg)) return false;
  fs::path logo;
  if (LogoFile(before.id, logo)) {
    std::error_code ec;
    fs::create_directories(logo.parent_path(), ec);
    uint32_t error = 0;
    if (!ReplaceFileAtomically(logo.string(), before.logo, &error)) {
      RIX_TRACE(kTraceError,
                L"[RIX Client][PutBackSvcRegistration] Could not write the logo file %ls error %d",
                FromUtf8(logo.string()).c_str(), static_cast<int>(error));
    }
  }
  return true;
}

bool CRixMgrSvcInfo::GetPlugInDLLPaths(SvcValueMap& map) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  map.clear();
  if (!xml.GetElmtValueList(documentPath, L"SvcPlugInDLLPath", map)) {
    RIX_TRACE(kTraceError, L"[RIX Client] Error occurred when getting DLL path from svc info xml");
    return false;
  }
  if (map.empty()) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] The queried info from svc info XML is empty");
    return false;
  }
  return true;
}

bool CRixMgrSvcInfo::CountServices(uint32_t& count) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  return CountSvcElements(xml, documentPath, count);
}

bool CRixMgrSvcInfo::GetSvcAttributeValue(const std::wstring& id, const std::wstring& attribute,
                                          std::wstring& out) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  return xml.GetSvcAttributeValue(documentPath, id, attribute, out);
}

bool CRixMgrSvcInfo::GetSvcElementValue(const std::wstring& id, const std::wstring& element,
                                        std::wstring& out) {
  UTIL::CAutoEnterCriticalSection guard(lock.get());
  return xml.GetSvcElementValue(documentPath, id, element, out);
}

}  // namespace rix
