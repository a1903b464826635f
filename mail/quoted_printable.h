// The one quoted-printable decoder of the mail layer: parts' bodies and "Q" encoded words alike,
// decoded as the most lenient of the readers qvmail is compared with decodes them (Python's
// email, the scan engine's own mail reading, munpack, ripmime).
//
// The rules:
// - "=XX" with two hexadecimal digits, in either case, is the byte XX.
// - A soft line break goes: '=' followed by blanks (SP, HT, CR) up to an LF, the LF included
//   ("=\n", "=\r\n", "=  \n", "=\r\r\n"), or followed by blanks and a CR that is no line ending's
//   ("=\r" alone, as readers that end lines at a lone CR read it), or by blanks to the end of
//   the text.
// - Any other '=' is kept as it is, with what follows it ("=ZZ" stays "=ZZ").
// - Every other byte is kept, hard line breaks and blanks at the ends of lines included.
// - In a "Q" encoded word (RFC 2047), '_' is a space.
#pragma once

#include <string>
#include <string_view>

namespace qvmail {

enum class QuotedPrintableForm { kBody, kEncodedWord };

// `encoded` decoded by the rules above. Never throws but std::bad_alloc.
std::string DecodeQuotedPrintable(std::string_view encoded,
                                  QuotedPrintableForm form = QuotedPrintableForm::kBody);

}  // namespace qvmail
