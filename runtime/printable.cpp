/*
 * Walks the text from the front, one UTF-8 sequence at a time, and builds the result as it goes.
 * SequenceLength judges what stands at the front, and Printable then either copies that sequence
 * whole or sends its bytes through AppendEscape. Each round removes at least one byte, so the walk
 * ends on any input.
 */
#include "runtime/printable.h"

namespace qv {
namespace {

void AppendEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default:
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
  }
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is none.
size_t SequenceLength(std::string_view text) {
  // Read as unsigned, since a plain char may be negative and would fail the range tests. The text
  // must not be empty: byte(0) is read unchecked.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = SequenceLength(text);
    const auto lead = static_cast<unsigned char>(text[0]);
    // The backslash is escaped too, so that a literal backslash and "n" in the input can be told
    // from an escaped line break.
    const bool control = length == 1 && (lead < 0x20 || lead == 0x7F || lead == '\\');
    // U+0080 to U+009F: C2 80 to C2 9F.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (length == 0 || control || c1) {
      // A bad sequence gives up only its first byte, and the next is judged afresh: E2 82 41
      // becomes `\xe2\x82A`, keeping the valid letter.
      const size_t bytes = c1 ? 2 : 1;
      for (size_t i = 0; i < bytes; ++i) AppendEscape(out, static_cast<unsigned char>(text[i]));
      text.remove_prefix(bytes);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace qv
