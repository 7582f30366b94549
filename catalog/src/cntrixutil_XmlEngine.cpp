// libxml2/libxslt plumbing for the XML utility. See cntrixutil_XmlEngine.h.
#include "cntrixutil_XmlEngine.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxslt/documents.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "rix/agent/rixagent_SvcInfo.h"
#include "rix/common/text.h"

namespace rix {

bool IsXmlStorable(const std::wstring& text) {
  for (wchar_t c : text) {
    const uint32_t u = static_cast<uint32_t>(c);
    const bool ok = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
                    (u >= 0xE000 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0x10FFFF);
    if (!ok) return false;
  }
  return true;
}

const wchar_t* FindUnstorableField(const SvcRegInfo& reg) {
  struct Field {
    const wchar_t* name;
    const std::wstring SvcRegInfo::*member;
  };
  static constexpr Field kStored[] = {
      {L"ID", &SvcRegInfo::ID},
      {L"PLSVersion", &SvcRegInfo::PLSVersion},
      {L"AddOnVersion", &SvcRegInfo::AddOnVersion},
      {L"SvcName", &SvcRegInfo::SvcName},
      {L"SvcPlugInDLLPath", &SvcRegInfo::SvcPlugInDLLPath},
      {L"SvcUIBinaryPath", &SvcRegInfo::SvcUIBinaryPath},
      {L"SvcUIBinaryCmd", &SvcRegInfo::SvcUIBinaryCmd},
      {L"SvcUIFullRunPath", &SvcRegInfo::SvcUIFullRunPath},
      {L"SvcUninstallCmd", &SvcRegInfo::SvcUninstallCmd},
      {L"SvcDescription", &SvcRegInfo::SvcDescription},
      {L"SvcUILogo", &SvcRegInfo::SvcUILogo},
      {L"SvcAuthBlock", &SvcRegInfo::SvcAuthBlock},
  };
  for (const Field& field : kStored) {
    if (!IsXmlStorable(reg.*field.member)) return field.name;
  }
  return nullptr;
}

namespace xmldetail {
namespace {

thread_local std::string tlsErrors;

void AppendError(const char* message) {
  if (!message) return;
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (!tlsErrors.empty()) tlsErrors += "; ";
  if (tlsErrors.size() < 4096) tlsErrors += text;
}

void CollectStructured(void*, xmlErrorPtr error) {
  if (error) AppendError(error->message);
}

void CollectGeneric(void*, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Generic messages arrive in pieces; join them without separators.
  if (tlsErrors.size() < 4096) tlsErrors += buffer;
}

xsltDocLoaderFunc gDefaultLoader = nullptr;

// Stylesheet imports and document(): local files only, no external DTD or entity.
xmlDocPtr SafeLoader(const xmlChar* uri, xmlDictPtr dict, int options, void* ctxt,
                     xsltLoadType type) {
  options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID |
               XML_PARSE_XINCLUDE);
  options |= XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  return gDefaultLoader(uri, dict, options, ctxt, type);
}

std::wstring ErrorsOr(const wchar_t* fallback) {
  std::wstring text = EngineErrorScope::Text();
  return text.empty() ? std::wstring(fallback) : std::wstring(fallback) + L": " + text;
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
struct XmlBufferDeleter {
  void operator()(xmlBuffer* buffer) const noexcept { xmlBufferFree(buffer); }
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

void InitEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, CollectGeneric);
    gDefaultLoader = xsltDocDefaultLoader;
    xsltSetLoaderFunc(SafeLoader);
  });
}

EngineErrorScope::EngineErrorScope() {
  InitEngine();
  prevStructuredContext_ = xmlStructuredErrorContext;
  prevStructured_ = xmlStructuredError;
  prevGenericContext_ = xmlGenericErrorContext;
  prevGeneric_ = xmlGenericError;
  tlsErrors.clear();
  xmlSetStructuredErrorFunc(nullptr, CollectStructured);
  xmlSetGenericErrorFunc(nullptr, CollectGeneric);
}

EngineErrorScope::~EngineErrorScope() {
  xmlSetStructuredErrorFunc(prevStructuredContext_, prevStructured_);
  xmlSetGenericErrorFunc(prevGenericContext_, prevGeneric_);
}

std::wstring EngineErrorScope::Text() { return FromUtf8(tlsErrors); }

namespace {

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const noexcept { xmlFreeParserCtxt(context); }
};

// The parser meets a document type declaration (with or without an internal
// subset): a data document carrying one is not ours, and its entities could
// make every later read expand one declaration thousands of times. The parse
// stops here, before any declaration is read.
void RefuseDocumentType(void* ctx, const xmlChar* /*name*/, const xmlChar* /*externalId*/,
                        const xmlChar* /*systemId*/) {
  auto* context = static_cast<xmlParserCtxt*>(ctx);
  *static_cast<bool*>(context->_private) = true;
  xmlStopParser(context);
}

}  // namespace

