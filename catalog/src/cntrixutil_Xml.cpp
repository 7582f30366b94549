// The XML utility over libxml2 (XMLToHTML: cntrixutil_XmlTransform.cpp). See
// cntrixutil_Xml.h.
#include "rix/catalog/cntrixutil_Xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxslt/xsltconfig.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "cntrixutil_XmlEngine.h"
#include "rix/catalog/svc_reg_info.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"

namespace rix {

using namespace xmldetail;

namespace {

constexpr const char* kGroupQuery = "//SvcInfo//SvcGroup";
constexpr const char* kCountQuery = "//SvcInfo//GeneralSvcInfo//*";

// The child elements of a `Svc`, in document order, with the field each holds.
constexpr const auto& kSvcChildren = kSvcStoredElements;

std::string SvcQuery(const std::wstring& id) {
  return std::string("//SvcInfo//SvcGroup//Svc[@") + kAttrID + "=" +
         CRixUtilXml::XPathLiteral(ToUtf8(id)) + "]";
}

// The installed count as stored: leading blanks, then decimal digits; anything
// else reads as 0.
uint64_t ReadCount(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  if (i == text.size() || text[i] < L'0' || text[i] > L'9') return 0;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    if (value > UINT32_MAX) value = UINT32_MAX;  // a DWORD reader would wrap; keep it bounded
  }
  return value;
}

void SetCount(xmlDoc* doc, xmlNode* node, uint64_t value) {
  SetElementText(doc, node, std::to_string(value % 65536));
}

// Element name as written in the document (prefix:name when prefixed).
std::string QualifiedName(const xmlNode* node) {
  std::string name = reinterpret_cast<const char*>(node->name);
  if (node->ns && node->ns->prefix) {
    name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
  }
  return name;
}

// Runs `work`, turning every engine failure into a false result with the dump lines.
template <typename Work>
bool Guarded(CRixUtilXml& xml, Work&& work) {
  try {
    return work();
  } catch (const _com_error& error) {
    xml.DoDumpComError(error);
  } catch (const std::bad_alloc&) {
    xml.DoDumpComError(_com_error(kHResultOutOfMemory, L"Out of memory"));
  } catch (const std::exception& error) {
    xml.DoDumpComError(_com_error(kHResultFail, FromUtf8(error.what())));
  }
  return false;
}

std::wstring EngineIdentity() {
  const int v = xmlParserVersion ? std::atoi(xmlParserVersion) : 0;
  wchar_t text[96];
  // libxslt's own version text (xsltEngineVersion), from its headers: the XML
  // utility itself does not load libxslt.
  std::swprintf(text, std::size(text), L"libxml2 %d.%d.%d, libxslt %s", v / 10000, (v / 100) % 100,
                v % 100, LIBXSLT_VERSION_STRING LIBXSLT_VERSION_EXTRA);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// _com_error

_com_error::_com_error(int32_t code, std::wstring description, std::wstring source)
    : code_(code),
      description_(std::move(description)),
      source_(std::move(source)),
      what_(ToUtf8(description_)) {}

std::wstring _com_error::ErrorMessage() const {
  const uint32_t code = static_cast<uint32_t>(code_);
  std::string text;
  if (code == 0x80004005u) {
    text = "Unspecified error";
  } else if ((code & 0xFFFF0000u) == 0x80070000u) {
    text = platform::ErrorMessage(code & 0xFFFFu);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "Unknown error 0x%08X", code);
    text = buffer;
  }
  return FromUtf8(text);
}

int32_t HResultFromWin32(uint32_t code) {
  if (code == 0) return 0;
  return static_cast<int32_t>(0x80070000u | (code & 0xFFFFu));
}

// ---------------------------------------------------------------------------
// CRixUtilXml

CRixUtilXml::CRixUtilXml() { ready = RunCheckXmlVersion(msxmlVersion); }

CRixUtilXml::~CRixUtilXml() = default;

std::string CRixUtilXml::XPathLiteral(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both marks: concat() of the runs between apostrophes, each apostrophe
  // written as "'" on its own.
  std::string out = "concat(";
  bool first = true;
  auto add = [&](const std::string& piece) {
    if (!first) out += ", ";
    out += piece;
    first = false;
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t quote = text.find('\'', start);
    std::string run =
        text.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
    if (!run.empty()) add("'" + run + "'");
    if (quote == std::string::npos) break;
    add("\"'\"");
    start = quote + 1;
  }
  return out + ")";
}

bool CRixUtilXml::RunCheckXmlVersion(int32_t& version) {
  version = 0;
  uint32_t stored = 0;
  if (GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixMSXMLVer, &stored, 0) &&
      static_cast<int32_t>(stored) >= 3) {
    version = static_cast<int32_t>(stored);
    return true;
  }

