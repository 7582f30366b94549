// rixreg: reads and writes the rix registry from the command line.
//
// Exit status: 0 success, 1 the registry operation failed (missing key or
// value, access denied, I/O), 2 bad command line or bad input data.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "reg_file.h"
#include "rix/build_info.h"
#include "rix/platform/text.h"
#include "rix/platform/error.h"
#include "rix/platform/registry.h"

namespace {

using namespace rix::platform;
using rixreg::FileSection;
using rixreg::FileValue;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// This text repeats facts kept elsewhere: the default separator in Args, the types CmdAdd lets
// through and the switches ParseArgs takes for each command. A change to one of those needs the
// same change here.
constexpr const char* kUsage = R"(Usage: rixreg [--db PATH] COMMAND ...

Commands:
  query  KEY [VALUE] [/v NAME | /ve] [/s]
         Show one value, or all values and sub-keys of KEY (/s: the whole tree).
  add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEP] [/f]
         Create KEY; with /v, /ve, /t or /d also write a value (/ve or no
         name: the default value). TYPE: REG_SZ (default), REG_EXPAND_SZ,
         REG_MULTI_SZ (items separated by SEP, default "\0"), REG_DWORD,
         REG_QWORD (decimal or 0x hex), REG_BINARY, REG_NONE (hex digits).
  delete KEY [/v NAME | /ve | /va] [/f]
         Delete a value (/ve: the default value, /va: every value of KEY) or,
         without these, KEY with everything below it.
  export KEY FILE [/y]
         Write KEY and its sub-tree to FILE (a .reg text file, UTF-8).
  import FILE
         Apply a file written by export ([-KEY] and "name"=- delete).

KEY is ROOT\path\below, ROOT one of HKLM, HKCU, HKCR, HKU, HKCC or their long
names (HKEY_LOCAL_MACHINE, ...). /f and /y are accepted and ignored (rixreg
never asks).

Options:
  --db PATH   the registry database (default: $RIX_REGISTRY, else
              /var/lib/rix/registry.db)
  -h, --help  show this text

Exit status: 0 success, 1 the registry operation failed, 2 bad command line
or bad input.
)";

// Thrown for a bad command line or bad input data; main turns it into exit status 2. The commands
// throw it before their first change to the registry.
struct UsageError {
  std::string message;
};

// Thrown by Check when a registry call returns an error; main exits with status 1. `what` names
// the failed action, and Describe(code) adds the cause after it.
struct RegFailure {
  std::string what;
  uint32_t code;
};

std::string Describe(uint32_t code) {
  switch (code) {
    case kErrFileNotFound:
      return "the registry key or value does not exist";
    case kErrAccessDenied:
      return "access is denied";
    case kErrBadPathname:
      return "the key path is not valid";
    case kErrKeyDeleted:
      return "the key was deleted meanwhile";
    case 1009:
      return "the registry database is damaged or not a registry database";
    case 1016:
      return "the registry database could not be read or written";
    case kErrTimeout:
      return "the registry database stayed locked by another process";
    default: {
      // Trailing line breaks are cut because main adds its own newline. A code without any text
      // still shows its number, as "error 1234".
      std::string text = ErrorMessage(code);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return text.empty() ? "error " + std::to_string(code) : text;
    }
  }
}

// Throwing lets the callers' Key objects close their handles while the stack unwinds. A caller
// that tolerates one code, as CmdImport does for a missing key, must test for it before calling
// this.
void Check(uint32_t code, const std::string& what) {
  if (code != kErrSuccess) throw RegFailure{what, code};
}

// An open key, closed on scope exit.
class Key {
 public:
  Key() = default;
  // Two copies would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_ != 0) RegCloseKey(h_);
  }
  // Receives the handle from an open or create call. Use it once per object: a second call would
  // overwrite the first handle without closing it.
  HKEY* Out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = 0;
};

// The optionals keep "not given" apart from "empty": "add KEY" only creates the key, while "add
// KEY /t REG_SZ" also writes an empty default value.
struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> valueName;  // /v NAME, or "" for /ve
  bool allValues = false;                // /va
  bool recursive = false;                // /s in query
  std::optional<std::string> type;
  std::optional<std::string> data;
  // Two characters, a backslash and the digit 0: a command line argument cannot contain a real
  // NUL.
  std::string separator = "\\0";
};

