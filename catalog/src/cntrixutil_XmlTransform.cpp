// The XML utility's XSLT 1.0 operation on libxslt: CRixUtilXml::XMLToHTML and
// the transformation under it (library rix_xslt, apart from the rest of the
// utility so that only the programs that render the page load libxslt).
#include <libxml/parser.h>
#include <libxslt/documents.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <iconv.h>

#include <cctype>
#include <mutex>
#include <string>

#include "cntrixutil_XmlEngine.h"
#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"

namespace rix {

using namespace xmldetail;

namespace xmldetail {
namespace {

xsltDocLoaderFunc gDefaultLoader = nullptr;

// Stylesheet imports and document(): local files only, no external DTD or entity.
xmlDocPtr SafeLoader(const xmlChar* uri, xmlDictPtr dict, int options, void* ctxt,
                     xsltLoadType type) {
  options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID |
               XML_PARSE_XINCLUDE);
  options |= XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  return gDefaultLoader(uri, dict, options, ctxt, type);
}

// libxslt's one-time set-up, before the first stylesheet is parsed: its
// messages go where the engine's go, and stylesheet imports and document()
// load through SafeLoader.
void InitTransformEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitEngine();
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, CollectGeneric);
    gDefaultLoader = xsltDocDefaultLoader;
    xsltSetLoaderFunc(SafeLoader);
  });
}

struct StylesheetDeleter {
  void operator()(xsltStylesheet* sheet) const noexcept { xsltFreeStylesheet(sheet); }
};
struct TransformContextDeleter {
  void operator()(xsltTransformContext* context) const noexcept {
    xsltFreeTransformContext(context);
  }
};
struct SecurityPrefsDeleter {
  void operator()(xsltSecurityPrefs* prefs) const noexcept { xsltFreeSecurityPrefs(prefs); }
};

std::wstring DecodeOutput(const std::string& bytes, const std::string& encoding) {
  std::string lower;
  for (char c : encoding)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.empty() || lower == "utf-8" || lower == "utf8") return FromUtf8(bytes);
  iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw _com_error(kHResultFail, L"Unsupported output encoding " + FromUtf8(encoding));
  }
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    throw _com_error(kHResultFail, L"Could not decode the output from " + FromUtf8(encoding));
  }
  out.resize(out.size() - outLeft);
  return FromUtf8(out);
}

}  // namespace

std::wstring Transform(xmlDoc* data, XmlDocPtr stylesheet) {
  InitTransformEngine();
  std::unique_ptr<xsltStylesheet, StylesheetDeleter> sheet(
      xsltParseStylesheetDoc(stylesheet.get()));
  if (!sheet) throw _com_error(kHResultFail, ErrorsOr(L"The stylesheet is not valid XSLT"));
  stylesheet.release();  // owned by the compiled stylesheet now
  if (sheet->errors > 0) throw _com_error(kHResultFail, ErrorsOr(L"The stylesheet has errors"));

  std::unique_ptr<xsltTransformContext, TransformContextDeleter> context(
      xsltNewTransformContext(sheet.get(), data));
  if (!context) throw _com_error(kHResultOutOfMemory, L"Could not create the transformation");
  // The stylesheet renders one string: it has no business with the network or
  // with writing files.
  std::unique_ptr<xsltSecurityPrefs, SecurityPrefsDeleter> prefs(xsltNewSecurityPrefs());
  if (!prefs) throw _com_error(kHResultOutOfMemory, L"Could not create the security settings");
  for (xsltSecurityOption option : {XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                    XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK}) {
    xsltSetSecurityPrefs(prefs.get(), option, xsltSecurityForbid);
  }
  xsltSetCtxtSecurityPrefs(prefs.get(), context.get());
  xsltSetCtxtParseOptions(
      context.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  XmlDocPtr result(
      xsltApplyStylesheetUser(sheet.get(), data, nullptr, nullptr, nullptr, context.get()));
  if (!result || context->state != XSLT_STATE_OK) {
    throw _com_error(kHResultFail, ErrorsOr(L"The transformation failed"));
  }

  xmlChar* text = nullptr;
  int length = 0;
  if (xsltSaveResultToString(&text, &length, result.get(), sheet.get()) != 0) {
    throw _com_error(kHResultFail, ErrorsOr(L"Could not serialise the transformation result"));
  }
  XmlCharPtr owned(text);
  std::string bytes(text ? reinterpret_cast<const char*>(text) : "",
                    text ? static_cast<size_t>(length) : 0);
  const xmlChar* encoding = nullptr;
  XSLT_GET_IMPORT_PTR(encoding, sheet.get(), encoding);
  return DecodeOutput(bytes, encoding ? reinterpret_cast<const char*>(encoding) : "");
}

}  // namespace xmldetail

bool CRixUtilXml::XMLToHTML(const std::wstring& xmlPath, const std::wstring& xsltPath,
                            std::wstring& html) {
  EngineErrorScope errors;
  XmlDocPtr data;
  XmlDocPtr styleDoc;
  if (!CreateXMLInstance(data) || !CreateXMLInstance(styleDoc)) return false;
  try {
    data = LoadDocument(xmlPath, DocumentKind::kData);
    if (!data) {
      RIX_TRACE(kTraceFatal,
                L"[RIX Client Util][XMLToHTML] Failed to load xml: \"%ls\" for svc info",
                xmlPath.c_str());
      return false;
    }
    styleDoc = LoadDocument(xsltPath, DocumentKind::kStylesheet);
    if (!styleDoc) {
      RIX_TRACE(kTraceFatal,
                L"[RIX Client Util][XMLToHTML] Failed to load xslt: \"%ls\" for HTML generation",
                xsltPath.c_str());
      return false;
    }
    html = Transform(data.get(), std::move(styleDoc));
    return true;
  } catch (const std::exception& error) {
    RIX_TRACE(kTraceFatal, L"[RIX Client Util][XMLToHTML] Failed to generate the HTML string");
    if (const auto* com = dynamic_cast<const _com_error*>(&error)) {
      DoDumpComError(*com);
    } else {
      DoDumpComError(_com_error(kHResultFail, FromUtf8(error.what())));
    }
    return false;
  }
}

}  // namespace rix