  std::wstring typeText;
  try {
    InitEngine();
    XmlDocPtr probe(xmlNewDoc(BAD_CAST "1.0"));
    if (probe != nullptr) {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client Util][RunCheckXmlVersion] The attempt to create DOMDocument 4.x was "
                L"successful.");
      typeText = EngineIdentity();
      version = kXmlEngineVersion;
    } else {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][RunCheckXmlVersion] DOMDocument can not be created. MSXML "
                L"version is too old. ( < ver 3).");
    }
  } catch (const std::exception& error) {
    RIX_TRACE(kTraceFatal, L"[RIX Client Util][RunCheckXmlVersion] Failed to Detect XML Version.");
    DoDumpComError(_com_error(kHResultFail, FromUtf8(error.what())));
  }
  if (!typeText.empty()) {
    RIX_TRACE(kTraceInfo, L"[RIX Client Util][RunCheckXmlVersion] DOMDocument type is: \"%ls\"",
              typeText.c_str());
  }
  const bool adequate = version >= 3;
  if (!adequate) {
    RIX_TRACE(kTraceError,
              L"[RIX Client Util][RunCheckXmlVersion] The system does not have adequate version of "
              L"MSXML installed. MSXML version: < ver 3");
  } else {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Util][RunCheckXmlVersion] MSXML version \"%d\" will be used", version);
  }
  const uint32_t toStore = static_cast<uint32_t>(version);
  PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixMSXMLVer, &toStore,
                platform::REG_DWORD);
  return adequate;
}

bool CRixUtilXml::CreateXMLInstance(XmlDocPtr& document) {
  if (msxmlVersion == 4 || msxmlVersion == 3) {
    InitEngine();
    document.reset(xmlNewDoc(BAD_CAST "1.0"));
    if (document) {
      if (msxmlVersion == 4) {
        RIX_TRACE(kTraceInfo,
                  L"[RIX Client Util][CreateXMLInstance] DOMDocument 4.x is being created "
                  L"successfully");
      } else {
        RIX_TRACE(kTraceInfo,
                  L"[RIX Client Util][CreateXMLInstance] DOMDocument 3.x is being created "
                  L"successfully");
      }
      return true;
    }
  }
  RIX_TRACE(
      kTraceError,
      L"[RIX Client Util][CreateXMLInstance] DOMDocument can not be created. MSXML version is "
      L"too old. ( < ver 3)");
  return false;
}

bool CRixUtilXml::CreateSvcInfoXml(const std::wstring& path) {
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    xmlNode* root = NewElement(doc.get(), kElemSvcInfo);
    xmlDocSetRootElement(doc.get(), root);
    xmlNode* general = AppendElement(doc.get(), root, kElemGeneralSvcInfo);
    SetElementText(doc.get(), AppendElement(doc.get(), general, kElemSvcInstalled), "0");
    AppendElement(doc.get(), root, kElemSvcGroup);
    SaveDocument(doc.get(), path);
    return true;
  });
}