// Compares everything after the first character, so "/V" and "-v" both match "v", while "/value"
// does not.
bool IsSwitch(const std::string& arg, const char* name) {
  return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') &&
         rix::EqualsIgnoreAsciiCase(std::string_view(arg).substr(1), name);
}

// Sorts the arguments into switches and positionals in one pass. The command decides what a switch
// means: "/s" takes a separator in add but is a plain flag in query. Counts and combinations of
// arguments are left to the Cmd functions.
Args ParseArgs(const std::string& command, const std::vector<std::string>& argv) {
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Advancing i consumes the following argument whatever it looks like, so "/d /v" stores the
    // text "/v" as data instead of starting a new switch.
    auto next = [&](const char* what) -> std::string {
      if (i + 1 >= argv.size()) throw UsageError{std::string(what) + " needs an argument"};
      return argv[++i];
    };
    if (IsSwitch(arg, "v")) {
      if (a.valueName) throw UsageError{"give /v or /ve once"};
      a.valueName = next("/v");
      // An empty name already stands for the default value in valueName, so it is accepted only
      // through /ve.
      if (a.valueName->empty()) throw UsageError{"/v needs a name (the default value is /ve)"};
    } else if (IsSwitch(arg, "ve")) {
      if (a.valueName) throw UsageError{"give /v or /ve once"};
      a.valueName = "";
    } else if (IsSwitch(arg, "va") && command == "delete") {
      a.allValues = true;
    } else if (IsSwitch(arg, "t") && command == "add") {
      a.type = next("/t");
    } else if (IsSwitch(arg, "d") && command == "add") {
      a.data = next("/d");
    } else if (IsSwitch(arg, "s") && command == "add") {
      a.separator = next("/s");
      if (a.separator.empty()) throw UsageError{"/s needs a separator"};
    } else if (IsSwitch(arg, "s") && command == "query") {
      a.recursive = true;
    } else if ((IsSwitch(arg, "f") && (command == "add" || command == "delete")) ||
               (IsSwitch(arg, "y") && command == "export")) {
      // never asks anyway
    } else if (arg.size() > 1 && arg[0] == '/' && arg.find('/', 1) == std::string::npos &&
               arg.size() <= 3) {
      // Only short arguments count as mistyped switches: "/x", or "/va" given to query, stops
      // here. "/tmp" has four characters and "/a/" a second slash, so both stay positional, as
      // file paths for export and import must.
      throw UsageError{"unknown option " + arg + " for " + command};
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// A wrong root is a usage error (status 2). A missing key below a valid root shows up later, when
// the command opens it (status 1).
void ParseKeyArg(const std::string& text, HKEY* root, std::wstring* path) {
  if (!rixreg::ParseKeyName(rix::FromUtf8(text), root, path)) {
    throw UsageError{"'" + text + "' does not start with a root key (HKLM, HKCU, HKCR, HKU, HKCC)"};
  }
}

// Built from the open handle and not from the typed text, so a key given as HKLM\SOFTWARE is shown
// with its long root name. A root itself has an empty path and gets no trailing backslash.
std::string KeyDisplayName(HKEY key) {
  HKEY root = 0;
  std::wstring path;
  RegKeyPath(key, &root, &path);
  std::wstring name = rixreg::LongRootName(root);
  if (!path.empty()) name += L"\\" + path;
  return rix::ToUtf8(name);
}

// Adds the terminating NUL as two zero bytes: "A" becomes 41 00 00 00.
std::string Utf16Bytes(std::wstring_view text) {
  std::string bytes = rix::ToUtf16Le(text);
  bytes.append(2, '\0');
  return bytes;
}

// Takes decimal, or hex after "0x" or "0X", up to and including max. Empty text, a sign or a blank
// fails, and so does a lone "0x", which is too short to count as hex and breaks at the "x".
uint64_t ParseNumber(const std::string& text, uint64_t max, const char* typeName) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  bool ok = !digits.empty();
  uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    const uint64_t base = hex ? 16 : 10;
    // Tested before multiplying, so value cannot wrap. With max 4294967295 and value 429496729,
    // the digit 5 gives the limit (4294967295 - 5) / 10 = 429496729 and passes; the digit 6 gives
    // 429496728 and fails. d < 0 must come first, because the cast would turn -1 into a huge
    // number.
    if (d < 0 || value > (max - static_cast<uint64_t>(d)) / base) {
      ok = false;
      break;
    }
    value = value * base + static_cast<uint64_t>(d);
  }
  if (!ok) throw UsageError{"'" + text + "' is not a valid " + typeName + " number"};
  return value;
}

