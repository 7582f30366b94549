// Text conversions between the programs' wide texts (std::wstring, UTF-32 on
// this platform), UTF-8 (the "ANSI code page" of this system) and the UTF-16LE
// bytes that travel on every wire.
//
// Invalid input never throws: unpaired surrogates and bad UTF-8 sequences
// become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rix {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);

// UTF-16LE bytes of `text` (surrogate pairs for characters above U+FFFF),
// without a terminating NUL.
std::string ToUtf16Le(std::wstring_view text);
// Decodes `byteCount` bytes of UTF-16LE (an odd last byte is ignored).
std::wstring FromUtf16Le(const void* data, size_t byteCount);

// UTF-16 code units <-> wide text.
std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view text);
// The same, but a surrogate code unit held on its own (a UTF-16 text read unit
// by unit) stays that unit both ways, so any UTF-16 sequence, paired or not,
// comes back exactly; a pair still becomes one wide character.
std::u16string ToUtf16Units(std::wstring_view text);
std::wstring FromUtf16Units(std::u16string_view units);

// ASCII-only case folding and comparison, as the registry and file names use.
std::wstring AsciiLower(std::wstring_view text);
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool EqualsIgnoreAsciiCase(std::wstring_view a, std::wstring_view b);

}  // namespace rix
