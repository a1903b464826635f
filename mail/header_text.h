// A header field's text as a mail reader shows it, decoded from the field's raw bytes so that no
// text is lost: GMime's own decoder joins adjacent encoded words before decoding them and stops
// at the first one's base64 padding ("=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IGJhcg==?=" reads "café"
// there, "café bar" here, as Python's email reads it).
//
// The rules, those of RFC 2047 read as permissive readers (Python's email.policy.default) read:
// - Unfolding: each line ending (CRLF or LF) in the value goes, the blank after it stays. Blanks
//   (SP, HT, CR, LF) at either end go.
// - An encoded word is "=?charset?E?text?=" wherever it stands: the charset is one or more
//   characters other than '?' and blanks (an RFC 2231 language, "utf-8*en", is dropped), E is
//   B or Q in either case, the text runs to the first "?=". B text is base64 as the body
//   decoder reads it (mail/base64_body.h: bytes outside the alphabet skipped, padding
//   optional); Q text is quoted-printable with "_" for a space (mail/quoted_printable.h: an
//   "=" without two hex digits stays as it is), as Python's email reads them. A B word that
//   ends on a lone character of a group (a malformed word) is no encoded word: it stays as
//   written.
// - Blanks between two adjacent encoded words go. Each word is decoded on its own; the bytes
//   of adjacent words of one charset are joined before they are converted, so a character
//   split across words (a UTF-8 sequence, an ISO-2022-JP escape) survives.
// - A word's bytes in a charset the system converts from are converted, a byte sequence that is
//   invalid in it becoming U+FFFD; in a charset it does not know they are read as raw text is.
// - Raw text outside encoded words: as it is when it is valid UTF-8 (ASCII included), else in
//   `fallback_charset` when that is given and converts it without error (the charset the
//   message declares for its text, as mail clients read it), else as ISO-8859-1 (one character
//   per byte).
#pragma once

#include <string>
#include <string_view>

namespace qvmail {

// The text of the raw field value `value` (the bytes after the field's colon up to the end of
// its last line, folds included), as UTF-8. Thread-safe; requires GMime to be set up (a
// MimeLibrary, mail/mail_message.h). Never throws but std::bad_alloc.
std::string DecodeHeaderText(std::string_view value, std::string_view fallback_charset = {});

}  // namespace qvmail
