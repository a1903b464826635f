// The one base64 decoder of the mail layer: parts' bodies and "B" encoded words alike, decoded
// as the most lenient of the readers qvmail is compared with decodes them (Python's email, the
// scan engine's own mail reading, munpack, ripmime), so that whatever any of them reads from a
// body is read here too.
//
// The rules:
// - Every byte outside the alphabet (A-Z a-z 0-9 + /) is skipped: line breaks, blanks, 8-bit
//   bytes, NUL, punctuation.
// - A '=' ends the decoding only where it completes a group: after two characters of a group
//   with a second '=' (non-alphabet bytes may stand between them), or after three. There the
//   group's one or two bytes are kept and the rest of the text is not decoded, as Python's email
//   stops. Any other '=' (on a group boundary, as a padding line between two halves or "==" in
//   mid-line, or after one character of a group) is skipped and decoding goes on.
// - Unpadded, a last group of two or three characters gives its one or two bytes; a lone last
//   character carries no whole byte and is dropped (`lone_character` says so).
#pragma once

#include <string>
#include <string_view>

namespace qvmail {

struct Base64Decoding {
  std::string bytes;
  bool lone_character = false;  // the text ended on one character of a group, dropped
};

// `encoded` decoded by the rules above. Never throws but std::bad_alloc.
Base64Decoding DecodeBase64(std::string_view encoded);

// DecodeBase64(encoded).bytes: a part's body.
std::string DecodeBase64Body(std::string_view encoded);

}  // namespace qvmail
