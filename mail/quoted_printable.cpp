#include "mail/quoted_printable.h"

namespace qvmail {
namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Blank(char c) noexcept { return c == ' ' || c == '\t'; }

// One past the soft line break whose '=' is at `at`; `at` when there is none.
std::size_t SoftBreakEnd(std::string_view text, std::size_t at) noexcept {
  std::size_t i = at + 1;
  while (i < text.size() && Blank(text[i])) ++i;
  // Blanks and CRs up to an LF.
  std::size_t j = i;
  while (j < text.size() && (Blank(text[j]) || text[j] == '\r')) ++j;
  if (j == text.size()) return j;
  if (text[j] == '\n') return j + 1;
  // A CR that ends a line of its own.
  if (i < text.size() && text[i] == '\r') return i + 1;
  return at;
}

}  // namespace

std::string DecodeQuotedPrintable(std::string_view encoded, QuotedPrintableForm form) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size();) {
    const char c = encoded[i];
    if (c == '_' && form == QuotedPrintableForm::kEncodedWord) {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (c != '=') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 && HexValue(encoded[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
      i += 3;
      continue;
    }
    const std::size_t end = SoftBreakEnd(encoded, i);
    if (end != i) {
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace qvmail
