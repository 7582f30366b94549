// The server record read from the registry, and the base URL made from it.
#include <cwchar>
#include <string>

#include "rix/server/server_settings.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/registry.h"
#include "server_test_support.h"

namespace rix {
namespace {

using servertest::SetDword;
using servertest::SetText;

// Writes server and proxy values to the registry and checks what GetServerSettings makes of them:
// which fields are filled, when the proxy is ignored, how a stored password is decoded and where
// long texts are cut. A further test holds batched registry reads against single ones, and the
// last, which needs no registry, checks the URL built from a filled record. The proxy helper
// leaves out the use-proxy value, so each test decides that itself.
class ServerSettingsTest : public servertest::RootedTest {
 protected:
  static void SetProxyValues(const std::string& password) {
    SetText(kRegBaseKey, kValProxyServer, "proxy.example");
    SetText(kRegBaseKey, kValProxyLogin, "alice");
    SetDword(kRegBaseKey, kValProxyPort, 3128);
    SetText(kRegBaseKey, kValProxyPwd, password);
  }
};

TEST_F(ServerSettingsTest, ReadsEveryField) {
  SetText(kRegBaseKey, kValServer, "mgmt.example");
  SetText(kRegBaseKey, kValVirtualPath, "/vp");
  SetText(kRegBaseKey, kValGUID, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  SetDword(kRegBaseKey, kValServerPort, 8080);
  SetDword(kRegBaseKey, kValUseProxy, 1);
  SetProxyValues("clear text");
  ServerSettings s;
  GetServerSettings(s);
  EXPECT_EQ(std::wstring(s.server), L"mgmt.example");
  EXPECT_EQ(std::wstring(s.virtualPath), L"/vp");
  EXPECT_EQ(std::wstring(s.guid), L"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  EXPECT_EQ(s.serverPort, 8080u);
  EXPECT_EQ(s.useProxy, 1u);
  EXPECT_EQ(std::wstring(s.proxyServer), L"proxy.example");
  EXPECT_EQ(std::wstring(s.proxyLogin), L"alice");
  EXPECT_EQ(s.proxyPort, 3128u);
  EXPECT_EQ(std::wstring(s.proxyPassword), L"clear text");  // no marker: used as stored
}

TEST_F(ServerSettingsTest, ProxyOnlyWhenUseProxyIsOne) {
  SetProxyValues("pw");
  // -1 means the value is absent. It has to come first, because the later rounds write the value
  // and nothing removes it again.
  for (const int useProxy : {-1, 0, 2}) {
    SCOPED_TRACE(useProxy);
    if (useProxy >= 0) SetDword(kRegBaseKey, kValUseProxy, static_cast<uint32_t>(useProxy));
    ServerSettings s;
    GetServerSettings(s);
    EXPECT_EQ(s.useProxy, 0u);
    // The registry does hold proxy values here, so empty fields show that they were left out and
    // not merely missing.
    EXPECT_EQ(s.proxyServer[0], L'\0');
    EXPECT_EQ(s.proxyLogin[0], L'\0');
    EXPECT_EQ(s.proxyPassword[0], L'\0');
    EXPECT_EQ(s.proxyPort, 0u);
  }
}

TEST_F(ServerSettingsTest, ProtectedPasswords) {
  SetDword(kRegBaseKey, kValUseProxy, 1);
  const ProtectSettings keys = DefaultProtectSettings();
  // The marker counts only at the very start and in exact case; anything else is taken as clear
  // text. A decrypted "null" becomes empty, but only in lower case.
  const struct {
    const char* name;
    std::string stored;
    std::wstring expected;
  } cases[] = {
      {"protected", EncryptSetting("pr0xy pass", keys), L"pr0xy pass"},
      {"marker alone", "!CRYPT!", L""},
      {"null becomes empty", EncryptSetting("null", keys), L""},
      {"NULL stays", EncryptSetting("NULL", keys), L"NULL"},
      {"lower-case marker is clear text", "!crypt!abc", L"!crypt!abc"},
      {"clear text with !", "a!b!CRYPT!", L"a!b!CRYPT!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetText(kRegBaseKey, kValProxyPwd, c.stored);
    ServerSettings s;
    GetServerSettings(s);
    EXPECT_EQ(std::wstring(s.proxyPassword), c.expected);
  }
}

TEST_F(ServerSettingsTest, TextsAreCutToTheirFields) {
  SetText(kRegBaseKey, kValServer, std::string(200, 'h'));
  SetText(kRegBaseKey, kValGUID, std::string(60, 'g'));
  ServerSettings s;
  GetServerSettings(s);
  // One place in each field is kept for the terminating NUL, which the conversion to std::wstring
  // relies on: 200 characters become 127, and 60 become 39.
  EXPECT_EQ(std::wstring(s.server), std::wstring(127, L'h'));
  EXPECT_EQ(std::wstring(s.guid), std::wstring(39, L'g'));
  EXPECT_EQ(s.serverPort, 0u);  // missing
}

// The relay reads its settings in one database read; each value must come
// out, trace lines included, as the one-by-one readers give it.
TEST_F(ServerSettingsTest, BatchedReadsAnswerLikeSingleReads) {
  SetText(kRegBaseKey, L"Text", "mgmt.example");
  SetDword(kRegBaseKey, L"Number", 8080);
  // Binary values of 6 and 2 bytes lie on either side of the 4 bytes of a DWORD, and the text of
  // 3000 characters is far longer than the 64-character buffers used below.
  servertest::SetValue(kRegBaseKey, L"Long", platform::REG_BINARY, std::string(6, 'x'));
  servertest::SetValue(kRegBaseKey, L"Short", platform::REG_BINARY, std::string(2, 'x'));
  servertest::SetValue(kRegBaseKey, L"Huge", platform::REG_SZ, std::string(3000, 'a'));
  // Both strings must outlive `cases` and `reads`, which are filled from their c_str() pointers.
  // The first key is not created at all; the second is created without values.
  const std::wstring noKey = std::wstring(kRegBaseKey) + L"\\Missing";
  const std::wstring noValues = std::wstring(kRegBaseKey) + L"\\Empty";
  platform::HKEY empty = 0;
  ASSERT_EQ(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, noValues, platform::KEY_ALL_ACCESS,
                                   &empty, nullptr),
            0u);
  platform::RegCloseKey(empty);
  // A key read more than once is listed in one statement, a key read once is
  // looked up: both kinds, for a key that is missing and one without values.
  const struct {
    const wchar_t* subKey;
    const wchar_t* name;
  } cases[] = {
      {kRegBaseKey, L"Text"},        {kRegBaseKey, L"Number"},   {kRegBaseKey, L"Long"},
      {kRegBaseKey, L"Short"},       {kRegBaseKey, L"Huge"},     {kRegBaseKey, L"Absent"},
      {noKey.c_str(), L"Text"},      {noKey.c_str(), L"Number"}, {noValues.c_str(), L"Text"},
      {noValues.c_str(), L"Number"}, {kRegRixKey, L"Absent"}};
  std::vector<platform::RegValueRead> reads;
  // The order is kept, so reads[i] always answers cases[i].
  for (const auto& c : cases) reads.push_back({c.subKey, c.name});
  // The batch is read once before the loop. Nothing writes to the registry after that, so the
  // single reads see the same data.
  ASSERT_EQ(platform::RegQueryValuesAt(platform::HKEY_LOCAL_MACHINE, reads), 0u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message()
                 << std::string(cases[i].name, cases[i].name + wcslen(cases[i].name)));
    wchar_t one[64], batch[64];
    // The start value 7 differs from the default 5, so a reader that stores the default can be
    // told from one that leaves its output untouched.
    uint32_t n1 = 7, n2 = 7;
    servertest::TraceCapture single;
    const int s1 = GetRegStrSetting(platform::HKEY_LOCAL_MACHINE, cases[i].subKey, cases[i].name,
                                    one, 64, L"dflt");
    const int d1 =
        GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, cases[i].subKey, cases[i].name, &n1, 5);
    // The lines are taken before the batched calls, because this capture is still alive while they
    // trace.
    const auto singleLines = single.Lines();
    servertest::TraceCapture batched;
    const int s2 = GetRegStrSetting(platform::HKEY_LOCAL_MACHINE, reads[i], batch, 64, L"dflt");
    const int d2 = GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, reads[i], &n2, 5);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(std::wstring(one), std::wstring(batch));
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(singleLines, batched.Lines());
  }
}

TEST(MakeServerBaseURL, Forms) {
  // Only `secure` picks the scheme, and the port is written even when it is 443 or 0. Of a larger
  // port the low 16 bits remain: 70000 - 65536 = 4464. An empty server name still gives a URL.
  const struct {
    const wchar_t* server;
    uint32_t port;
    bool secure;
    const wchar_t* expected;
  } cases[] = {
      {L"mgmt.example", 8080, false, L"http://mgmt.example:8080"},
      {L"mgmt.example", 70000, false, L"http://mgmt.example:4464"},
      {L"10.0.0.1", 0, false, L"http://10.0.0.1:0"},
      {L"", 80, false, L"http://:80"},
      {L"mgmt.example", 443, true, L"https://mgmt.example:443"},
  };
  for (const auto& c : cases) {
    ServerSettings s{};
    std::wcscpy(s.server, c.server);
    s.serverPort = c.port;
    // The old text must be replaced, not added to.
    std::wstring url = L"old";
    MakeServerBaseURL(url, s, c.secure);
    EXPECT_EQ(url, c.expected);
  }
}

}  // namespace
}  // namespace rix
