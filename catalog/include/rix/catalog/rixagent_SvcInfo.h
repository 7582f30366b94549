// The service catalogue of the manager: the registration record of one plug-in
// service, and CRixMgrSvcInfo, which decides whether a registration is new,
// changed or unchanged, takes the service's name, description and logo out of
// its resource library, computes its authentication block and keeps the
// service-information document.
//
// Thread contract: any thread may call a CRixMgrSvcInfo; every public operation
// from RegisterSvcInfo to RemoveSvcInfo runs entirely under the object's lock, so
// the operations of one catalogue never overlap. The Do*, IsUpdateNeeded and
// UpdateAuthBlock steps take no lock: they are meant to be called under it (from
// RegisterSvcInfo / RemoveSvcInfo). Different catalogue objects do not exclude
// one another. The lock is taken inside the plug-in host's operation lock.
#pragma once

#include <memory>
#include <string>

#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/catalog/svc_info_edit.h"
#include "rix/catalog/svc_reg_info.h"

namespace UTIL {
class CCriticalSection;
}

namespace rix {

// A service's registration as the catalogue holds it, with its exported logo:
// what an update puts back when the new version did not install.
struct SvcRegistration {
  std::wstring id;
  bool registered = false;  // false: the service was not in the catalogue
  SvcRegInfo reg;           // the stored values (resourceDLLPath and stored* stay empty)
  std::string logo;         // the bytes of its logo file; empty when there is none
};
// True when both hold the same stored values and logo.
bool SameRegistration(const SvcRegistration& a, const SvcRegistration& b);

// The kind of change a registration made.
enum SvcUpdateType : int {
  kSvcAddNew = 1,
  kSvcUpdate = 2,
  kSvcNoNeedToUpdate = 3,
};

// Resource identifiers of a plug-in's resource library.
inline constexpr int kResSvcName = 101;
inline constexpr int kResSvcDescription = 102;
inline constexpr int kResSvcLogo = 103;
// Characters read of each resource string, terminator included.
inline constexpr size_t kResStringCapacity = 2047;
// Sub-path of the logo root below the application path, and the logo file name.
inline constexpr const wchar_t* kLogoRootSubPath = L"\\RIXLOGO";
inline constexpr const wchar_t* kLogoFileName = L"logo.gif";


// True when the generated page is missing or older than the document at
// `documentPath` (a program changed the catalogue without rendering it); false
// when either path is unknown or the document is missing.
bool IsPageOlderThanSvcInfo(const std::wstring& documentPath);

class CRixMgrSvcInfo {
 public:
  // Detects the XML engine and fixes the document path (application path +
  // "RixSvcInfo.xml"; empty when the application path cannot be read).
  CRixMgrSvcInfo();
  virtual ~CRixMgrSvcInfo();

  CRixMgrSvcInfo(const CRixMgrSvcInfo&) = delete;
  CRixMgrSvcInfo& operator=(const CRixMgrSvcInfo&) = delete;

  // Adds, updates or leaves the service; `type` tells which (SvcUpdateType).
  virtual bool RegisterSvcInfo(SvcRegInfo& reg, SvcUpdateType& type);
  // Renders the document into the panel page (defined with the page generation,
  // page_generation.cpp). Takes the lock.
  virtual bool GenerateHTML();
  // Creates the initial document (and sets RixNum to 0) when no file exists.
  virtual bool CreateSvcInfoIfMissing();
  // Clears `map` and fills it with (ID, SvcPlugInDLLPath); true only when at least
  // one pair was found.
  virtual bool GetPlugInDLLPaths(SvcValueMap& map);
  // The number of services of the document; false when there is no document.
  bool CountServices(uint32_t& count);
  virtual bool GetSvcAttributeValue(const std::wstring& id, const std::wstring& attribute,
                                    std::wstring& out);
  virtual bool GetSvcElementValue(const std::wstring& id, const std::wstring& element,
                                  std::wstring& out);
  // Removes the service's logo and its element.
  virtual bool RemoveSvcInfo(const std::wstring& id);
  // The registration of `id` as stored (registered false when the catalogue
  // has no such service); false when the document cannot be read.
  virtual bool ReadSvcRegistration(const std::wstring& id, SvcRegistration& out);
  // Makes the catalogue hold `before` again: its stored values and logo, or no
  // such service when it was not registered. Nothing of the resource library
  // is read. False when the document could not be changed.
  virtual bool PutBackSvcRegistration(const SvcRegistration& before);

  // Steps run under the lock by the operations above.
  virtual bool DoExportPluginResources(SvcRegInfo& reg);
  virtual bool DoRemovePluginResources(const std::wstring& id);
  virtual bool IsUpdateNeeded(const SvcRegInfo& reg);
  virtual bool UpdateAuthBlock(SvcRegInfo& reg);

  const std::wstring& GetDocumentPath() const noexcept { return documentPath; }

 protected:
  std::wstring documentPath;
  CRixUtilXml xml;
  // The catalogue's lock; lock before use with UTIL::CAutoEnterCriticalSection.
  std::unique_ptr<UTIL::CCriticalSection> lock;
};

}  // namespace rix