// Digits stand in pairs without separators: "dead" gives the bytes DE AD. Empty text gives no
// bytes, which is how add stores an empty REG_BINARY or REG_NONE value.
std::string ParseHex(const std::string& text) {
  if (text.size() % 2 != 0) throw UsageError{"hex data needs an even number of digits"};
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const long b = std::strtol(pair.c_str(), &end, 16);
    // The end pointer catches pairs such as "1g". The first character needs its own test because
    // strtol accepts a leading sign or space and would read "-1" to the end.
    if (end != pair.c_str() + 2 || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') {
      throw UsageError{"'" + text + "' is not a list of hex digits"};
    }
    bytes += static_cast<char>(b);
  }
  return bytes;
}

struct TypeName {
  const char* name;
  uint32_t type;
};
// Used in both directions: TypeToName turns numbers into names, CmdAdd names into numbers. A new
// row shows up in queries at once, but add accepts it only if the filter in CmdAdd lets it
// through.
constexpr TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},
    {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},
    {"REG_DWORD_BIG_ENDIAN", 5},
    {"REG_LINK", 6},
    {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_RESOURCE_LIST", 8},
    {"REG_FULL_RESOURCE_DESCRIPTOR", 9},
    {"REG_RESOURCE_REQUIREMENTS_LIST", 10},
    {"REG_QWORD", REG_QWORD},
};

std::string TypeToName(uint32_t type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  char buf[32];
  // A type without a row is shown by its number, 0x2A as REG_0x2A.
  std::snprintf(buf, sizeof buf, "REG_0x%X", type);
  return buf;
}

// The stored bytes for `add`.
std::string EncodeData(uint32_t type, const std::string& data, const std::string& separator) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return Utf16Bytes(rix::FromUtf8(data));
    case REG_MULTI_SZ: {
      std::string bytes;
      size_t pos = 0;
      // With the default separator, a\0b gives 61 00 00 00 62 00 00 00, and the return adds the
      // closing 00 00. Empty data skips the loop and stores just that closing pair, an empty list.
      while (!data.empty()) {
        const size_t end = data.find(separator, pos);
        const std::string item = data.substr(pos, end == std::string::npos ? end : end - pos);
        // An empty item would be stored as a bare NUL, which marks the end of the list and would
        // hide the items after it. A trailing separator ends up here too, since it leaves an empty
        // last item.
        if (item.empty()) throw UsageError{"REG_MULTI_SZ data may not hold an empty item"};
        bytes += Utf16Bytes(rix::FromUtf8(item));
        if (end == std::string::npos) break;
        pos = end + separator.size();
      }
      return bytes.append(2, '\0');
    }
    case REG_DWORD: {
      const auto v =
          static_cast<uint32_t>(data.empty() ? 0 : ParseNumber(data, 0xFFFFFFFFu, "REG_DWORD"));
      std::string bytes;
      // Lowest byte first, whatever the byte order of the machine: 30 (0x1e) becomes 1E 00 00 00.
      for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
      return bytes;
    }
    case REG_QWORD: {
      const uint64_t v = data.empty() ? 0 : ParseNumber(data, ~0ull, "REG_QWORD");
      std::string bytes;
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
      return bytes;
    }
    default:
      // Of the types CmdAdd lets through, REG_NONE and REG_BINARY arrive here.
      return ParseHex(data);
  }
}

std::string HexUpper(std::string_view bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: where char is signed, a byte such as DE would be negative and
  // index outside kHex.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Numeric data of an unexpected size leaves the switch and is printed as hex, so a three-byte
// REG_DWORD still shows what is stored.
std::string DisplayData(uint32_t type, const std::string& data) {
  auto le = [&data](size_t n) {
    uint64_t v = 0;
    // Starts at the last byte because the lowest is stored first: 1E 00 00 00 gives 0x1e. The size
    // of data is not checked here, so both numeric cases compare it before calling.
    for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
  };
  char buf[32];
  switch (type) {
    case REG_DWORD:
      if (data.size() != 4) break;
      std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(le(4)));
      return buf;
    case REG_QWORD:
      if (data.size() != 8) break;
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(le(8)));
      return buf;
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
      std::wstring text = rix::FromUtf16Le(data.data(), data.size());
      // A single string ends at its first NUL, and bytes stored behind that are not shown. Without
      // a NUL, find returns npos and substr keeps the whole text.
      if (type != REG_MULTI_SZ) return rix::ToUtf8(text.substr(0, text.find(L'\0')));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      std::string out;
      // The trailing NULs are gone by now, so those left stand between items. They print as "\0",
      // the default separator of add: 61 00 00 00 62 00 00 00 00 00 shows as a\0b.
      for (wchar_t ch : text)
        out += ch == L'\0' ? std::string("\\0") : rix::ToUtf8(std::wstring(1, ch));
      return out;
    }
    default:
      break;
  }
  return HexUpper(data);
}