XmlDocPtr LoadDocument(const std::wstring& path, DocumentKind kind) {
  InitEngine();
  const std::string file = ToUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty() || bytes.size() > INT_MAX) return nullptr;
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  options |= kind == DocumentKind::kData ? XML_PARSE_NOBLANKS : XML_PARSE_NOCDATA;
  if (kind != DocumentKind::kData) {
    return XmlDocPtr(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), file.c_str(),
                                   nullptr, options));
  }
  std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
  if (!context || context->sax == nullptr) return nullptr;
  bool hasDocumentType = false;
  context->_private = &hasDocumentType;
  context->sax->internalSubset = RefuseDocumentType;
  XmlDocPtr doc(xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()),
                                  file.c_str(), nullptr, options));
  if (hasDocumentType || (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr))) {
    return nullptr;
  }
  return doc;
}

void SaveDocument(xmlDoc* doc, const std::wstring& path) {
  std::unique_ptr<xmlBuffer, XmlBufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) throw _com_error(kHResultOutOfMemory, L"Could not allocate the output buffer");
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
  if (!save) throw _com_error(kHResultOutOfMemory, L"Could not start the serialiser");
  const long written = xmlSaveDoc(save, doc);
  const int closed = xmlSaveClose(save);
  if (written < 0 || closed < 0) {
    throw _com_error(kHResultFail, ErrorsOr(L"Could not serialise the document"));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                               static_cast<size_t>(xmlBufferLength(buffer.get())));
  uint32_t error = 0;
  if (!ReplaceFileAtomically(ToUtf8(path), bytes, &error)) {
    throw _com_error(HResultFromWin32(error), L"Could not save \"" + path + L"\"");
  }
}

XPathQuery::XPathQuery(xmlDoc* doc) : context_(xmlXPathNewContext(doc)) {
  if (!context_) throw _com_error(kHResultOutOfMemory, L"Could not create an XPath context");
}

std::vector<xmlNode*> XPathQuery::Select(const std::string& expression) {
  std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
      xmlXPathEvalExpression(BAD_CAST expression.c_str(), context_.get()));
  if (!result) {
    throw _com_error(kHResultFail,
                     ErrorsOr((L"XPath query \"" + FromUtf8(expression) + L"\" failed").c_str()));
  }
  if (result->type != XPATH_NODESET) {
    throw _com_error(kHResultFail,
                     L"XPath query \"" + FromUtf8(expression) + L"\" does not select nodes");
  }
  std::vector<xmlNode*> nodes;
  if (xmlNodeSet* set = result->nodesetval) {
    nodes.assign(set->nodeTab, set->nodeTab + set->nodeNr);
  }
  return nodes;
}

xmlNode* NewElement(xmlDoc* doc, const char* name) {
  xmlNode* node = xmlNewDocNode(doc, nullptr, BAD_CAST name, nullptr);
  if (!node) throw _com_error(kHResultOutOfMemory, L"Could not create an element");
  return node;
}

xmlNode* AppendElement(xmlDoc* doc, xmlNode* parent, const char* name) {
  xmlNode* node = NewElement(doc, name);
  if (!xmlAddChild(parent, node)) {
    xmlFreeNode(node);
    throw _com_error(kHResultFail, L"Could not append an element");
  }
  return node;
}

void SetElementText(xmlDoc* doc, xmlNode* element, const std::string& text) {
  // Remove the old children, then add the text as a text node: unlike
  // xmlNodeSetContent, "&..." is stored as written, never read as an entity.
  while (xmlNode* child = element->children) {
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  if (text.empty()) return;
  xmlNode* node = xmlNewDocTextLen(doc, BAD_CAST text.data(), static_cast<int>(text.size()));
  if (!node) throw _com_error(kHResultOutOfMemory, L"Could not create a text node");
  if (!xmlAddChild(element, node)) {
    xmlFreeNode(node);
    throw _com_error(kHResultFail, L"Could not append a text node");
  }
}

void SetAttribute(xmlNode* element, const char* name, const std::wstring& value) {
  if (!xmlSetProp(element, BAD_CAST name, BAD_CAST ToUtf8(value).c_str())) {
    throw _com_error(kHResultOutOfMemory, L"Could not set an attribute");
  }
}

std::wstring NodeText(xmlNode* node) {
  XmlCharPtr text(xmlNodeGetContent(node));
  return text ? FromUtf8(reinterpret_cast<const char*>(text.get())) : std::wstring();
}

std::wstring Transform(xmlDoc* data, XmlDocPtr stylesheet) {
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
}  // namespace rix
