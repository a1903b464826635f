// Small text helpers of the raw-byte edits: UTF-16 to code points, and base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

// The code points of `text`; an unpaired surrogate and U+0000 become U+FFFD.
std::vector<char32_t> HeaderCodePoints(std::u16string_view text);

// Appends the UTF-8 form of `c` (a code point below 0x110000, not a surrogate) to `out`.
void AppendUtf8(std::string& out, char32_t c);

// Base64 (RFC 4648, with padding) of `bytes`, on one line.
std::string Base64(std::string_view bytes);

}  // namespace qvmail
