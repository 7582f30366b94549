// DES with this system's bit numbering, the protected-value decoder and its
// writer (in process and through rixprotect).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/server/des_cipher.h"
#include "rix/server/server_settings.h"
#include "server_test_support.h"

// Pins down how a protected setting is written and read back, from the cipher up. Fixed vectors
// hold the block cipher, hand-worked keys hold the step from settings to key, and the fixture then
// feeds whole "!CRYPT!" values to the decoders, which work in place. Values written by
// EncryptSetting in this process and by rixprotect as a child process must both decode. Tests that
// need other settings for these decoders store them in the registry first, because neither
// DecryptSetting nor DecryptSettingA takes settings as an argument.
extern char** environ;

namespace rix {
namespace {

using servertest::RootedTest;
using servertest::SetDword;
using servertest::SetText;

// Two digits make one byte, so "8001" gives 80 01. Testing i + 1 keeps the last pair whole: an odd
// digit at the end is dropped, and an empty string gives an empty vector.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Mirrors the bits inside each byte and leaves the byte order alone: 0x13 (00010011) becomes 0xC8
// (11001000). The argument is a copy, so the caller's bytes stay as they were.
std::vector<uint8_t> Reversed(std::vector<uint8_t> bytes) {
  for (auto& b : bytes) b = ReverseBits(b);
  return bytes;
}

// Standard DES vectors (FIPS 81 / NIST SP 800-17), taken through the bit-order
// equivalence: reverse every byte of key and blocks, and the cipher agrees.
TEST(DesCipher, KnownAnswersThroughBitReversal) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = Reversed(Hex(c.key));
    const auto plain = Reversed(Hex(c.plain));
    const auto cipher = Reversed(Hex(c.cipher));
    const DesKeySchedule schedule(key.data());
    uint8_t out[8];
    schedule.Encrypt(plain.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), cipher);
    // The same schedule serves both directions, so a vector that passes has been checked as a
    // pair.
    schedule.Decrypt(cipher.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), plain);
  }
}

// The top bit of every key byte is the parity bit and changes nothing.
TEST(DesCipher, TopBitOfKeyBytesIgnored) {
  const auto key = Hex("0123456789ABCDEF");
  std::vector<uint8_t> flipped = key;
  // 0x01 becomes 0x81 and 0xEF becomes 0x6F, so the two keys differ in all eight top bits and
  // nowhere else.
  for (auto& b : flipped) b ^= 0x80;
  const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t a[8], b[8];
  DesKeySchedule(key.data()).Encrypt(plain, a);
  DesKeySchedule(flipped.data()).Encrypt(plain, b);
  EXPECT_EQ(0, std::memcmp(a, b, 8));
}

