/*
 * Decodes a quoted-printable body the way three outside readers do, so that texts differing from
 * the mail layer's own decoding can be looked at too. ReaderDecodings first asks ReadersAgree, a
 * single pass over the '=' signs, and runs the three decoders only when that fails. Each result
 * goes through Add, which drops what equals `content` and joins the names of readers that agree.
 * AddInDoubtDecodings works on a list already filled that way and adds at most one more entry. The
 * functions share no state beyond the vector passed along.
 */
#include "mail/reader_decodings.h"

#include <utility>

namespace qvmail {
namespace {

int HexValue(int c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Blank(char c) noexcept { return c == ' ' || c == '\t'; }

// The byte "=XX" at `at` stands for, -1 when the two bytes after it are not both hexadecimal.
int Escaped(std::string_view text, std::size_t at) noexcept {
  // An escape needs two more bytes, so "=4" at the end of the text is none.
  if (at + 2 >= text.size()) return -1;
  const int high = HexValue(static_cast<unsigned char>(text[at + 1]));
  const int low = HexValue(static_cast<unsigned char>(text[at + 2]));
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// For "==41" with the content "=A", Python's "=41" and munpack's bytes F4 31 are added, and
// ripmime's "=A" is dropped.
void Add(std::vector<ReaderDecoding>& out, const char* reader, std::string content,
         std::string_view own) {
  if (content == own) return;
  for (ReaderDecoding& decoding : out) {
    if (decoding.content == content) {
      decoding.readers += " and ";
      decoding.readers += reader;
      return;
    }
  }
  out.push_back(ReaderDecoding{reader, std::move(content)});
}

// Whether every reader above decodes `encoded` as qvmail's own decoder does, which holds when
// each '=' is an escape of a byte other than CR, or a soft line break at an LF not followed by
// a CR (or at a CRLF in a body whose lines end so). A quick test that spares the decodings of a well-formed body.
bool ReadersAgree(std::string_view encoded) noexcept {
  // The first line alone decides for the whole body, as in the munpack decoder; the two tests must
  // stay the same.
  const std::size_t first_lf = encoded.find('\n');
  const bool crlf_lines = first_lf != std::string_view::npos && first_lf > 0 && encoded[first_lf - 1] == '\r';
  for (std::size_t at = encoded.find('='); at != std::string_view::npos; at = encoded.find('=', at + 1)) {
    // A CR after the LF is refused because ripmime swallows it and Python's email keeps it.
    if (at + 1 < encoded.size() && encoded[at + 1] == '\n' && (at + 2 == encoded.size() || encoded[at + 2] != '\r')) {
      continue;
    }
    if (crlf_lines && encoded.substr(at + 1, 2) == "\r\n") continue;
    const int byte = Escaped(encoded, at);
    // "=0D" is a valid escape, but munpack drops the CR it gives, so the decodings differ.
    if (byte < 0 || byte == '\r') return false;
  }
  return true;
}

}  // namespace

std::string DecodeQuotedPrintableAsPython(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size();) {
    if (encoded[i] != '=') {
      out.push_back(encoded[i++]);
      continue;
    }
    if (++i == encoded.size()) break;
    if (encoded[i] == '\n' || encoded[i] == '\r') {
      // Whatever stands between the CR and the next LF is lost: "=\rab\ncd" gives "cd". With no LF
      // left, the rest of the text goes.
      const std::size_t lf = encoded.find('\n', i);
      i = lf == std::string_view::npos ? encoded.size() : lf + 1;
    } else if (encoded[i] == '=') {
      out.push_back('=');
      ++i;
    } else if (const int byte = Escaped(encoded, i - 1); byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      // `i` stays on the byte after the '=', which the next round copies as an ordinary one.
      out.push_back('=');
    }
  }
  return out;
}

std::string DecodeQuotedPrintableAsMunpack(std::string_view encoded, bool as_stored) {
  std::string out;
  out.reserve(encoded.size());
  // A byte's value as a hexadecimal digit, 127 when it is none (the end of the text included).
  const auto digit = [&encoded](std::size_t at) {
    const int value = at < encoded.size() ? HexValue(static_cast<unsigned char>(encoded[at])) : -1;
    return value < 0 ? 127 : value;
  };
  const std::size_t first_lf = encoded.find('\n');
  const bool crlf_lines = as_stored && first_lf != std::string_view::npos && first_lf > 0 && encoded[first_lf - 1] == '\r';
  for (std::size_t i = 0; i < encoded.size();) {
    if (encoded[i] != '=') {
      out.push_back(encoded[i++]);
      continue;
    }
    if (i + 1 < encoded.size() && encoded[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (crlf_lines && encoded.substr(i + 1, 2) == "\r\n") {
      i += 3;
      continue;
    }
    // A '=' that ends the text gives 0xFF: 127 << 4 is 0x7F0, or-ed with 127 is 0x7FF, and the low
    // byte is kept.
    const char byte = static_cast<char>(((digit(i + 1) << 4) | digit(i + 2)) & 0xFF);
    if (byte != '\r') out.push_back(byte);
    // The two bytes are consumed even when one is itself a '='. The step may pass the end, which
    // the loop's condition allows for.
    i += 3;
  }
  return out;
}

std::string DecodeQuotedPrintableAsRipmime(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size();) {
    if (encoded[i] != '=') {
      out.push_back(encoded[i++]);
      continue;
    }
    if (const int byte = Escaped(encoded, i); byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 3;
      continue;
    }
    // `i` stays at the '=' while `j` looks ahead, so blanks that lead to no line end are kept.
    std::size_t j = i + 1;
    while (j < encoded.size() && Blank(encoded[j])) ++j;
    const auto at = [&encoded](std::size_t k) { return k < encoded.size() ? encoded[k] : '\0'; };
    if (j == encoded.size()) {
      i = j;
    } else if (at(j) == '\n') {
      i = at(j + 1) == '\r' ? j + 2 : j + 1;
    } else if (at(j) == '\r') {
      // In "=\r\r\n" the two CRs go and the LF stays as a hard line break.
      i = at(j + 1) == '\n' || at(j + 1) == '\r' ? j + 2 : j + 1;
    } else {
      out.push_back('=');
      ++i;
    }
  }
  return out;
}

std::vector<ReaderDecoding> ReaderDecodings(BodyEncoding encoding, std::string_view body,
                                            std::string_view content) {
  std::vector<ReaderDecoding> out;
  if (encoding != BodyEncoding::kQuotedPrintable || ReadersAgree(body)) return out;
  Add(out, "Python's email", DecodeQuotedPrintableAsPython(body), content);
  Add(out, "munpack", DecodeQuotedPrintableAsMunpack(body), content);
  Add(out, "ripmime", DecodeQuotedPrintableAsRipmime(body), content);
  return out;
}

void AddInDoubtDecodings(BodyEncoding encoding, std::string_view body, std::string_view content,
                         std::vector<ReaderDecoding>& decodings) {
  // Without "=" CRLF, `as_stored` changes nothing, and munpack's decoding has been considered
  // already.
  if (encoding != BodyEncoding::kQuotedPrintable || body.find("=\r\n") == std::string_view::npos) return;
  std::string as_it_stands = DecodeQuotedPrintableAsMunpack(body, false);
  // Looked for before Add is called, since Add would append this label to the readers of an equal
  // entry.
  for (const ReaderDecoding& decoding : decodings) {
    if (decoding.content == as_it_stands) return;
  }
  Add(decodings, "munpack (CRLF lines as they stand)", std::move(as_it_stands), content);
}

}  // namespace qvmail
