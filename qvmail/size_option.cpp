/*
 * Turns a size with an optional binary suffix into bytes, refusing what does not fit in 64 bits.
 * SizeValue wraps ParseSize for CLI11 and rewrites the option's text in place as plain decimal
 * digits.
 */
#include "qvmail/size_option.h"

#include <limits>

namespace qvmail_cmd {

std::optional<uint64_t> ParseSize(const std::string& text) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  size_t digits = 0;
  uint64_t value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const auto digit = static_cast<uint64_t>(text[digits] - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Allows one character after the digits, so "10MB" is refused.
  if (digits == 0 || text.size() > digits + 1) return std::nullopt;
  if (text.size() == digits) return value;
  int shift = 0;
  switch (text[digits]) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: return std::nullopt;
  }
  // 16777215T passes; 16777216T would be 2^64.
  if (value > (kMax >> shift)) return std::nullopt;
  return value << shift;
}

CLI::Validator SizeValue(bool positive) {
  return CLI::Validator(
      [positive](std::string& text) -> std::string {
        const std::optional<uint64_t> size = ParseSize(text);
        if (!size) return "a size in bytes, such as 1048576, 10M or 1G, not " + text;
        if (positive && *size == 0) return "a size of at least 1 byte";
        text = std::to_string(*size);
        return "";
      },
      "", "SIZE");
}

}  // namespace qvmail_cmd
