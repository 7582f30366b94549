// The package manifest: versions, form checks, signing text.
#include <charconv>
#include <cstdio>
#include <map>

#include "package.h"

namespace rix::updpkg {

namespace {

constexpr const char* kSignatureKey = "signature=";

// The whole text must be a number: "12x" stops before the end and fails, and so does an empty
// string, which is what a missing field yields.
bool ParseInt(const std::string& text, int& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Lower case only, unlike HexDigit, since the manifest's digest is compared as text with the
// lower-case output of ToHex.
bool IsHex(std::string_view text) {
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Reads up to three dotted numbers and stops at the first that is missing, malformed or too large,
// leaving the rest 0: "1.2.0034" gives 1, 2, 34, and "2.5" gives 2, 5, 0. It reports no error.
Version ParseVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3 && pos <= text.size(); ++i) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (ec != std::errc()) break;
    parts[i] = value;
    pos = static_cast<size_t>(ptr - text.data());
    if (pos >= text.size() || text[pos] != '.') break;
    ++pos;
  }
  return {parts[0], parts[1], parts[2]};
}

std::string FormatVersion(const Version& version) {
  char text[64];
  // The build is padded to four digits, so 1, 2, 34 prints as "1.2.0034"; ParseVersion reads that
  // back to the same numbers.
  std::snprintf(text, sizeof(text), "%d.%d.%04d", version.major, version.minor, version.build);
  return text;
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // Running while `start` equals the size lets a trailing slash show up as an empty part: "a/" is
  // refused, as are "a//b" and "a/../b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Writes the text to be signed, up to and including the newline before the signature line.
// ParseManifest cuts signedText at the same point, so a change to the order or format here changes
// what signatures cover.
std::string ManifestBody(const Manifest& m) {
  std::string text = "rixpack-manifest=1\n";
  text += "component=" + std::to_string(m.component) + "\n";
  text += "platform=" + std::to_string(m.platform) + "\n";
  text += "language=" + std::to_string(m.language) + "\n";
  text += "version=" + FormatVersion(m.version) + "\n";
  text += "package=" + m.package + "\n";
  text += "size=" + std::to_string(m.size) + "\n";
  text += "sha256=" + m.sha256 + "\n";
  text += "patchagent=" + m.patchAgent + "\n";
  return text;
}

std::optional<Manifest> ParseManifest(std::string_view text) {
  // The signature line is the last line; everything before it is signed.
  const size_t newline = text.rfind("\nsignature=");
  if (newline == std::string_view::npos) return std::nullopt;
  const size_t at = newline + 1;
  Manifest m;
  // Kept byte for byte as received, because VerifyManifest checks these bytes and not a text
  // rebuilt from the fields.
  m.signedText = std::string(text.substr(0, at));
  std::string_view sig = text.substr(at + std::char_traits<char>::length(kSignatureKey));
  while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\r')) sig.remove_suffix(1);
  m.signature = std::string(sig);

  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < m.signedText.size()) {
    size_t end = m.signedText.find('\n', start);
    if (end == std::string::npos) end = m.signedText.size();
    const std::string line = m.signedText.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    // A line without '=', a blank line included, or a repeated key refuses the manifest, so a
    // field cannot have two readings. Unknown keys are accepted.
    if (eq == std::string::npos || !fields.emplace(line.substr(0, eq), line.substr(eq + 1)).second)
      return std::nullopt;
  }
  if (fields["rixpack-manifest"] != "1") return std::nullopt;
  if (!ParseInt(fields["component"], m.component) || !ParseInt(fields["platform"], m.platform) ||
      !ParseInt(fields["language"], m.language)) {
    return std::nullopt;
  }
  const std::string& sizeText = fields["size"];
  auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), m.size);
  if (ec != std::errc() || ptr != sizeText.data() + sizeText.size()) return std::nullopt;
  m.version = ParseVersion(fields["version"]);
  m.package = fields["package"];
  m.sha256 = fields["sha256"];
  m.patchAgent = fields["patchagent"];
  // The package must be a bare file name, whereas the patch agent may lie in a subfolder. Neither
  // may be empty.
  if (m.package.find('/') != std::string::npos || !IsSafeRelativePath(m.package) ||
      !IsSafeRelativePath(m.patchAgent) || m.sha256.size() != 64 || !IsHex(m.sha256) ||
      m.signature.size() != 128 || !IsHex(m.signature)) {
    return std::nullopt;
  }
  return m;
}

// ParseManifest checks form alone; the fields can be relied on only after this returns true.
bool VerifyManifest(const Manifest& manifest, const PublicKey& pub) {
  return Verify(pub, manifest.signedText, manifest.signature);
}

// Component 7, platform 2, language 1 gives "7/2/1/" followed by the manifest's file name.
std::string ManifestRelativePath(int component, int platform, int language) {
  return std::to_string(component) + "/" + std::to_string(platform) + "/" +
         std::to_string(language) + "/" + kManifestFileName;
}

}  // namespace rix::updpkg