bool CRixUtilXml::GetSvcElementValue(const std::wstring& path, const std::wstring& id,
                                     const std::wstring& element, std::wstring& out) {
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    doc = LoadDocument(path, DocumentKind::kData);
    if (!doc) {
      RIX_TRACE(kTraceError, L"[RIX Client Util][GetSvcElementValue] Unable to load XML: \"%ls\"",
                path.c_str());
      return false;
    }
    const std::string expr = SvcQuery(id) + "//" + ToUtf8(element);
    const std::wstring wexpr = FromUtf8(expr);
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Util][GetSvcElementValue] xpath: \"%ls\" for querying the node for "
              L"element value",
              wexpr.c_str());
    XPathQuery query(doc.get());
    std::vector<xmlNode*> nodes = query.Select(expr);
    if (nodes.empty()) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][GetSvcElementValue] No result returned from query \"%ls\"",
                wexpr.c_str());
      return false;
    }
    out = NodeText(nodes.front());
    return true;
  });
}

bool CRixUtilXml::GetSvcAttributeValue(const std::wstring& path, const std::wstring& id,
                                       const std::wstring& attribute, std::wstring& out) {
  if (attribute.empty()) {
    RIX_TRACE(kTraceError,
              L"[RIX Client Util][GetSvcAttributeValue] The input parameters were invalid");
    return false;
  }
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    doc = LoadDocument(path, DocumentKind::kData);
    if (!doc) {
      RIX_TRACE(kTraceError, L"[RIX Client Util][GetSvcAttributeValue] Unable to load XML: \"%ls\"",
                path.c_str());
      return false;
    }
    XPathQuery query(doc.get());
    std::vector<xmlNode*> nodes = query.Select(SvcQuery(id) + "//@" + ToUtf8(attribute));
    if (nodes.empty()) {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client Util][GetSvcAttributeValue] Unable to load OR Cannot find the "
                L"Attribute \"%ls\" value for RixID \"%ls\"",
                attribute.c_str(), id.c_str());
      return false;
    }
    out = NodeText(nodes.front());
    RIX_TRACE(kTraceInfo, L"[RIX Client Util][GetSvcAttributeValue] RixID %ls Version %ls",
              id.c_str(), out.c_str());
    return true;
  });
}

bool CRixUtilXml::HasRegisteredBefore(const std::wstring& path, SvcRegInfo& reg) {
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    doc = LoadDocument(path, DocumentKind::kData);
    if (!doc) {
      RIX_TRACE(kTraceError, L"[RIX Client Util][AppendSvcInfo] Unable to load XML: \"%ls\"",
                path.c_str());
      return false;
    }
    const std::string expr = SvcQuery(reg.ID);
    XPathQuery query(doc.get());
    std::vector<xmlNode*> nodes = query.Select(expr);
    RIX_TRACE(kTraceInfo, L"[RIX Client Util][HasRegisteredBefore] XPath: \"%ls\"",
              FromUtf8(expr).c_str());
    if (nodes.empty()) return false;  // not registered
    xmlNode* svc = nodes.front();
    if (svc->type != XML_ELEMENT_NODE || svc->properties == nullptr) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][HasRegisteredBefore] Could not get the attributes for the "
                L"selected node.");
      return false;
    }
    bool ok = true;
    struct Wanted {
      const char* name;
      std::wstring SvcRegInfo::*field;
      const wchar_t* foundFormat;
    };
    const Wanted wanted[] = {
        {kAttrPLSVersion, &SvcRegInfo::storedPLSVersion,
         L"[RIX Client Util][HasRegisteredBefore] Svc version: \"%ls\""},
        {kAttrAddOnVersion, &SvcRegInfo::storedAddOnVersion,
         L"[RIX Client Util][HasRegisteredBefore] Svc add on version: \"%ls\""},
    };
    for (const Wanted& w : wanted) {
      xmlAttr* attr = xmlHasProp(svc, BAD_CAST w.name);
      if (attr) {
        reg.*w.field = NodeText(reinterpret_cast<xmlNode*>(attr));
        RIX_TRACE(kTraceInfo, w.foundFormat, (reg.*w.field).c_str());
      } else {
        RIX_TRACE(kTraceError,
                  L"[RIX Client Util][HasRegisteredBefore] Could not find the \"%ls\" attribute "
                  L"value for the selected node.",
                  FromUtf8(w.name).c_str());
        ok = false;
      }
    }
    return ok;
  });
}