void PrintValue(const RegValue& v) {
  const std::string name = v.name.empty() ? "(Default)" : rix::ToUtf8(v.name);
  std::printf("    %s    %s    %s\n", name.c_str(), TypeToName(v.type).c_str(),
              DisplayData(v.type, v.data).c_str());
}

// Values and sub-keys are both read before the heading is printed, so a key that cannot be read
// leaves no partial entry. Each level keeps its key open until its sub-tree is done, because the
// children are opened relative to it.
void QueryTree(HKEY key, bool recursive) {
  std::vector<RegValue> values;
  std::vector<std::wstring> subKeys;
  Check(RegEnumValues(key, &values), "cannot read the values of " + KeyDisplayName(key));
  Check(RegEnumKeys(key, &subKeys), "cannot read the sub-keys of " + KeyDisplayName(key));
  std::printf("\n%s\n", KeyDisplayName(key).c_str());
  for (const RegValue& v : values) PrintValue(v);
  for (const std::wstring& sub : subKeys) {
    Key child;
    // Needed without /s too, where the child is opened just to print its full name. A sub-key that
    // cannot be opened therefore ends the query in both modes.
    Check(RegOpenKey(key, sub, KEY_READ, child.Out()), "cannot open " + rix::ToUtf8(sub));
    if (recursive) {
      QueryTree(child.get(), true);
    } else {
      std::printf("\n%s\n", KeyDisplayName(child.get()).c_str());
    }
  }
}

int CmdQuery(const Args& a) {
  if (a.positional.empty() || a.positional.size() > 2) throw UsageError{"query takes KEY [VALUE]"};
  std::optional<std::string> name = a.valueName;
  if (a.positional.size() == 2) {
    if (name) throw UsageError{"give the value name once"};
    // An empty second argument selects the default value, as /ve does.
    name = a.positional[1];
  }
  HKEY root = 0;
  std::wstring path;
  ParseKeyArg(a.positional[0], &root, &path);
  Key key;
  Check(RegOpenKey(root, path, KEY_READ, key.Out()), "cannot open " + a.positional[0]);
  if (!name) {
    QueryTree(key.get(), a.recursive);
    return kExitOk;
  }
  RegValue v;
  v.name = rix::FromUtf8(*name);
  Check(RegGetValue(key.get(), v.name, &v.type, &v.data),
        "cannot read the value '" + *name + "' of " + a.positional[0]);
  // Shown in the spelling it was stored with.
  std::vector<RegValue> all;
  // The value has already been read, so a failed enumeration is not an error: the name is then
  // shown as typed.
  if (RegEnumValues(key.get(), &all) == kErrSuccess) {
    for (const RegValue& stored : all) {
      if (rix::EqualsIgnoreAsciiCase(stored.name, v.name)) v.name = stored.name;
    }
  }
  std::printf("\n%s\n", KeyDisplayName(key.get()).c_str());
  PrintValue(v);
  return kExitOk;
}

int CmdAdd(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"add takes one KEY"};
  HKEY root = 0;
  std::wstring path;
  ParseKeyArg(a.positional[0], &root, &path);
  uint32_t type = REG_SZ;
  if (a.type) {
    bool known = false;
    for (const TypeName& t : kTypes) {
      // The comparison with REG_BINARY admits REG_NONE, REG_SZ, REG_EXPAND_SZ and REG_BINARY.
      // REG_LINK, for example, has a row in kTypes but is refused here.
      if (rix::EqualsIgnoreAsciiCase(*a.type, t.name) &&
          (t.type <= REG_BINARY || t.type == REG_DWORD || t.type == REG_MULTI_SZ ||
           t.type == REG_QWORD)) {
        type = t.type;
        known = true;
      }
    }
    if (!known) throw UsageError{"unknown or unsupported type '" + *a.type + "'"};
  }
  const bool writeValue = a.valueName || a.type || a.data;
  // Encoded before the key is created, so "/t REG_DWORD /d abc" fails without leaving a new key
  // behind.
  const std::string bytes = writeValue ? EncodeData(type, a.data.value_or(""), a.separator) : "";
  Key key;
  Check(RegCreateKey(root, path, KEY_ALL_ACCESS, key.Out(), nullptr),
        "cannot create " + a.positional[0]);
  if (writeValue) {
    Check(RegSetValue(key.get(), rix::FromUtf8(a.valueName.value_or("")), type, bytes.data(),
                      static_cast<uint32_t>(bytes.size())),
          "cannot write the value");
  }
  std::puts("The operation completed successfully.");
  return kExitOk;
}

