#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/registry.h"

namespace rix {
namespace {

// The braces make this 38 characters, two short of the 40 that count towards the digest. The tail
// case below relies on that gap.
constexpr char kGuid[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
constexpr char kPara[] = "/opt/acme/bin/ui --show";

// Expected blocks were computed with md5sum over the digest input, e.g.
//   printf '%s' 'error=20587,client={6F9619FF-...},para=/opt/acme/bin/ui --show,return=-4127' |
//   md5sum
constexpr char kBlockWithGuid[] = "73633d6b032341514738c8a711b7ccea";
// Digest of the same text with nothing between "client=" and the next comma.
constexpr char kBlockWithoutGuid[] = "6777380241e80b9dc7ae8dfd9c5143b7";
constexpr char kBlockWithSettings[] = "57a0d295a8ac4ed5b96ffa286f403ca9";  // E = 7, R = -1
constexpr char kBlockNonAscii[] = "ef68ab0dcb30a1478bbe72785b428d88";      // "/opt/café/😀 ui"

// The context is the fixture's vector, as passed in SetUp. The message is copied into a string, so
// the record need not outlive the call.
bool CaptureTrace(const TraceRecord& record, void* context) {
  static_cast<std::vector<std::wstring>*>(context)->push_back(record.message);
  return true;
}

// Each test gets its own registry database and runtime directory.
class AuthenticationTest : public ::testing::Test {
 protected:
  // The environment has to be set before the first registry call of the test. mkdtemp overwrites
  // the X characters in place, which is why the pattern is a writable array and not a pointer to a
  // literal.
  void SetUp() override {
    char pattern[] = "/tmp/rix-auth-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("RIX_REGISTRY", (root_ + "/registry.db").c_str(), 1);
    setenv("RIX_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    SetTraceSinkForTesting(&CaptureTrace, &traces_);
  }
  // The sink goes first, because it holds a pointer to traces_, which dies with the fixture. The
  // registry connection is closed before the directory that holds its database is deleted.
  void TearDown() override {
    SetTraceSinkForTesting(nullptr, nullptr);
    platform::RegCloseThreadConnection();
    std::filesystem::remove_all(root_);
  }

  // Stores the bytes exactly as given, so the caller has to lay them out to suit the type. A
  // failed ASSERT leaves this helper but not the calling test.
  static void SetValue(const wchar_t* subKey, const wchar_t* name, uint32_t type,
                       const std::string& bytes) {
    platform::HKEY key = 0;
    ASSERT_EQ(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, subKey, platform::KEY_ALL_ACCESS,
                                     &key, nullptr),
              0u);
    ASSERT_EQ(
        platform::RegSetValue(key, name, type, bytes.data(), static_cast<uint32_t>(bytes.size())),
        0u);
    platform::RegCloseKey(key);
  }
  // Strings are stored as UTF-16LE with a two-byte terminator: an empty GUID takes 2 bytes, kGuid
  // takes 38 * 2 + 2 = 78.
  static void SetGuid(const std::string& guid) {
    SetValue(kRegBaseKey, kValGUID, platform::REG_SZ,
             ToUtf16Le(FromUtf8(guid)) + std::string(2, '\0'));
  }
  static void SetConstant(const wchar_t* name, uint32_t value) {
    std::string bytes(4, '\0');
    // Least significant byte first, so 7 is stored as 07 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    SetValue(kRegRixKey, name, platform::REG_DWORD, bytes);
  }

  std::string root_;
  std::vector<std::wstring> traces_;
};

// The registry goes through four states in turn: no GUID, an empty one, a normal one and one that
// is too long. The order matters, since the first check needs a registry into which no GUID has
// been written.
TEST_F(AuthenticationTest, BlockOverKnownInputs) {
  std::string block;
  ASSERT_EQ(GenAuthenticationBlockA(kPara, block), 1);
  EXPECT_EQ(block, kBlockWithoutGuid);  // no GUID value: the same as an empty one

  SetGuid("");
  ASSERT_EQ(GenAuthenticationBlockA(kPara, block), 1);
  EXPECT_EQ(block, kBlockWithoutGuid);

  SetGuid(kGuid);
  ASSERT_EQ(GenAuthenticationBlockA(kPara, block), 1);
  EXPECT_EQ(block, kBlockWithGuid);
  std::wstring wide;
  ASSERT_EQ(GenAuthenticationBlock(wide, FromUtf8(kPara)), 1);
  EXPECT_EQ(wide, FromUtf8(kBlockWithGuid));  // manager and panel agree
  EXPECT_TRUE(CheckAuthenticationBlockA(kPara, kBlockWithGuid));

  // Only the first 40 characters of the GUID take part.
  SetGuid(std::string(kGuid) + "-tail");
  ASSERT_EQ(GenAuthenticationBlockA(kPara, block), 1);
  std::string expected;
  // 38 characters of GUID leave room for two more, so "-tail" contributes just "-t". The constants
  // are left to their default arguments here, which therefore have to agree with what the
  // generator uses when the registry holds none.
  MakeAuthDigest(std::string(kGuid) + "-t", kPara, expected);
  EXPECT_EQ(block, expected);
}

TEST_F(AuthenticationTest, NonAsciiParameterIsDigestedAsUtf8OnBothSides) {
  const std::string para = "/opt/caf\u00e9/\U0001F600 ui";
  std::string narrow;
  ASSERT_EQ(GenAuthenticationBlockA(para, narrow), 1);
  EXPECT_EQ(narrow, kBlockNonAscii);
  // The wide text has to be turned into UTF-8 before hashing. Hashing the wchar_t units directly
  // would give another digest as soon as the two sides were compared.
  std::wstring wide;
  ASSERT_EQ(GenAuthenticationBlock(wide, FromUtf8(para)), 1);
  EXPECT_EQ(wide, FromUtf8(kBlockNonAscii));
}

TEST_F(AuthenticationTest, ConstantsComeFromTheSettings) {
  SetGuid(kGuid);
  SetConstant(kValAuthConstantE, 7);
  SetConstant(kValAuthConstantR, 0xFFFFFFFFu);  // read as the signed number -1
  std::string block;
  ASSERT_EQ(GenAuthenticationBlockA(kPara, block), 1);
  EXPECT_EQ(block, kBlockWithSettings);
  // The checker works with the constants now in the registry, so a block made under the defaults
  // no longer matches.
  EXPECT_FALSE(CheckAuthenticationBlockA(kPara, kBlockWithGuid));  // old blocks stop passing
}

TEST_F(AuthenticationTest, EmptyParameterGivesNoBlock) {
  std::string block = "unchanged";
  EXPECT_EQ(GenAuthenticationBlockA("", block), 0);
  EXPECT_EQ(block, "unchanged");
  std::wstring wide = L"unchanged";
  EXPECT_EQ(GenAuthenticationBlock(wide, L""), 0);
  EXPECT_EQ(wide, L"unchanged");
  // An empty block for an empty parameter must fail too; a plain comparison of two empty strings
  // would let it pass.
  EXPECT_FALSE(CheckAuthenticationBlockA("", ""));

  auto has = [&](const wchar_t* text) {
    for (const std::wstring& line : traces_) {
      if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(
      has(L"[RIX Client Util][GenAuthenticationBlockA] The input parameter value is invalid."));
  EXPECT_TRUE(
      has(L"[RIX Client Util][GenAuthenticationBlock] The input parameter value is invalid."));
}

TEST_F(AuthenticationTest, EveryByteOfTheParameterCounts) {
  SetGuid(kGuid);
  std::string base;
  ASSERT_EQ(GenAuthenticationBlockA("C:/Prog/ui.exe", base), 1);
  // A trailing space, a lower-case drive letter and backslashes each have to change the block,
  // which shows that the path is not normalised before hashing.
  for (const char* variant : {"C:/Prog/ui.exe ", "c:/Prog/ui.exe", "C:\\Prog\\ui.exe"}) {
    SCOPED_TRACE(variant);
    std::string block;
    ASSERT_EQ(GenAuthenticationBlockA(variant, block), 1);
    EXPECT_NE(block, base);
    ASSERT_EQ(block.size(), kAuthBlockLength);
    EXPECT_EQ(block.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The block is compared with regard to letter case, so the same digest in capitals is refused.
  EXPECT_FALSE(CheckAuthenticationBlockA("C:/Prog/ui.exe", upper));
}

TEST_F(AuthenticationTest, DigestInputIsCutAfter4096Bytes) {
  const std::string longPara(5000, 'x');
  std::string block;
  MakeAuthDigest("", longPara, block, 1, 2);
  // The prefix is 21 bytes long, so with a limit of 4096 the digest covers 4075 of the 5000 x
  // characters. The return part lies beyond the cut and is left out of the expected text, and for
  // the same reason the added "tail" changes nothing.
  const std::string input = "error=1,client=,para=" + longPara;
  EXPECT_EQ(block, CMessageDigest5::HexDigest(input.substr(0, kAuthInputMax)));
  std::string other;
  MakeAuthDigest("", longPara + "tail", other, 1, 2);
  EXPECT_EQ(block, other);
}

}  // namespace
}  // namespace rix
