// The definition of a plain message: one that every mail reader reads alike, so that GMime's one
// reading of it is the only one there is. A message is plain when it breaks none of these rules:
//
// - Structure: GMime reads it as MIME, within the limits of mail_message.h; every line ends the
//   way its first line does (LF, or CRLF), and no CR stands alone.
// - Header blocks: every line of every header block (the message's own, each part's, each
//   attached message's) is a field or continues one, and each part's block ends with an empty
//   line; at most one Content-Type and one Content-Transfer-Encoding field per block.
// - Content-Type: `type/subtype` of tokens, a type every reader knows, then parameters
//   `; name=value` (a token or a quoted string), each named once, no comments; a multipart has
//   exactly one boundary, of 1 to 70 of RFC 2046's characters, not in RFC 2231 form, and no
//   encoding but 7bit, 8bit or binary; no other part names a boundary; a message/rfc822 or
//   message/global part has no encoding GMime would read it through as data.
// - Content-Transfer-Encoding: one of 7bit, 8bit, binary, base64, quoted-printable, written as
//   that name alone (any case).
// - Boundaries: for each boundary B, every line that starts with "--B" is "--B" or "--B--"
//   exactly, there is one "--B--" line, and as many "--B" lines as GMime found parts in its
//   multipart; each leaf part is where GMime says it is (mail_message.h's location check).
// - Encodings: a base64 body holds the alphabet and line endings only, padding only at its end
//   and whole groups of four, no empty line before more data; a quoted-printable body has "="
//   only before two hexadecimal digits or a line ending; no body that outside readers decode
//   otherwise than qvmail (mail/reader_decodings.h: an encoded CR, which munpack drops).
// - Text outside the parts and inside unencoded bodies: no preamble or epilogue that reads as
//   MIME or encoded data, no text part with uuencoded or yEnc files or a body that reads as MIME
//   parts, no named part outside base64 with base64-like lines, and no message carried with an
//   encoding (GMime reads it as data: it is read as a message of its own, its rules with it).
//
// Each rule broken is one line of ParsedMessage::doubts ("<what> at byte <n>", the offset in the
// raw message of the field, line or byte it concerns); the first by offset is
// ParsedMessage::broken_rule. A message that is not plain is read every way qvmail knows
// (mail/second_reading.h).
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "mail/header_block.h"
#include "mail/mail_message.h"

namespace qvmail {

// The most doubt lines a message keeps; the first broken rule is found among all of them. It
// bounds the work and the report of a message that breaks a rule in each of thousands of parts.
inline constexpr std::size_t kMaxDoubts = 64;

// Records in `parsed` that a rule is broken: `what` (naming the rule and what was seen), at
// `offset` in the raw message (MailPart::npos when not known), as one doubt line unless there
// are kMaxDoubts already; it becomes broken_rule when it is the first by offset. A line already
// noted is not noted again.
void NoteBrokenRule(ParsedMessage& parsed, std::string what, std::size_t offset);

// Checks the rules of structure, header blocks, fields and boundaries over `raw` as GMime reads
// it (`message`, parsed from `raw`; `top_block` its own header block as ReadHeaderBlock reads it
// from MessageHeaderStart(raw)), and records what is broken. Sets parsed.header_blocks. Never
// throws but std::bad_alloc.
void CheckPlainStructure(std::string_view raw, const HeaderBlock& top_block, GMimeMessage* message,
                         ParsedMessage& parsed);

// Checks the rules of a leaf part's body (`read`, what AnalyseMessage made of `part`, located or
// not) and records what is broken. Never throws but std::bad_alloc.
void CheckPlainBody(std::string_view raw, GMimePart* part, const MailPart& read, ParsedMessage& parsed);

}  // namespace qvmail
