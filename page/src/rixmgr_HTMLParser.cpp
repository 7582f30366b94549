#include "rix/page/rixmgr_HTMLParser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "rix/codec/utf_converter.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"

namespace rix {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct MallocFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Reads the whole file as text: CR LF becomes LF and a last line without a
// line break gets one, as a text-mode read line by line gives.
bool ReadTextFile(const std::string& path, std::string& out) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::string raw;
  char chunk[16384];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) raw.append(chunk, n);
  if (std::ferror(file.get())) return false;  // e.g. a folder

  out.clear();
  out.reserve(raw.size() + 1);
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    const bool hasBreak = end != std::string::npos;
    if (!hasBreak) end = raw.size();
    size_t lineEnd = end;
    if (hasBreak && lineEnd > start && raw[lineEnd - 1] == '\r') --lineEnd;
    out.append(raw, start, lineEnd - start);
    out.push_back('\n');
    start = hasBreak ? end + 1 : end;
  }
  return true;
}

}  // namespace

std::wstring FileUrlFromPath(const std::wstring& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring url = L"file://";
  for (const unsigned char byte : ToUtf8(path)) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
        byte == '/') {
      url += static_cast<wchar_t>(byte);
    } else {
      url += L'%';
      url += static_cast<wchar_t>(kHex[byte >> 4]);
      url += static_cast<wchar_t>(kHex[byte & 15]);
    }
  }
  return url;
}

CRixMgrHTMLParser::CRixMgrHTMLParser() = default;
CRixMgrHTMLParser::~CRixMgrHTMLParser() = default;

bool CRixMgrHTMLParser::LoadFile(const std::wstring& path) {
  std::string bytes;
  if (!ReadTextFile(ToUtf8(path), bytes)) return false;

  std::unique_ptr<wchar_t, MallocFree> decoded;
  try {
    // Decoding ends at the first zero byte (the generated page ends with one).
    decoded.reset(UTFConverter::decodeUTF(bytes.c_str()));
  } catch (UTFDataFormatException* e) {
    delete e;
  }
  if (!decoded) {
    RIX_TRACE(kTraceError,
              L"[RIX HTML Parser] UTF conversion (UTF 8 (HTML) => UTF 16  (Unicode)) failed.");
    return false;
  }
  content = decoded.get();
  return true;
}

bool CRixMgrHTMLParser::ReplaceToken(const std::wstring& token, const std::wstring& value) {
  if (token.empty()) return true;  // would match everywhere and never end
  size_t pos = content.find(token);
  if (pos == std::wstring::npos) return true;
  // Built anew in one pass: replacing in place would move the rest of a large
  // page once per occurrence. Inserted text is never searched again.
  std::wstring filled;
  filled.reserve(content.size());
  size_t from = 0;
  while (pos != std::wstring::npos) {
    filled.append(content, from, pos - from);
    filled.append(value);
    from = pos + token.size();
    pos = content.find(token, from);
  }
  filled.append(content, from, std::wstring::npos);
  content.swap(filled);
  return true;
}

bool CRixMgrHTMLParser::SaveFile(const std::wstring& path) {
  namespace fs = std::filesystem;
  const fs::path target(ToUtf8(path));
  std::error_code ec;
  if (target.filename().empty() || fs::is_directory(target, ec)) {
    const uint32_t code = path.empty() ? platform::kErrPathNotFound : platform::kErrAccessDenied;
    RIX_TRACE(kTraceError, L"[RIX HTML Parser] Could not open file. Error code: %d",
              static_cast<int>(code));
    return false;
  }

  std::unique_ptr<char, MallocFree> utf8(UTFConverter::encodeUTF(content.c_str()));
  if (!utf8) {
    RIX_TRACE(kTraceError,
              L"[RIX HTML Parser] UTF conversion (UTF 16  (Unicode) => UTF 8 (HTML)) failed.");
    return false;
  }

  // The text and one zero byte after it; no byte-order mark. A new page gets
  // 0666 less the umask, a replaced one keeps its bits.
  const std::string_view text(utf8.get());
  std::string bytes(text);
  bytes.push_back('\0');
  uint32_t error = 0;
  platform::FileReplaceStep step = platform::FileReplaceStep::kNone;
  platform::FileReplaceOptions options;
  options.newFileMode = 0666;
  options.failedStep = &step;
  if (!platform::ReplaceFileAtomically(target.string(), bytes, &error, options)) {
    if (step == platform::FileReplaceStep::kCreate) {
      RIX_TRACE(kTraceError, L"[RIX HTML Parser] Could not open file. Error code: %d",
                static_cast<int>(error));
    } else {
      RIX_TRACE(kTraceError, L"[RIX HTML Parser] Could not write file. \"%ls\". Error code: %d",
                path.c_str(), static_cast<int>(error));
    }
    return false;
  }

  lastSavedPath = path;
  return true;
}

bool CRixMgrHTMLParser::RemoveSavedFile() {
  if (lastSavedPath.empty()) return true;
  errno = 0;
  if (std::remove(ToUtf8(lastSavedPath).c_str()) != 0) {
    RIX_TRACE(kTraceError,
              L"[RIX HTML Parser] Unable to remove the temporary HTML file. Error code: %d",
              static_cast<int>(platform::ErrorFromErrno(errno)));
  }
  return true;
}

}  // namespace rix
