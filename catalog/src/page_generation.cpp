// Page generation: CRixMgrSvcInfo::GenerateHTML renders the catalogue through the
// page's stylesheet into the token template and saves the generated page
// (rix/page/rixmgr_HTMLParser.h holds the page files and tokens).
#include <filesystem>
#include <string>
#include <system_error>

#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/common/ut_CThreadImp.h"
#include "rix/page/rixmgr_HTMLParser.h"

namespace rix {
namespace {

// Capacity of each page path, in characters.
constexpr uint32_t kPagePathCapacity = 261;

// Application path joined with `subPath`; empty when the application path is
// unknown.
std::wstring PagePath(const wchar_t* subPath) {
  std::wstring buffer(kPagePathCapacity, L'\0');
  GetRixDirs(buffer.data(), kPagePathCapacity, subPath);
  buffer.resize(buffer.find(L'\0'));
  return buffer;
}

}  // namespace

bool CRixMgrSvcInfo::GenerateHTML() {
  UTIL::CAutoEnterCriticalSection guard(lock.get());

  if (!xml.IsReady()) {
    RIX_TRACE(kTraceError,
              L"[RIX Client] MSXMl version \"%d\" is not adequate to perform XSLT "
              L"transformation. HTML generation aborted.",
              static_cast<int>(xml.GetXmlVersion()));
    return false;
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client] MSXMl version \"%d\" is being used.",
            static_cast<int>(xml.GetXmlVersion()));

  const std::wstring xsltPath = PagePath(kPageXsltSubPath);
  const std::wstring templatePath = PagePath(kPageTokenTemplateSubPath);
  const std::wstring pagePath = PagePath(kPageGeneratedSubPath);
  const std::wstring cssPath = PagePath(kPageCssSubPath);
  const std::wstring ajaxPath = PagePath(kPageAjaxSubPath);
  const std::wstring spacerPath = PagePath(kPageSpacerSubPath);

  std::wstring list;
  if (!xml.XMLToHTML(documentPath, xsltPath, list)) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client] Generation of HTML Template failed. No update was made to the HTML "
              L"template.");
    return false;
  }

  CRixMgrHTMLParser parser;
  if (!parser.LoadFile(templatePath)) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] Could not open \"%ls\". New HTML could not be generated",
              templatePath.c_str());
    return false;
  }
  // The list goes in first: it may hold the later tokens itself.
  parser.ReplaceToken(kTokenListContent, list);
  // Links in the page are file URLs, so any folder name works.
  parser.ReplaceToken(kTokenCssFilePath, FileUrlFromPath(cssPath));
  parser.ReplaceToken(kTokenAjaxFilePath, FileUrlFromPath(ajaxPath));
  parser.ReplaceToken(kToken1SpFilePath, FileUrlFromPath(spacerPath));

  if (!parser.SaveFile(pagePath)) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] Could not save \"%ls\". New HTML could not be generated",
              pagePath.c_str());
    return false;
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client] New HTML has been successfully generated");
  return true;
}

bool IsPageOlderThanSvcInfo(const std::wstring& documentPath) {
  namespace fs = std::filesystem;
  const std::wstring pagePath = PagePath(kPageGeneratedSubPath);
  if (documentPath.empty() || pagePath.empty()) return false;
  std::error_code ec;
  const fs::file_time_type document = fs::last_write_time(ToUtf8(documentPath), ec);
  if (ec) return false;
  const fs::file_time_type page = fs::last_write_time(ToUtf8(pagePath), ec);
  return ec || page < document;
}

}  // namespace rix