TEST(ProtectKey, DerivationByHand) {
  ProtectSettings s{"A", "", {}, 0, 0, 0};
  // A step joins one character of each key, keyA's in the high byte and keyB's in the low one, and
  // a missing character counts as 0. "A" with "" gives 0x4100, stored low byte first as 00 41.
  EXPECT_EQ(DeriveProtectKey(s), (std::array<uint8_t, 8>{0x00, 0x41, 0, 0, 0, 0, 0, 0}));
  // 0x4178 ^ 0x1111 is 0x5069, so bytes 0 and 1 become 69 50. The running value carries over:
  // 0x5069 ^ 0x4279 ^ 0x1111 is 0x0301, and word 2 starts at byte 4, which gives 01 03 there.
  s = ProtectSettings{"AB", "xy", {}, 0, 0x1111, 0};
  // step 0: r = 0x4178 ^ 0x1111 into word 0; step 1: r ^= 0x4279 ^ 0x1111 into word 2.
  EXPECT_EQ(DeriveProtectKey(s), (std::array<uint8_t, 8>{0x69, 0x50, 0, 0, 0x01, 0x03, 0, 0}));
  // With both keys empty no step runs, so the base block comes out as the key and neither 0x1234
  // nor 0x5678 leaves a mark on it.
  s = ProtectSettings{"", "", {1, 2, 3, 4, 5, 6, 7, 8}, 0x1234, 0x5678, 0};
  EXPECT_EQ(DeriveProtectKey(s), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ProtectKey, OnlyFourCharactersOfEachKeyCount) {
  ProtectSettings a = DefaultProtectSettings();
  ProtectSettings b = a;
  b.keyA = a.keyA.substr(0, 4) + "completely different";
  b.keyB = a.keyB.substr(0, 4) + "x";
  EXPECT_EQ(DeriveProtectKey(a), DeriveProtectKey(b));
  // Index 3 is the last character that counts. A change of its lowest bit alone must already give
  // another key.
  b.keyA[3] = static_cast<char>(b.keyA[3] ^ 1);
  EXPECT_NE(DeriveProtectKey(a), DeriveProtectKey(b));
  // A value written with the one decodes with the other.
  ProtectSettings c = a;
  c.keyA = a.keyA.substr(0, 4) + "Z";
  std::string clear;
  // DecryptTokens gets the text after the 7 characters of "!CRYPT!". The temporary string lives to
  // the end of the statement, so the pointer into it stays valid during the call.
  DecryptTokens(EncryptSetting("proxy-pass", a).c_str() + 7, c, clear);
  EXPECT_EQ(clear, "proxy-pass");
}

class ProtectedValueTest : public RootedTest {
 protected:
  // Cuts the marker off so that the cases can join tokens themselves. The text must fit in 64
  // bytes to give a single token.
  static std::string Token(const std::string& clear) {
    return EncryptSetting(clear, DefaultProtectSettings()).substr(7);
  }
  // The decoder overwrites its argument, so it gets a writable copy with a terminating zero. It
  // must return 1 for damaged values too, as DecoderCases sends those through here as well.
  static std::string DecodeA(std::string value) {
    std::vector<char> buffer(value.begin(), value.end());
    buffer.push_back('\0');
    EXPECT_EQ(DecryptSettingA(buffer.data()), 1);
    return buffer.data();
  }
};

TEST_F(ProtectedValueTest, DecoderCases) {
  const std::string secret = Token("secret");  // "106" + 16 digits + 8 check digits
  std::string badCheck = secret;
  // Puts in a digit that is sure to differ: a final 0 becomes 1, and anything else becomes 0.
  badCheck[secret.size() - 1] = badCheck.back() == '0' ? '1' : '0';
  // 3 header digits and 16 cipher digits make 19. The 8 check digits after them keep their case.
  std::string lowerHex = secret.substr(0, 19);
  for (auto& c : lowerHex) c = static_cast<char>(std::tolower(c));
  lowerHex += secret.substr(19);
  // A token opens with one digit for the number of 8-byte blocks and two hexadecimal digits for
  // the length: "106" is 1 block and 6 bytes. 84100 is refused because 0x41 is 65, one over the
  // limit, and 110 because 0x10 is 16 bytes, which takes 2 blocks. Refused tokens come back as
  // they stand.
  const struct {
    const char* name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"empty stays empty", "", ""},
      {"no marker becomes empty", "secret", ""},
      {"marker alone", "!CRYPT!", ""},
      {"one token", "!CRYPT!" + secret, "secret"},
      {"lower-case cipher digits", "!CRYPT!" + lowerHex, "secret"},
      {"characters after the check ignored", "!CRYPT!" + secret + "tail", "secret"},
      {"two tokens, extra separators", "!CRYPT!!!" + Token("ab") + "!!" + Token("cd") + "!",
       "abcd"},
      {"000 with any check", "!CRYPT!000ZZZZZZZZ", ""},
      {"000 with its check", "!CRYPT!" + Token(""), ""},
      {"block count 9", "!CRYPT!9480000", "9480000"},
      {"length above 64", "!CRYPT!84100", "84100"},
      {"count disagrees with length", "!CRYPT!110abcdef", "110abcdef"},
      {"check mismatch gives L characters of the token", "!CRYPT!" + badCheck, secret.substr(0, 6)},
      {"null is decoded as it is", "!CRYPT!" + Token("null"), "null"},
      {"64 bytes in one token", "!CRYPT!" + Token(std::string(64, 'x')), std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeA(c.value), c.expected);
  }
}

TEST_F(ProtectedValueTest, WideFormAndLongTexts) {
  // The text has 71 characters but 75 bytes in UTF-8, where each umlaut takes 2 bytes and the euro
  // sign 3. That is over the 64 bytes of one token.
  std::wstring value =
      FromUtf8(EncryptSetting("pässwörd€ and more than sixty-four bytes of text "
                              "to need a second token",
                              DefaultProtectSettings()));
  // The marker has exclamation marks of its own at positions 0 and 6, so the search starts behind
  // them.
  EXPECT_NE(value.find(L'!', 7), std::wstring::npos);  // two tokens
  std::vector<wchar_t> buffer(value.begin(), value.end());
  buffer.push_back(L'\0');
  EXPECT_EQ(DecryptSetting(buffer.data()), 1);
  EXPECT_EQ(std::wstring(buffer.data()),
            L"pässwörd€ and more than sixty-four bytes of text to need a second token");
  wchar_t plain[] = L"no marker";
  DecryptSetting(plain);
  EXPECT_EQ(std::wstring(plain), L"");
}

