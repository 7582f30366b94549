// The page files of the panel: reading a UTF-8 page, filling its tokens, and
// writing it back.
//
// Page generation (CRixMgrSvcInfo::GenerateHTML, with the catalogue) renders
// the service catalogue through "RIX_HTML_Generator.xslt", puts the result and
// the paths of the page's static files into the token template and saves the
// generated page with this class. The panel fills the remaining tokens (its
// listener's address and port) into a copy of that page.
//
// File format: UTF-8 without byte-order mark, LF line ends, one zero byte after
// the text. UTF-8 here is per UTF-16 code unit (UTFConverter).
//
// Thread contract: a parser object is used by one thread at a time; separate
// objects are independent. No operation throws.
#pragma once

#include <string>
#include <utility>

namespace rix {

// Page files, below the application path.
inline constexpr const wchar_t* kPageXsltSubPath = L"\\RIXHTML\\RIX_HTML_Generator.xslt";
inline constexpr const wchar_t* kPageTokenTemplateSubPath =
    L"\\RIXHTML\\RIX_HTML_HASSVCTOKEN_Template.html";
inline constexpr const wchar_t* kPageGeneratedSubPath =
    L"\\RIXHTML\\RIX_HTML_HASSVCINFO_Template.html";
inline constexpr const wchar_t* kPageNoServiceSubPath = L"\\RIXHTML\\RIX_HTML_NOSVC_Template.html";
inline constexpr const wchar_t* kPageReqNotMeetSubPath =
    L"\\RIXHTML\\RIX_HTML_REQNOTMEET_Template.html";
inline constexpr const wchar_t* kPageCssSubPath = L"\\RIXHTML\\style.css";
inline constexpr const wchar_t* kPageAjaxSubPath = L"\\RIXHTML\\ajax.js";
inline constexpr const wchar_t* kPageSpacerSubPath = L"\\RIXHTML\\1space.gif";

// Tokens of the page files, in the order they are filled.
inline constexpr const wchar_t* kTokenListContent = L"<!--___RIX_LIST_CONTENT___-->";
inline constexpr const wchar_t* kTokenCssFilePath = L"___CSS_FILE_PATH___";
inline constexpr const wchar_t* kTokenAjaxFilePath = L"___AJAX_FILE_PATH___";
inline constexpr const wchar_t* kToken1SpFilePath = L"___1SP_FILE_PATH___";
inline constexpr const wchar_t* kTokenPortNum = L"___PORTNUM___";
inline constexpr const wchar_t* kTokenLocalIp = L"___LOCALIP___";

// The file URL of an absolute file-system path: "file://" and the path's UTF-8
// bytes, every byte other than letters, digits, "-", ".", "_", "~" and "/"
// written as "%XX". Folder names holding "#", "?", "%", blanks or non-ASCII
// letters stay one path in a browser.
std::wstring FileUrlFromPath(const std::wstring& path);

class CRixMgrHTMLParser {
 public:
  CRixMgrHTMLParser();
  virtual ~CRixMgrHTMLParser();

  // The page at `path` becomes the content: read as text (CR LF reads as LF,
  // a last line gets its line break), decoded from UTF-8 up to the first zero
  // byte. False when the file cannot be read or is not valid UTF-8; the
  // content is then unchanged.
  virtual bool LoadFile(const std::wstring& path);
  // Replaces every occurrence of `token`, left to right; text inserted by
  // `value` is never searched again. An empty token changes nothing. Always
  // true.
  virtual bool ReplaceToken(const std::wstring& token, const std::wstring& value);
  // Writes the content as UTF-8 followed by one zero byte. The page is written
  // to a new file in the same folder and renamed over `path`, so a reader (or
  // a crash) sees the old page or the new one, never a part; the name at
  // `path` is replaced, never followed (a symbolic link there is replaced,
  // its target untouched). A replaced file keeps its permissions; a new one
  // gets the usual 0666 less the umask. On failure the file at `path` is
  // unchanged.
  virtual bool SaveFile(const std::wstring& path);
  // Deletes the file of the last successful SaveFile, if any. Always true.
  virtual bool RemoveSavedFile();

  const std::wstring& GetContent() const noexcept { return content; }
  void SetContent(std::wstring text) { content = std::move(text); }
  const std::wstring& GetLastSavedPath() const noexcept { return lastSavedPath; }

 private:
  std::wstring content;
  std::wstring lastSavedPath;
};

}  // namespace rix
