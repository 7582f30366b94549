// The catalogue's document and logo folders, changed without a CRixMgrSvcInfo:
// what CRixMgrSvcInfo does to them itself, for a program that edits the
// catalogue but never renders the page (the uninstaller). Nothing here refers
// to the page generation, so such a program links neither the page nor libxslt.
//
// Thread contract: no lock; the caller serialises the changes of one document
// (CRixMgrSvcInfo calls these under its own lock).
#pragma once

#include <cstdint>
#include <string>

#include "rix/catalog/cntrixutil_Xml.h"

namespace rix {

// True when `id` can name a folder directly below the logo root: not empty, not
// "." or "..", and without "/", "\\" or NUL.
bool IsSafeServiceId(const std::wstring& id);
// The logo root (application path + "/RIXLOGO"); false when the application path
// is unknown, so that nothing is ever written relative to "/".
bool SvcLogoRoot(std::wstring& root);
// The catalogue document: application path + "RixSvcInfo.xml"; empty when the
// application path cannot be read.
std::wstring SvcInfoDocumentPath();

// Removes the exported logo of service `id` and its folder, when the folder is
// then empty; every step that fails is traced and the rest goes on. Always true.
bool RemoveSvcLogo(const std::wstring& id);
// Removes the element of service `id` from the document at `documentPath` (the
// installed count goes down). True when it is gone and `logoRemoved` (what
// removing its logo gave); otherwise the failure is traced.
bool RemoveSvcElement(CRixUtilXml& xml, const std::wstring& documentPath, const std::wstring& id,
                      bool logoRemoved);
// The number of services of the document at `documentPath`; false when there is
// no document or it cannot be read.
bool CountSvcElements(CRixUtilXml& xml, const std::wstring& documentPath, uint32_t& count);

}  // namespace rix
