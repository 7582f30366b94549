// libxml2 plumbing for the XML utility. See cntrixutil_XmlEngine.h.
#include "cntrixutil_XmlEngine.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "rix/catalog/svc_reg_info.h"
#include "rix/platform/text.h"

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

struct XmlBufferDeleter {
  void operator()(xmlBuffer* buffer) const noexcept { xmlBufferFree(buffer); }
};

}  // namespace

void InitEngine() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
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

std::wstring ErrorsOr(const wchar_t* fallback) {
  std::wstring text = EngineErrorScope::Text();
  return text.empty() ? std::wstring(fallback) : std::wstring(fallback) + L": " + text;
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

}  // namespace xmldetail
}  // namespace rix
