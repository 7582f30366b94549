// The authentication block that ties a panel command to this machine's
// manager, and the MD5 digest it is built on.
//
// The block is the MD5 digest, as 32 lower-case hexadecimal digits, of the
// text "error=<E>,client=<GUID>,para=<para>,return=<R>" (cut after 4096
// bytes), where GUID is the client's GUID value under the base key (at most 40
// characters, empty when missing), para the UTF-8 bytes of the parameter, and
// E and R two signed 32-bit constants read from the Rix key (see below). The
// manager and the panel compute it the same way, so a block made by one is
// accepted by the other on the same machine.
//
// Thread contract: the functions hold no state and may run on any thread; a
// CMessageDigest5 object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rix/common/settings_table.h"

namespace rix {

// Registry values (REG_DWORD, under the Rix sub-key) holding the two constants
// of the digest input, read as signed 32-bit numbers each time a block is
// computed. Every program of one machine must see the same values; change them
// only while no page with old blocks is in use (the page is regenerated on the
// next registration). A missing or unreadable value gives the default.
inline constexpr const wchar_t* kValAuthConstantE = SettingNamed("AuthConstantE").wideName;
inline constexpr const wchar_t* kValAuthConstantR = SettingNamed("AuthConstantR").wideName;
inline constexpr int32_t kDefAuthConstantE =
    static_cast<int32_t>(SettingNamed("AuthConstantE").defaultNumber);
inline constexpr int32_t kDefAuthConstantR =
    static_cast<int32_t>(SettingNamed("AuthConstantR").defaultNumber);

// Longest digest input; the formatted text is cut after this many bytes.
inline constexpr size_t kAuthInputMax = 4096;
// Characters of the GUID value taken into the digest input.
inline constexpr size_t kAuthGuidMax = 40;
inline constexpr size_t kAuthBlockLength = 32;

// MD5 (RFC 1321).
class CMessageDigest5 {
 public:
  static constexpr size_t kDigestSize = 16;

  CMessageDigest5();
  virtual ~CMessageDigest5();

  void Update(const void* bytes, size_t n);
  // Writes the 16 digest bytes; false (state untouched) when size < 16.
  // Afterwards the object is back in its initial state, ready for a new digest.
  bool Final(unsigned char* out, size_t size);
  // Digests one byte range on a fresh state and writes 32 lower-case
  // hexadecimal digits and a NUL to out; false when size <= 32.
  bool DigestHex(const void* bytes, size_t n, char* out, size_t size);
  // The same as a string.
  static std::string HexDigest(std::string_view bytes);

 private:
  void Transform(const unsigned char* block);
  void Reset();

  uint32_t state_[4];
  uint64_t bitCount_;
  unsigned char buffer_[64];
};

// The common core: block receives the 32 hexadecimal digits of the digest over
// client and para (UTF-8 texts) with the given constants.
void MakeAuthDigest(const std::string& client, const std::string& para, std::string& block,
                    int32_t constantE, int32_t constantR);
// The same with the constants read from the registry.
void MakeAuthDigest(const std::string& client, const std::string& para, std::string& block);

// 1 on success; 0 when para is empty (block unchanged).
int GenAuthenticationBlock(std::wstring& block, const std::wstring& para);
int GenAuthenticationBlockA(const std::string& para, std::string& block);

// True when block is the authentication block of para (exact, case-sensitive
// comparison that takes the same time wherever the texts differ). An empty
// para never passes.
bool CheckAuthenticationBlockA(const std::string& para, const std::string& block);

}  // namespace rix
