// The libxml2/libxslt plumbing under CRixUtilXml: one-time engine set-up, error
// capture, RAII owners, safe parsing, atomic saving (cntrixutil_XmlEngine.cpp,
// rix_xml) and the XSLT transformation (cntrixutil_XmlTransform.cpp, rix_xslt).
// Private to the XML utility.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <vector>

#include "rix/catalog/cntrixutil_Xml.h"

namespace rix::xmldetail {

// Initialises libxml2 once per process. libxslt is set up by the first
// transformation: its error sink, and a document loader for stylesheet imports
// and document() that never reaches the network and never loads external DTDs
// or entities.
void InitEngine();
// The generic error sink of both engines: appends to this thread's messages.
void CollectGeneric(void* context, const char* format, ...);
// `fallback`, followed by the messages captured so far when there are any.
std::wstring ErrorsOr(const wchar_t* fallback);

// Captures the engine's error messages on this thread while it lives (nothing is
// printed); Text() is what was reported so far.
class EngineErrorScope {
 public:
  EngineErrorScope();
  ~EngineErrorScope();
  EngineErrorScope(const EngineErrorScope&) = delete;
  EngineErrorScope& operator=(const EngineErrorScope&) = delete;
  static std::wstring Text();

 private:
  void* prevStructuredContext_ = nullptr;
  xmlStructuredErrorFunc prevStructured_ = nullptr;
  void* prevGenericContext_ = nullptr;
  xmlGenericErrorFunc prevGeneric_ = nullptr;
};

struct XPathContextDeleter {
  void operator()(xmlXPathContext* context) const noexcept { xmlXPathFreeContext(context); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject* object) const noexcept { xmlXPathFreeObject(object); }
};
struct XmlCharDeleter {
  void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

enum class DocumentKind {
  kData,        // whitespace-only text between elements is dropped
  kStylesheet,  // kept as written; CDATA merged into text
};

// The parsed file, or null when it is missing or not well-formed. Never follows
// network references; external entities and DTDs are not loaded.
XmlDocPtr LoadDocument(const std::wstring& path, DocumentKind kind);
// Serialises `doc` (UTF-8, no declaration, no indentation) and replaces the file
// atomically. Throws _com_error on failure; the old file then stays as it was.
void SaveDocument(xmlDoc* doc, const std::wstring& path);

// XPath 1.0 selection on one document.
class XPathQuery {
 public:
  explicit XPathQuery(xmlDoc* doc);
  // Every node the expression selects, in document order (attributes as
  // xmlAttr cast to xmlNode). Throws _com_error for an invalid expression.
  std::vector<xmlNode*> Select(const std::string& expression);

 private:
  std::unique_ptr<xmlXPathContext, XPathContextDeleter> context_;
};

// DOM helpers; each throws _com_error when the engine cannot allocate.
xmlNode* NewElement(xmlDoc* doc, const char* name);
xmlNode* AppendElement(xmlDoc* doc, xmlNode* parent, const char* name);
// Replaces the element's children with one text node holding `text` as is.
void SetElementText(xmlDoc* doc, xmlNode* element, const std::string& text);
void SetAttribute(xmlNode* element, const char* name, const std::wstring& value);
// The concatenated text of a node (element, attribute or text).
std::wstring NodeText(xmlNode* node);

// Transforms `data` with the stylesheet document (taken over) and returns the
// result serialised as the stylesheet's xsl:output says, decoded to wide text
// (rix_xslt).
std::wstring Transform(xmlDoc* data, XmlDocPtr stylesheet);

}  // namespace rix::xmldetail