int CmdDelete(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"delete takes one KEY"};
  if (a.valueName && a.allValues) throw UsageError{"give one of /v, /ve and /va"};
  HKEY root = 0;
  std::wstring path;
  ParseKeyArg(a.positional[0], &root, &path);
  if (!a.valueName && !a.allValues) {
    // With an empty path, RegDeleteTree would be aimed at the root itself. CmdImport makes the
    // same check for its sections.
    if (path.empty()) throw UsageError{"a root key cannot be deleted"};
    Check(RegDeleteTree(root, path), "cannot delete " + a.positional[0]);
  } else {
    Key key;
    Check(RegOpenKey(root, path, KEY_ALL_ACCESS, key.Out()), "cannot open " + a.positional[0]);
    if (a.valueName) {
      Check(RegDeleteValue(key.get(), rix::FromUtf8(*a.valueName)),
            "cannot delete the value '" + *a.valueName + "'");
    } else {
      std::vector<RegValue> values;
      // The names are collected in full first, so the deletions do not disturb an enumeration in
      // progress.
      Check(RegEnumValues(key.get(), &values), "cannot read the values");
      for (const RegValue& v : values) {
        Check(RegDeleteValue(key.get(), v.name),
              "cannot delete the value '" + rix::ToUtf8(v.name) + "'");
      }
    }
  }
  std::puts("The operation completed successfully.");
  return kExitOk;
}

// Appends the section of a key before those of its sub-keys, so parents precede children in the
// file. A key without values gets a section as well, which lets import recreate it.
void CollectTree(HKEY key, std::vector<FileSection>* out) {
  FileSection section;
  RegKeyPath(key, &section.root, &section.path);
  std::vector<RegValue> values;
  Check(RegEnumValues(key, &values), "cannot read the values of " + KeyDisplayName(key));
  for (RegValue& v : values) {
    FileValue fv;
    fv.name = std::move(v.name);
    fv.type = v.type;
    fv.data = std::move(v.data);
    section.values.push_back(std::move(fv));
  }
  out->push_back(std::move(section));
  std::vector<std::wstring> subKeys;
  Check(RegEnumKeys(key, &subKeys), "cannot read the sub-keys of " + KeyDisplayName(key));
  for (const std::wstring& sub : subKeys) {
    Key child;
    Check(RegOpenKey(key, sub, KEY_READ, child.Out()), "cannot open " + rix::ToUtf8(sub));
    CollectTree(child.get(), out);
  }
}

int CmdExport(const Args& a) {
  if (a.positional.size() != 2) throw UsageError{"export takes KEY FILE"};
  HKEY root = 0;
  std::wstring path;
  ParseKeyArg(a.positional[0], &root, &path);
  Key key;
  Check(RegOpenKey(root, path, KEY_READ, key.Out()), "cannot open " + a.positional[0]);
  std::vector<FileSection> sections;
  // The whole tree is read before the file is touched, so a registry failure leaves an existing
  // target as it was.
  CollectTree(key.get(), &sections);
  std::string text;
  std::string error;
  if (!rixreg::FormatRegFile(sections, &text, &error)) {
    std::fprintf(stderr, "rixreg: ERROR: %s\n", error.c_str());
    return kExitFailed;
  }
  // Written beside the target and renamed over it: a failure never leaves a
  // half-written file behind.
  const std::string& file = a.positional[1];
  const std::string temp = file + ".rixreg-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes the buffered text out, so that a full disk shows in the stream state before the
    // rename. The inner scope then closes the file.
    out.flush();
    if (!out) {
      // Saved first, because std::remove may overwrite errno.
      const int err = errno;
      std::remove(temp.c_str());
      std::fprintf(stderr, "rixreg: ERROR: cannot write %s: %s\n", file.c_str(),
                   std::strerror(err));
      return kExitFailed;
    }
  }
  // The temporary name differs from the target only by its suffix, so both lie in one directory,
  // and rename does not have to cross file systems.
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    std::remove(temp.c_str());
    std::fprintf(stderr, "rixreg: ERROR: cannot write %s: %s\n", file.c_str(), std::strerror(err));
    return kExitFailed;
  }
  std::puts("The operation completed successfully.");
  return kExitOk;
}

