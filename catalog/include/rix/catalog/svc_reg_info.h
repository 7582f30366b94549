// The registration record of one plug-in service and the values of it that the
// catalogue document stores, by their names in the document. Shared by the XML
// utility, which reads and writes them, and the catalogue (rixagent_SvcInfo.h).
#pragma once

#include <string>

#include "rix/catalog/cntrixutil_Xml.h"

namespace rix {

// One plug-in service registration. Owned by whoever received it; lives for one
// registration.
struct SvcRegInfo {
  std::wstring ID;                  // 0 service identifier (key of every lookup)
  std::wstring PLSVersion;          // 1 service version as registered
  std::wstring storedPLSVersion;    // 2 PLSVersion found in the document
  std::wstring AddOnVersion;        // 3 add-on version as registered
  std::wstring storedAddOnVersion;  // 4 AddOnVersion found in the document
  std::wstring SvcName;             // 5 display name (resource string 101)
  std::wstring SvcPlugInDLLPath;    // 6 plug-in library path; may be empty
  std::wstring SvcUIBinaryPath;     // 7 UI program path
  std::wstring SvcUIBinaryCmd;      // 8 UI command-line text
  std::wstring SvcDescription;      // 9 description (resource string 102)
  std::wstring SvcUIFullRunPath;    // 10 UI program path with doubled backslashes
  std::wstring SvcUninstallCmd;     // 11 uninstaller command line
  std::wstring SvcUILogo;           // 12 exported logo file path
  std::wstring resourceDLLPath;     // 13 resource library path (not stored)
  std::wstring SvcAuthBlock;        // 14 authentication block
};

// The values of a registration that the catalogue stores, by their names in
// the document: the two version attributes of a `Svc`, then its child
// elements in document order.
struct SvcStoredValue {
  const char* name;
  std::wstring SvcRegInfo::*field;
};
inline constexpr SvcStoredValue kSvcStoredAttributes[] = {
    {kAttrPLSVersion, &SvcRegInfo::PLSVersion},
    {kAttrAddOnVersion, &SvcRegInfo::AddOnVersion},
};
inline constexpr SvcStoredValue kSvcStoredElements[] = {
    {"SvcName", &SvcRegInfo::SvcName},
    {"SvcPlugInDLLPath", &SvcRegInfo::SvcPlugInDLLPath},
    {"SvcUIBinaryPath", &SvcRegInfo::SvcUIBinaryPath},
    {"SvcUIBinaryCmd", &SvcRegInfo::SvcUIBinaryCmd},
    {"SvcUIFullRunPath", &SvcRegInfo::SvcUIFullRunPath},
    {"SvcUninstallCmd", &SvcRegInfo::SvcUninstallCmd},
    {"SvcDescription", &SvcRegInfo::SvcDescription},
    {"SvcUILogo", &SvcRegInfo::SvcUILogo},
    {"SvcAuthBlock", &SvcRegInfo::SvcAuthBlock},
};

// Calls `fn` with every stored value, the attributes first.
template <typename Fn>
void ForEachSvcStoredValue(Fn&& fn) {
  for (const SvcStoredValue& value : kSvcStoredAttributes) fn(value);
  for (const SvcStoredValue& value : kSvcStoredElements) fn(value);
}

}  // namespace rix
