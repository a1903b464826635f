/*
 * Turns text into a form that shows control bytes, invalid UTF-8 and hidden characters as
 * backslash escapes. Escaped walks the text: SequenceLength checks the next sequence, CodePoint
 * decodes it for Unshown, and AppendEscape writes the bytes that may not pass. Printable and
 * PrintableLine differ only in whether a backslash is escaped too, and LogValue adds quotes to
 * Printable's result where they are needed.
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
      // Always two digits, high half first: byte 0x1B becomes \x1b.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
  }
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is none.
size_t SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  // `text` must not be empty; Escaped's loop sees to that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0, as do stray
  // continuation bytes and leads above 0xF4.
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

// The code point of the valid UTF-8 sequence of `length` bytes at the start of `text`.
char32_t CodePoint(std::string_view text, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    // E2 80 AE gives 0x2000 | 0 | 0x2E = U+202E, one of the characters Unshown picks out.
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// C1 controls, and the format characters that turn or hide text.
bool Unshown(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

std::string Escaped(std::string_view text, bool backslash) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = SequenceLength(text);
    const auto lead = static_cast<unsigned char>(text[0]);
    const bool control =
        length == 1 && (lead < 0x20 || lead == 0x7F || (backslash && lead == '\\'));
    const bool unshown = length > 1 && Unshown(CodePoint(text, length));
    if (length == 0 || control || unshown) {
      // An invalid byte is escaped alone, so that reading resumes at the very next byte and valid
      // text after it survives. An unshown character is escaped whole: U+00AD becomes \xc2\xad.
      const size_t bytes = unshown ? length : 1;
      for (size_t i = 0; i < bytes; ++i) AppendEscape(out, static_cast<unsigned char>(text[i]));
      text.remove_prefix(bytes);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

// Escaping the backslash keeps a typed \n, shown as \\n, apart from a real line feed, shown as \n.
std::string Printable(std::string_view text) { return Escaped(text, true); }

std::string PrintableLine(std::string_view line) { return Escaped(line, false); }

std::string LogValue(std::string_view value) {
  const std::string shown = Printable(value);
  // An empty value is quoted as well, so that it shows as "" and not as nothing.
  if (!shown.empty() && shown.find_first_of(" =\"") == std::string::npos) return shown;
  std::string quoted = "\"";
  for (const char c : shown) {
    // Only the quote needs a backslash here, as Printable has already doubled the backslashes in
    // the value.
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace qv