int CmdImport(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"import takes one FILE"};
  const std::string& file = a.positional[0];
  // Binary mode hands the bytes over unchanged; ParseRegFile deals with the BOM and the encoding.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rixreg: ERROR: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<FileSection> sections;
  std::string error;
  if (!rixreg::ParseRegFile(text, &sections, &error)) {
    throw UsageError{file + ": " + error};
  }
  // The whole file is checked before anything is written.
  for (const FileSection& s : sections) {
    if (s.remove && s.path.empty()) throw UsageError{file + ": a root key cannot be deleted"};
  }
  // Sections take effect in file order, so [-KEY] followed by [KEY] rebuilds the key from nothing.
  // Check stops at the first error, and the sections before it stay applied.
  for (const FileSection& s : sections) {
    const std::string name =
        rix::ToUtf8(rixreg::LongRootName(s.root) + (s.path.empty() ? L"" : L"\\" + s.path));
    if (s.remove) {
      const uint32_t rc = RegDeleteTree(s.root, s.path);
      // A key that is already gone is the wanted result, so the same file can be imported twice.
      // Values marked for removal are treated alike below.
      if (rc != kErrFileNotFound) Check(rc, "cannot delete " + name);
      continue;
    }
    Key key;
    Check(RegCreateKey(s.root, s.path, KEY_ALL_ACCESS, key.Out(), nullptr),
          "cannot create " + name);
    for (const FileValue& v : s.values) {
      if (v.remove) {
        const uint32_t rc = RegDeleteValue(key.get(), v.name);
        if (rc != kErrFileNotFound) Check(rc, "cannot delete a value of " + name);
      } else {
        Check(RegSetValue(key.get(), v.name, v.type, v.data.data(),
                          static_cast<uint32_t>(v.data.size())),
              "cannot write a value of " + name);
      }
    }
  }
  std::puts("The operation completed successfully.");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixreg")) return 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "/?") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    // Picked out wherever it stands, before or after the command, so ParseArgs does not see it.
    if (arg == "--db" || arg.starts_with("--db=")) {
      std::string path;
      if (arg == "--db") {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "rixreg: --db needs a path\n");
          return kExitUsage;
        }
        path = argv[++i];
      } else {
        path = arg.substr(5);
      }
      if (path.empty()) {
        std::fprintf(stderr, "rixreg: --db needs a path\n");
        return kExitUsage;
      }
      // The path is handed to the registry through the environment, so it must be set before the
      // first registry call; the commands run after this loop. The 1 replaces an inherited value,
      // and the last --db wins.
      setenv("RIX_REGISTRY", path.c_str(), 1);
      continue;
    }
    args.push_back(arg);
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // ParseArgs and the tests below compare lower-case names exactly; lowering the command here
  // makes "QUERY" work.
  const std::string command = rix::AsciiLower(std::string_view(args[0]));
  args.erase(args.begin());
  try {
    // Runs before the command name is checked, so "foo /x" is reported as an unknown option.
    const Args a = ParseArgs(command, args);
    if (command == "query") return CmdQuery(a);
    if (command == "add") return CmdAdd(a);
    if (command == "delete") return CmdDelete(a);
    if (command == "export") return CmdExport(a);
    if (command == "import") return CmdImport(a);
    throw UsageError{"unknown command '" + command + "'"};
  } catch (const UsageError& e) {
    std::fprintf(stderr, "rixreg: %s\nTry 'rixreg --help'.\n", e.message.c_str());
    return kExitUsage;
  } catch (const RegFailure& f) {
    std::fprintf(stderr, "rixreg: ERROR: %s: %s\n", f.what.c_str(), Describe(f.code).c_str());
    return kExitFailed;
  } catch (const std::exception& e) {
    // UsageError and RegFailure do not derive from std::exception and need the clauses above; this
    // one handles standard exceptions such as std::bad_alloc.
    std::fprintf(stderr, "rixreg: ERROR: %s\n", e.what());
    return kExitFailed;
  }
}