bool CRixUtilXml::GetSvcRegInfo(const std::wstring& path, const std::wstring& id, SvcRegInfo& reg,
                                bool& found) {
  found = false;
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    doc = LoadDocument(path, DocumentKind::kData);
    if (!doc) {
      RIX_TRACE(kTraceError, L"[RIX Client Util][GetSvcRegInfo] Unable to load XML: \"%ls\"",
                path.c_str());
      return false;
    }
    XPathQuery query(doc.get());
    std::vector<xmlNode*> nodes = query.Select(SvcQuery(id));
    if (nodes.empty() || nodes.front()->type != XML_ELEMENT_NODE) return true;
    xmlNode* svc = nodes.front();
    reg = SvcRegInfo{};
    reg.ID = id;
    for (const SvcStoredValue& value : kSvcStoredAttributes) {
      if (xmlAttr* attr = xmlHasProp(svc, BAD_CAST value.name))
        reg.*value.field = NodeText(reinterpret_cast<xmlNode*>(attr));
    }
    for (const SvcStoredValue& child : kSvcChildren) {
      for (xmlNode* node = svc->children; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && QualifiedName(node) == child.name) {
          reg.*child.field = NodeText(node);
          break;
        }
      }
    }
    found = true;
    return true;
  });
}

bool CRixUtilXml::AddNewSvcInfo(const std::wstring& path, const SvcRegInfo& reg) {
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    doc = LoadDocument(path, DocumentKind::kData);
    if (!doc) {
      RIX_TRACE(kTraceError, L"[RIX Client Util][AddNewSvcInfo] Unable to load XML: \"%ls\"",
                path.c_str());
      return false;
    }
    // A value XML cannot hold would be written as a character reference that no
    // parser accepts, and the whole catalogue would be unreadable afterwards.
    if (const wchar_t* field = FindUnstorableField(reg)) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][AddNewSvcInfo] The value of %ls holds a character that XML "
                L"cannot store. Nothing was saved.",
                field);
      return false;
    }
    XPathQuery query(doc.get());
    std::vector<xmlNode*> groups = query.Select(kGroupQuery);
    if (groups.empty() || groups.front()->type != XML_ELEMENT_NODE) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][AddNewSvcInfo] Node query: \"//SvcInfo//SvcGroup\" returned no "
                L"result. Nothing was saved.");
      return false;
    }
    xmlNode* svc = AppendElement(doc.get(), groups.front(), kElemSvc);
    SetAttribute(svc, kAttrID, reg.ID);
    SetAttribute(svc, kAttrPLSVersion, reg.PLSVersion);
    SetAttribute(svc, kAttrAddOnVersion, reg.AddOnVersion);
    for (const SvcStoredValue& child : kSvcChildren) {
      SetElementText(doc.get(), AppendElement(doc.get(), svc, child.name),
                     ToUtf8(reg.*child.field));
    }

    bool result = true;
    std::vector<xmlNode*> counters = query.Select(kCountQuery);
    if (counters.empty()) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][AddNewSvcInfo] //SvcInfo//GeneralSvcInfo does not exist");
      result = false;
    }
    for (xmlNode* node : counters) {
      if (node->type == XML_ELEMENT_NODE && QualifiedName(node) == kElemSvcInstalled) {
        SetCount(doc.get(), node, ReadCount(NodeText(node)) + 1);
      }
    }
    SaveDocument(doc.get(), path);
    return result;
  });
}

