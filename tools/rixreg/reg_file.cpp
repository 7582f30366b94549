#include "reg_file.h"

#include <cstdio>

#include "rix/platform/text.h"

namespace rixreg {
namespace {

using namespace rix::platform;

struct RootName {
  HKEY root;
  const wchar_t* shortName;
  const wchar_t* longName;
};

constexpr RootName kRoots[] = {
    {HKEY_LOCAL_MACHINE, L"HKLM", L"HKEY_LOCAL_MACHINE"},
    {HKEY_CURRENT_USER, L"HKCU", L"HKEY_CURRENT_USER"},
    {HKEY_CLASSES_ROOT, L"HKCR", L"HKEY_CLASSES_ROOT"},
    {HKEY_USERS, L"HKU", L"HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, L"HKCC", L"HKEY_CURRENT_CONFIG"},
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string* out, unsigned char b) {
  *out += kHex[b >> 4];
  *out += kHex[b & 15];
}

// The text of a REG_SZ value when a quoted string reproduces its bytes
// exactly: well-formed UTF-16LE, one terminating NUL, no control characters.
bool ExactText(std::string_view data, std::wstring* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const size_t units = data.size() / 2;
  auto unit = [&data](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  };
  if (unit(units - 1) != 0) return false;
  std::wstring out;
  for (size_t i = 0; i + 1 < units; ++i) {
    const char16_t u = unit(i);
    if (u < 0x20) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= units) return false;
      const char16_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  *text = std::move(out);
  return true;
}

std::string Quote(std::wstring_view text) {
  std::string out = "\"";
  for (wchar_t ch : text) {
    switch (ch) {
      case L'\\':
        out += "\\\\";
        break;
      case L'"':
        out += "\\\"";
        break;
      case L'\n':
        out += "\\n";
        break;
      case L'\r':
        out += "\\r";
        break;
      case L'\t':
        out += "\\t";
        break;
      case L'\0':
        out += "\\0";
        break;
      default:
        if (ch < 0x20) {
          out += "\\x";
          AppendHexByte(&out, static_cast<unsigned char>(ch));
        } else {
          out += rix::ToUtf8(std::wstring_view(&ch, 1));
        }
    }
  }
  return out + "\"";
}

std::string FormatValue(const FileValue& v) {
  std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
  line += '=';
  std::wstring text;
  if (v.type == REG_SZ && ExactText(v.data, &text)) return line + Quote(text);
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(v.data[i]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", value);
    return line + buf;
  }
  if (v.type == REG_BINARY) {
    line += "hex:";
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    line += buf;
  }
  // Long data continues on indented lines ending in "\", as regedit does.
  size_t lineStart = 0;
  for (size_t i = 0; i < v.data.size(); ++i) {
    AppendHexByte(&line, static_cast<unsigned char>(v.data[i]));
    if (i + 1 == v.data.size()) break;
    line += ',';
    if (line.size() - lineStart > 76) {
      line += "\\\n";
      lineStart = line.size();
      line += "  ";
    }
  }
  return line;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at the front of `s` (escapes as Quote writes them)
// and removes it from `s`.
bool ParseQuoted(std::string_view* s, std::wstring* out) {
  if (s->empty() || s->front() != '"') return false;
  std::string raw;
  size_t i = 1;
  for (; i < s->size() && (*s)[i] != '"'; ++i) {
    if ((*s)[i] != '\\') {
      raw += (*s)[i];
      continue;
    }
    if (++i == s->size()) return false;
    switch ((*s)[i]) {
      case '\\':
        raw += '\\';
        break;
      case '"':
        raw += '"';
        break;
      case 'n':
        raw += '\n';
        break;
      case 'r':
        raw += '\r';
        break;
      case 't':
        raw += '\t';
        break;
      case '0':
        raw += '\0';
        break;
      case 'x': {
        if (i + 2 >= s->size()) return false;
        const int hi = HexDigit((*s)[i + 1]);
        const int lo = HexDigit((*s)[i + 2]);
        if (hi < 0 || lo < 0 || hi > 1) return false;  // control characters only
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  if (i == s->size()) return false;
  *out = rix::FromUtf8(raw);
  s->remove_prefix(i + 1);
  return true;
}

bool ParseHexBytes(std::string_view s, std::string* out) {
  out->clear();
  s = Trim(s);
  while (!s.empty()) {
    if (s.size() < 2) return false;
    const int hi = HexDigit(s[0]);
    const int lo = HexDigit(s[1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    s = Trim(s.substr(2));
    if (s.empty()) break;
    if (s.front() != ',') return false;
    s = Trim(s.substr(1));
  }
  return true;
}

bool ParseData(std::string_view s, FileValue* v, std::string* why) {
  if (s == "-") {
    v->remove = true;
    return true;
  }
  if (!s.empty() && s.front() == '"') {
    std::wstring text;
    if (!ParseQuoted(&s, &text) || !Trim(s).empty()) {
      *why = "bad quoted string";
      return false;
    }
    v->type = REG_SZ;
    v->data = rix::ToUtf16Le(text);
    v->data.append(2, '\0');
    return true;
  }
  if (s.starts_with("dword:")) {
    const std::string_view digits = s.substr(6);
    if (digits.empty() || digits.size() > 8) {
      *why = "a dword takes 1 to 8 hex digits";
      return false;
    }
    uint32_t value = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) {
        *why = "bad hex digit in dword";
        return false;
      }
      value = value * 16 + static_cast<uint32_t>(d);
    }
    v->type = REG_DWORD;
    v->data.clear();
    for (int i = 0; i < 4; ++i) v->data += static_cast<char>((value >> (8 * i)) & 0xff);
    return true;
  }
  if (s.starts_with("hex:")) {
    v->type = REG_BINARY;
    s.remove_prefix(4);
  } else if (s.starts_with("hex(")) {
    const size_t close = s.find("):");
    if (close == std::string_view::npos || close == 4 || close > 12) {
      *why = "bad hex(type) prefix";
      return false;
    }
    uint64_t type = 0;
    for (char c : s.substr(4, close - 4)) {
      const int d = HexDigit(c);
      if (d < 0) {
        *why = "bad hex(type) prefix";
        return false;
      }
      type = type * 16 + static_cast<uint64_t>(d);
    }
    if (type > 0xFFFFFFFFu) {
      *why = "value type out of range";
      return false;
    }
    v->type = static_cast<uint32_t>(type);
    s.remove_prefix(close + 2);
  } else {
    *why = "unknown data form (expected \"text\", dword:, hex: or hex(type):)";
    return false;
  }
  if (!ParseHexBytes(s, &v->data)) {
    *why = "bad hex byte list";
    return false;
  }
  return true;
}

// The file as UTF-8 without a byte-order mark.
std::string DecodeFile(std::string_view text) {
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
      static_cast<unsigned char>(text[1]) == 0xFE) {
    return rix::ToUtf8(rix::FromUtf16Le(text.data() + 2, text.size() - 2));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

}  // namespace

bool ParseKeyName(std::wstring_view text, HKEY* root, std::wstring* path) {
  const size_t slash = text.find(L'\\');
  const std::wstring_view head = text.substr(0, slash);
  for (const RootName& r : kRoots) {
    if (rix::EqualsIgnoreAsciiCase(head, r.shortName) ||
        rix::EqualsIgnoreAsciiCase(head, r.longName)) {
      *root = r.root;
      *path =
          slash == std::wstring_view::npos ? std::wstring() : std::wstring(text.substr(slash + 1));
      while (!path->empty() && path->back() == L'\\') path->pop_back();
      return true;
    }
  }
  return false;
}

std::wstring LongRootName(HKEY root) {
  for (const RootName& r : kRoots) {
    if (r.root == root) return r.longName;
  }
  return L"";
}

namespace {

// A key line cannot carry a control character: a file holding one could not
// be read back line by line, so neither export nor import accepts one.
bool HoldsControlCharacter(std::wstring_view name) {
  for (wchar_t ch : name) {
    if (ch < 0x20) return true;
  }
  return false;
}

}  // namespace

bool FormatRegFile(const std::vector<FileSection>& sections, std::string* out, std::string* error) {
  std::string text(kRegFileHeader);
  text += "\n";
  for (const FileSection& section : sections) {
    std::wstring name = LongRootName(section.root);
    if (!section.path.empty()) name += L"\\" + section.path;
    if (HoldsControlCharacter(name)) {
      *error = "the key name '" + rix::ToUtf8(name) + "' holds a control character";
      return false;
    }
    text += "\n[";
    if (section.remove) text += '-';
    text += rix::ToUtf8(name) + "]\n";
    for (const FileValue& v : section.values) text += FormatValue(v) + "\n";
  }
  *out = std::move(text);
  return true;
}

bool ParseRegFile(std::string_view input, std::vector<FileSection>* sections, std::string* error) {
  const std::string text = DecodeFile(input);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
  }
  sections->clear();
  bool sawHeader = false;
  FileSection* current = nullptr;
  for (size_t n = 0; n < lines.size(); ++n) {
    const size_t lineNo = n + 1;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    std::string_view line = Trim(lines[n]);
    if (line.empty() || line.front() == ';') continue;
    if (!sawHeader) {
      if (line != kRegFileHeader)
        return fail("expected the header \"" + std::string(kRegFileHeader) + "\"");
      sawHeader = true;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a key line must end with ']'");
      std::string_view inner = line.substr(1, line.size() - 2);
      FileSection section;
      if (!inner.empty() && inner.front() == '-') {
        section.remove = true;
        inner.remove_prefix(1);
      }
      const std::wstring keyName = rix::FromUtf8(inner);
      if (HoldsControlCharacter(keyName)) return fail("the key name holds a control character");
      if (!ParseKeyName(keyName, &section.root, &section.path)) {
        return fail("unknown root key in '" + std::string(inner) + "'");
      }
      sections->push_back(std::move(section));
      current = &sections->back();
      continue;
    }
    if (current == nullptr || current->remove) return fail("a value line outside a key section");
    FileValue v;
    std::string_view rest = line;
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!ParseQuoted(&rest, &v.name)) {
      return fail("a value line must start with @ or a quoted name");
    } else if (v.name.empty()) {
      return fail("an empty value name is written @");
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '=') return fail("expected '=' after the value name");
    rest = Trim(rest.substr(1));
    std::string joined;
    if (rest.starts_with("hex") && rest.ends_with("\\")) {
      joined = std::string(rest.substr(0, rest.size() - 1));
      while (++n < lines.size()) {
        const std::string_view next = Trim(lines[n]);
        if (!next.ends_with("\\")) {
          joined += next;
          break;
        }
        joined += next.substr(0, next.size() - 1);
      }
      rest = joined;
    }
    std::string why;
    if (!ParseData(rest, &v, &why)) return fail(why);
    current->values.push_back(std::move(v));
  }
  if (!sawHeader) {
    *error = "the file is empty (expected the header \"" + std::string(kRegFileHeader) + "\")";
    return false;
  }
  return true;
}

}  // namespace rixreg
