// The XML utility: the only code that reads or writes the service-information
// document ("RixSvcInfo.xml"), on libxml2 (DOM, XPath 1.0); its one XSLT 1.0
// operation, XMLToHTML, is on libxslt and lives in a library of its own
// (rix_xslt), so that a program that never renders the page never loads libxslt.
//
// Every document operation is self-contained: it parses the file afresh, does
// its work, saves the file when it changed it, and frees everything. Nothing of
// the document is cached; the object only remembers whether the XML engine is
// usable. A changed document replaces the old file atomically (temporary file in
// the same folder, flushed to disk, renamed over the old one).
//
// Thread contract: the class holds no lock. One object is used by one thread at
// a time (its owner serialises the calls); different objects may run on
// different threads at once. No operation throws.
//
// Parsing never touches the network and never loads external entities or DTDs.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "rix/platform/file.h"

namespace rix {

struct SvcRegInfo;  // svc_reg_info.h

// An error of the XML engine: an HRESULT-style code plus what is known about it.
// Thrown inside the utility's operations and turned into a false result with the
// DoDumpComError trace lines at their boundary; callers that do their own DOM work
// (and the plug-in host's handlers) catch it by this name.
class _com_error : public std::exception {
 public:
  explicit _com_error(int32_t code, std::wstring description = L"",
                      std::wstring source = L"libxml2");
  int32_t Error() const noexcept { return code_; }
  // The system's text for the code.
  std::wstring ErrorMessage() const;
  const std::wstring& Source() const noexcept { return source_; }
  const std::wstring& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int32_t code_;
  std::wstring description_;
  std::wstring source_;
  std::string what_;
};

// HRESULT codes used for engine failures.
inline constexpr int32_t kHResultFail = static_cast<int32_t>(0x80004005u);         // E_FAIL
inline constexpr int32_t kHResultOutOfMemory = static_cast<int32_t>(0x8007000Eu);  // E_OUTOFMEMORY
inline constexpr int32_t kHResultInvalidArg = static_cast<int32_t>(0x80070057u);   // E_INVALIDARG
// A failure to write the document file (HRESULT_FROM_WIN32 of the system code).
int32_t HResultFromWin32(uint32_t code);

struct XmlDocDeleter {
  void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Documents and logos are replaced as a whole by the platform's file API.
using platform::ReplaceFileAtomically;

// True when every character of `text` may appear in an XML 1.0 document (no
// control characters other than tab, LF and CR; no U+FFFE/U+FFFF, no surrogates).
bool IsXmlStorable(const std::wstring& text);
// The name of the first field of `reg` stored in the document whose text XML
// cannot hold, or nullptr when all can be stored.
const wchar_t* FindUnstorableField(const SvcRegInfo& reg);

// (ID of the parent element, text) pairs, ordered by ID.
using SvcValueMap = std::map<std::wstring, std::wstring>;

// Names of the document's elements and attributes.
inline constexpr const wchar_t* kSvcInfoFileName = L"RixSvcInfo.xml";
inline constexpr const char* kElemSvcInfo = "SvcInfo";
inline constexpr const char* kElemGeneralSvcInfo = "GeneralSvcInfo";
inline constexpr const char* kElemSvcInstalled = "SvcInstalled";
inline constexpr const char* kElemSvcGroup = "SvcGroup";
inline constexpr const char* kElemSvc = "Svc";
inline constexpr const char* kAttrID = "ID";
inline constexpr const char* kAttrPLSVersion = "PLSVersion";
inline constexpr const char* kAttrAddOnVersion = "AddOnVersion";

// Engine version written to `RixMSXMLVer` when libxml2/libxslt are usable
// (readers treat 3 or more as "usable").
inline constexpr int32_t kXmlEngineVersion = 4;

class CRixUtilXml {
 public:
  // Detects whether the XML engine is usable (RunCheckXmlVersion).
  CRixUtilXml();
  virtual ~CRixUtilXml();

  CRixUtilXml(const CRixUtilXml&) = delete;
  CRixUtilXml& operator=(const CRixUtilXml&) = delete;

  // 4 when usable, 0 when not; a stored `RixMSXMLVer` of 3 or more is taken
  // without probing. True when the version is 3 or more.
  bool RunCheckXmlVersion(int32_t& version);
  // An empty document of the detected version.
  bool CreateXMLInstance(XmlDocPtr& document);

  // Writes the initial document (root, count "0", empty group), replacing any file.
  bool CreateSvcInfoXml(const std::wstring& path);
  // Text of the first `element` below the service `id`.
  bool GetSvcElementValue(const std::wstring& path, const std::wstring& id,
                          const std::wstring& element, std::wstring& out);
  // Value of the first `attribute` on or below the service `id`.
  bool GetSvcAttributeValue(const std::wstring& path, const std::wstring& id,
                            const std::wstring& attribute, std::wstring& out);
  // True when the service `reg.ID` exists with both versions; fills
  // reg.storedPLSVersion and reg.storedAddOnVersion.
  bool HasRegisteredBefore(const std::wstring& path, SvcRegInfo& reg);
  // Every stored value of the service `id` (its two versions and the child
  // elements) into `reg`, which is reset first; `found` false when the
  // document has no such service. False when the document cannot be read.
  bool GetSvcRegInfo(const std::wstring& path, const std::wstring& id, SvcRegInfo& reg,
                     bool& found);
  // Appends a `Svc` built from `reg` and raises the installed count.
  bool AddNewSvcInfo(const std::wstring& path, const SvcRegInfo& reg);
  // Removes the service `id` and lowers the installed count (never below 0).
  bool RunRemoveSvcElement(const std::wstring& path, const std::wstring& id);
  // For every `element` in the document: map[ID of its parent] = its text. The map
  // is not cleared first. An unreadable document reads as one without entries.
  bool GetElmtValueList(const std::wstring& path, const std::wstring& element, SvcValueMap& map);
  // The document at `xmlPath` transformed by the stylesheet at `xsltPath`, as text
  // (serialised as the stylesheet's xsl:output asks). Defined in rix_xslt
  // (libxslt): a program that calls it links that library.
  bool XMLToHTML(const std::wstring& xmlPath, const std::wstring& xsltPath, std::wstring& html);
  // Writes the parts of an engine error to the trace.
  void DoDumpComError(const _com_error& error);

  int32_t GetXmlVersion() const noexcept { return msxmlVersion; }
  bool IsReady() const noexcept { return ready; }

  // The XPath string literal for `text`: between apostrophes, or between
  // quotation marks when it holds an apostrophe, or a concat() of pieces when it
  // holds both, so any identifier is compared as plain text.
  static std::string XPathLiteral(const std::string& text);

 private:
  int32_t msxmlVersion = 0;
  bool ready = false;
};

}  // namespace rix
