#include "rix/codec/cntrixutil_Authentication.h"

#include <string>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"

namespace rix {
namespace {

// A text ends at its first NUL, as it does for every C-string reader of it.
std::string_view UpToNul(const std::string& text) {
  return std::string_view(text.c_str(),
                          text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
}

std::string ReadClientGuid() {
  char guid[kAuthGuidMax + 1] = {};
  GetRegStrSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKeyA, kValGUIDA, guid, sizeof guid, "");
  return std::string(guid);
}

int32_t ReadConstant(const wchar_t* valueName, int32_t defaultValue) {
  uint32_t value = static_cast<uint32_t>(defaultValue);
  GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, valueName, &value,
                  static_cast<uint32_t>(defaultValue));
  return static_cast<int32_t>(value);
}

}  // namespace

void MakeAuthDigest(const std::string& client, const std::string& para, std::string& block,
                    int32_t constantE, int32_t constantR) {
  std::string input;
  input.reserve(64 + client.size() + para.size());
  input.append("error=").append(std::to_string(constantE));
  input.append(",client=").append(UpToNul(client));
  input.append(",para=").append(UpToNul(para));
  input.append(",return=").append(std::to_string(constantR));
  if (input.size() > kAuthInputMax) input.resize(kAuthInputMax);
  block = CMessageDigest5::HexDigest(input);
}

void MakeAuthDigest(const std::string& client, const std::string& para, std::string& block) {
  MakeAuthDigest(client, para, block, ReadConstant(kValAuthConstantE, kDefAuthConstantE),
                 ReadConstant(kValAuthConstantR, kDefAuthConstantR));
}

int GenAuthenticationBlock(std::wstring& block, const std::wstring& para) {
  if (para.c_str()[0] == L'\0') {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Util][GenAuthenticationBlock] The input parameter value is invalid.");
    return 0;
  }
  std::string digest;
  MakeAuthDigest(ReadClientGuid(), ToUtf8(para), digest);
  block = FromUtf8(digest);
  return 1;
}

int GenAuthenticationBlockA(const std::string& para, std::string& block) {
  if (para.c_str()[0] == '\0') {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Util][GenAuthenticationBlockA] The input parameter value is invalid.");
    return 0;
  }
  MakeAuthDigest(ReadClientGuid(), para, block);
  return 1;
}

bool CheckAuthenticationBlockA(const std::string& para, const std::string& block) {
  std::string expected;
  if (GenAuthenticationBlockA(para, expected) != 1) return false;
  if (expected.size() != block.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ block[i]);
  }
  return diff == 0;
}

}  // namespace rix