bool CRixUtilXml::RunRemoveSvcElement(const std::wstring& path, const std::wstring& id) {
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    doc = LoadDocument(path, DocumentKind::kData);
    if (!doc) {
      RIX_TRACE(kTraceError, L"[RIX Client Util][RunRemoveSvcElement] Unable to load XML: \"%ls\"",
                path.c_str());
      return false;
    }
    XPathQuery query(doc.get());
    std::vector<xmlNode*> groups = query.Select(kGroupQuery);
    if (groups.empty()) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][RunRemoveSvcElement] Node query: \"//SvcInfo//SvcGroup\" "
                L"returned no result.");
      return false;
    }
    const std::string expr = SvcQuery(id);
    const std::wstring wexpr = FromUtf8(expr);
    RIX_TRACE(kTraceInfo, L"[RIX Client Util][RunRemoveSvcElement] bstrXPath = %ls", wexpr.c_str());
    std::vector<xmlNode*> svcs = query.Select(expr);
    if (svcs.empty()) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][RunRemoveSvcElement] Node query: \"%ls\" returned no result.",
                wexpr.c_str());
      return false;
    }
    xmlNode* svc = svcs.front();
    if (svc->parent != groups.front()) {
      throw _com_error(kHResultInvalidArg, L"The node to remove is not a child of the group.",
                       L"RunRemoveSvcElement");
    }
    xmlUnlinkNode(svc);
    xmlFreeNode(svc);

    bool result = true;
    std::vector<xmlNode*> counters = query.Select(kCountQuery);
    if (counters.empty()) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Util][RunRemoveSvcElement] Node select query returned no result.");
      result = false;
    }
    for (xmlNode* node : counters) {
      if (node->type == XML_ELEMENT_NODE && QualifiedName(node) == kElemSvcInstalled) {
        uint64_t n = ReadCount(NodeText(node));
        if (n >= 1) --n;
        SetCount(doc.get(), node, n);
      }
    }
    SaveDocument(doc.get(), path);
    return result;
  });
}

bool CRixUtilXml::GetElmtValueList(const std::wstring& path, const std::wstring& element,
                                   SvcValueMap& map) {
  EngineErrorScope errors;
  XmlDocPtr doc;
  if (!CreateXMLInstance(doc)) return false;
  return Guarded(*this, [&] {
    doc = LoadDocument(path, DocumentKind::kData);
    if (!doc) {
      RIX_TRACE(kTraceError, L"[RIX Client Util][GetElmtValueList] Unable to load XML: \"%ls\"",
                path.c_str());
      return true;  // an unreadable document reads as one without entries
    }
    const std::string wanted = ToUtf8(element);
    bool result = true;
    // Document order: depth first, children before following siblings.
    std::vector<xmlNode*> stack;
    if (xmlNode* root = xmlDocGetRootElement(doc.get())) stack.push_back(root);
    while (!stack.empty()) {
      xmlNode* node = stack.back();
      stack.pop_back();
      for (xmlNode* child = node->last; child; child = child->prev) {
        if (child->type == XML_ELEMENT_NODE) stack.push_back(child);
      }
      if (QualifiedName(node) != wanted) continue;
      std::wstring key;
      const std::wstring value = NodeText(node);
      xmlNode* parent = node->parent;
      if (parent && parent->type == XML_ELEMENT_NODE && parent->properties) {
        if (xmlAttr* attr = xmlHasProp(parent, BAD_CAST kAttrID)) {
          key = NodeText(reinterpret_cast<xmlNode*>(attr));
        } else {
          RIX_TRACE(kTraceError,
                    L"[RIX Client Util][GetElmtValueList] No result return from the attribute "
                    L"\"%ls\" query",
                    L"ID");
          result = false;
        }
      }
      map[key] = value;
    }
    return result;
  });
}

void CRixUtilXml::DoDumpComError(const _com_error& error) {
  RIX_TRACE(
      kTraceError,
      L"[RIX Client Util][DoDumpComError] Error has occurred when parsing local svc info XML");
  RIX_TRACE(kTraceError, L"[RIX Client Util][DoDumpComError] tCode = %08lx",
            static_cast<unsigned long>(static_cast<uint32_t>(error.Error())));
  RIX_TRACE(kTraceError, L"[RIX Client Util][DoDumpComError] Code meaning = %ls",
            error.ErrorMessage().c_str());
  TraceA(kTraceError, __FILE_NAME__, __LINE__, "[RIX Client Util][DoDumpComError] tSource = %s",
         ToUtf8(error.Source()).c_str());
  TraceA(kTraceError, __FILE_NAME__, __LINE__,
         "[RIX Client Util][DoDumpComError] tDescription = %s",
         ToUtf8(error.Description()).c_str());
}

}  // namespace rix
