/*
 * Looks up the endpoint's tunable numbers and the accounts it deals with, falling back to a
 * default where a value is missing or malformed. Trace levels come from an ini file, time-outs and
 * the list of extra accounts from the Rix registry key, and the fixed wait from an environment
 * variable. Nothing is cached here, so each call sees the current value. The account lists build
 * on one another: this account and root come first, and the registry's accounts are added for the
 * SDK endpoint alone.
 */
#include "rix/kipc/kipc_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/file.h"
#include "rix/platform/registry.h"
#include "rix/platform/sync.h"

namespace rix::kipc {
namespace {

// The result is a view into the caller's text and lives only as long as that text. The casts
// matter because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first matching key in a matching section decides, and later repeats are not looked at. Names
// match without regard to ASCII case.
int ReadIniInt(const std::string& path, std::string_view section, std::string_view key,
               int defaultValue) {
  std::ifstream in(path);
  if (!in) return defaultValue;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    std::string_view text = Trim(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    if (text.front() == '[') {
      const size_t close = text.find(']');
      // A header without its closing bracket matches no section, so the keys below it are skipped
      // until the next good header.
      inSection = close != std::string_view::npos &&
                  EqualsIgnoreAsciiCase(Trim(text.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || !EqualsIgnoreAsciiCase(Trim(text.substr(0, eq)), key)) {
      continue;
    }
    const std::string_view value = Trim(text.substr(eq + 1));
    // Any negative value counts as 0, not as the default.
    if (!value.empty() && value.front() == '-') return 0;
    int64_t result = 0;
    size_t digits = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      // Clamping at every digit keeps the product far below the 64-bit limit however long the
      // number is: 99999999999 ends as 2147483647.
      result = std::min<int64_t>(result * 10 + (c - '0'), 0x7FFFFFFF);
      ++digits;
    }
    // Digits count up to the first other character, so "12 ; note" gives 12, while "abc" gives the
    // default.
    return digits == 0 ? defaultValue : static_cast<int>(result);
  }
  return defaultValue;
}

std::string DebugSettingsPath() {
  return platform::ConfigFilePath(std::string(SettingNamed("DEBUGLEVEL_H").file));
}

TraceLevels ReadTraceLevels(const std::string& path) {
  TraceLevels levels;
  const auto read = [&path](const SettingDef& setting, int& out) {
    // The level's initial value is passed as the default, so a missing key leaves it as it was.
    out = ReadIniInt(path, setting.section, setting.name, out);
  };
  read(SettingNamed("DEBUGLEVEL_H"), levels.high);
  read(SettingNamed("DEBUGLEVEL_M"), levels.medium);
  read(SettingNamed("DEBUGLEVEL_L"), levels.low);
  return levels;
}

uint32_t FixedWaitMs() {
  const char* env = std::getenv("RIX_KIPC_TEST_WAIT_MS");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long v = std::strtoul(env, &end, 10);
    // The whole text must be a number in 32-bit range: "500" gives 500, but "500ms" falls back to
    // 10000.
    if (end != env && *end == '\0' && v <= 0xFFFFFFFFul) return static_cast<uint32_t>(v);
  }
  return 10000;
}

namespace {

// A number setting of the Rix key, read quietly: the value is usually missing
// and the default applies. As for every number setting, exactly four bytes
// make the value.
uint32_t ReadQuietDword(const wchar_t* name, uint32_t defaultValue) {
  uint8_t bytes[4] = {};
  uint32_t size = sizeof bytes;
  if (platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, nullptr, bytes,
                                &size, nullptr) != 0 ||
      size != sizeof bytes) {
    return defaultValue;
  }
  // The bytes are stored lowest first: 10 27 00 00 in hex gives 0x2710, which is 10000.
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

// A stored 0 is returned as it is, unlike in MessageDeadlineMs, where 0 means the default.
uint32_t QueryTimeoutMs() { return ReadQuietDword(kValTimeOutOfIPC, kDefTimeOutOfIPC); }

uint32_t MessageDeadlineMs() {
  const uint32_t value = ReadQuietDword(kValTimeOutOfIPCReceive, kDefTimeOutOfIPCReceive);
  return value == 0 ? kDefTimeOutOfIPCReceive : value;
}

std::vector<uint32_t> ParseUidList(std::wstring_view text) {
  std::vector<uint32_t> uids;
  size_t pos = 0;
  while (pos < text.size()) {
    // The explicit length keeps the null character among the separators, which splits the strings
    // of a REG_MULTI_SZ value.
    const size_t end = text.find_first_of(std::wstring_view(L" \t\r\n,;\0", 8), pos);
    const std::wstring_view item =
        text.substr(pos, end == std::wstring_view::npos ? end : end - pos);
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit parse. An item with any
    // other character is skipped whole, so "12a" does not become 12.
    if (!item.empty() && item.size() <= 10 &&
        std::all_of(item.begin(), item.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
      const uint64_t v = std::wcstoull(std::wstring(item).c_str(), nullptr, 10);
      if (v <= 0xFFFFFFFFull) uids.push_back(static_cast<uint32_t>(v));
    }
    if (end == std::wstring_view::npos) break;
    pos = end + 1;
  }
  return uids;
}

namespace {

// `uids` without repeats, the first of each kept, in order.
std::vector<uint32_t> FirstOfEach(const std::vector<uint32_t>& uids) {
  std::vector<uint32_t> ordered;
  for (uint32_t uid : uids) {
    if (std::find(ordered.begin(), ordered.end(), uid) == ordered.end()) ordered.push_back(uid);
  }
  return ordered;
}

}  // namespace

std::vector<uint32_t> OwnAndRootUids() {
  // Account 1000 gives 1000, 0; root gives just 0.
  return FirstOfEach({platform::CurrentEffectiveUid(), 0u});
}

std::vector<uint32_t> AdmittedPeerUids(uint32_t id) {
  std::vector<uint32_t> uids = OwnAndRootUids();
  if (id == KIPC_ID_RIXSDK) {
    for (uint32_t uid : ListedPeerUids()) uids.push_back(uid);
  }
  return FirstOfEach(uids);
}

std::vector<uint32_t> AllowedPeerUids() { return AdmittedPeerUids(KIPC_ID_RIXSDK); }

std::vector<uint32_t> ListedPeerUids() {
  std::vector<uint32_t> uids;
  platform::HKEY key = 0;
  if (platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, kRegRixKey, platform::KEY_QUERY_VALUE,
                           &key) == 0) {
    uint32_t type = 0;
    std::string data;
    if (platform::RegGetValue(key, kValKIPCAllowedUids, &type, &data) == 0 &&
        (type == platform::REG_SZ || type == platform::REG_MULTI_SZ ||
         type == platform::REG_EXPAND_SZ)) {
      const std::wstring text = FromUtf16Le(data.data(), data.size());
      for (uint32_t uid : ParseUidList(text)) uids.push_back(uid);
    }
    platform::RegCloseKey(key);
  }
  std::vector<uint32_t> listed;
  for (uint32_t uid : FirstOfEach(uids)) {
    // This account and root are left out, so the result holds only the extra accounts.
    if (uid != 0 && uid != platform::CurrentEffectiveUid()) listed.push_back(uid);
  }
  return listed;
}

}  // namespace rix::kipc