TEST_F(ProtectedValueTest, SettingsFromTheRegistry) {
  servertest::TraceCapture traces;
  SetText(kRegRixKey, kValProtectKeyA, "Deployment-Key-A!");
  SetText(kRegRixKey, kValProtectKeyB, "Deployment-Key-B");
  SetText(kRegRixKey, kValProtectBaseBlock, "0011223344556677");
  SetDword(kRegRixKey, kValProtectSeed, 0x1357);
  SetDword(kRegRixKey, kValProtectMask, 0x2468);
  SetDword(kRegRixKey, kValProtectCheckSeed, 0xCAFEF00D);
  const ProtectSettings read = ReadProtectSettings();
  EXPECT_EQ(read.keyA, "Deployment-Key-A!");
  EXPECT_EQ(read.baseBlock, (std::array<uint8_t, 8>{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_EQ(read.seed, 0x1357);
  EXPECT_EQ(read.checkSeed, 0xCAFEF00Du);
  const std::string value = EncryptSetting("s3cret", read);
  EXPECT_EQ(DecodeA(value), "s3cret");
  EXPECT_NE(EncryptSetting("s3cret", DefaultProtectSettings()), value);

  // A base block that is not 16 hexadecimal digits: the default, with a line
  // that names the value and never shows a key or a text.
  SetText(kRegRixKey, kValProtectBaseBlock, "xyz");
  EXPECT_EQ(ReadProtectSettings().baseBlock, DefaultProtectSettings().baseBlock);
  EXPECT_TRUE(traces.Has(L"'ProtectBaseBlock' is not usable", kTraceError));
  for (const auto& [level, line] : traces.Lines()) {
    // Both keys begin with this text, so one search covers the two.
    EXPECT_EQ(line.find(L"Deployment-Key"), std::wstring::npos) << ToUtf8(line);
    EXPECT_EQ(line.find(L"s3cret"), std::wstring::npos) << ToUtf8(line);
  }
}

// The registry keeps the proxy password and the cipher settings for its owner
// alone; the settings the panel needs under another account stay readable.
TEST(ProtectedValueNames, OwnerOnlyExactlyWhereTheSecretsAre) {
  // The name spelled in capitals must match as well, so the rule has to hold whatever the case of
  // the name.
  const struct {
    const wchar_t* name;
    bool ownerOnly;
  } cases[] = {
      {kValProxyPwd, true},         {kValProtectKeyA, true},    {kValProtectKeyB, true},
      {kValProtectBaseBlock, true}, {kValProtectSeed, true},    {kValProtectMask, true},
      {kValProtectCheckSeed, true}, {L"PROXYPWD", true},        {kValGUID, false},
      {kValAuthConstantE, false},   {kValAuthConstantR, false}, {kValProxyLogin, false},
      {kValProxyServer, false},     {kValRixNum, false},        {kValApplicationPath, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::RegIsOwnerOnlyValue(c.name), c.ownerOnly) << ToUtf8(c.name);
  }
}

// Runs rixprotect with `input` on its standard input; its standard output.
std::string RunRixprotect(const std::string& dir, const std::string& input, bool decode,
                          int* status) {
  const std::string in = dir + "/in.txt";
  const std::string out = dir + "/out.txt";
  {
    // The inner scope closes the file, and so flushes it, before the child opens it.
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file << input;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(RIXPROTECT_PATH)};
  if (decode) argv.push_back(const_cast<char*>("--decode"));
  argv.push_back(nullptr);
  pid_t pid = -1;
  *status = -1;
  // If the start fails, status stays -1, which is neither 0 nor a normal exit. Callers need to
  // look at it first, since out.txt may still hold the output of an earlier run.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return servertest::ReadFile(out);
}

TEST_F(ProtectedValueTest, RixprotectRoundTrips) {
  // Neither setting is handed to the child, so the round trip needs rixprotect and this process to
  // read the same stored values.
  SetText(kRegRixKey, kValProtectKeyA, "Another-KeyA-1234");
  SetDword(kRegRixKey, kValProtectCheckSeed, 42);
  // 63, 64 and 65 bytes lie around the limit of one token, 200 bytes need four (three hold only
  // 192), and "8 bytes!" fills one cipher block exactly.
  const std::string texts[] = {"",
                               "a",
                               "secret",
                               "8 bytes!",
                               std::string(63, 'q'),
                               std::string(64, 'r'),
                               std::string(65, 's'),
                               std::string(200, 't'),
                               "pässwörd € with spaces and !marks!"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    int status = 0;
    std::string value = RunRixprotect(root_, text + "\n", false, &status);
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(value.empty());
    value.pop_back();  // its line break
    EXPECT_EQ(value.compare(0, 7, "!CRYPT!"), 0);
    // A search for an empty string succeeds at position 0, so the empty text looks for a byte that
    // cannot appear in the digits. For "a" the check also requires the hexadecimal digits to be
    // written in upper case.
    EXPECT_EQ(value.find(text.empty() ? "\x01" : text), std::string::npos);
    EXPECT_EQ(DecodeA(value), text);
    EXPECT_EQ(RunRixprotect(root_, value + "\n", true, &status), text + "\n");
  }
  int status = 0;
  // No input differs from an empty line: the first text above sent just a line break and had to
  // end with status 0.
  RunRixprotect(root_, "", false, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);  // no line at all
}

}  // namespace
}  // namespace rix
