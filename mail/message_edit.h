// Edits of a message's raw bytes: the Subject field, an added header field, and parts whose
// content is replaced by a notice. Every byte outside what an edit owns stays as it was (CRLF,
// LF and mixed line endings, an mbox "From " first line, odd header lines, boundaries); the
// message is never re-serialised. The header block is read as mail/header_block.h describes.
//
// Field text is encoded by EncodeFieldBody:
// - The text is split at single spaces into words. A word stays plain when it is printable
//   ASCII (no controls, no space), holds no "=?" (which a reader could take for the start of
//   an encoded word), fits on a folded line, and neither neighbour is empty (an empty word comes
//   from a leading, trailing or doubled space, which readers would drop). Every run of other
//   words, with the spaces inside it, becomes RFC 2047 encoded words ("B" encoding, charset
//   UTF-8), each at most 75 characters and holding whole characters only. Only a run's last
//   word has base64 padding (GMime joins adjacent encoded words before decoding, and stops at
//   padding); a word that would need padding before another one is "Q" encoded instead.
// - Lines are at most 77 characters (below 78), line ending excluded, folded with `fold`
//   before a word. The first line counts the field name already written on it.
// - An unpaired UTF-16 surrogate and U+0000 (which no header reader can carry) become U+FFFD;
//   every other text decodes back exactly. CR, LF and other controls never appear raw, so the
//   text can never start a header field of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/mail_message.h"

namespace qvmail {

// The encoded, folded field body (without the name and without a final line ending).
// `name_length`: characters already on the first line ("Subject: " is 9); `fold`: the fold
// sequence, a line ending followed by at least one SP or HT ("\r\n " or "\n "). A value that is
// plain ASCII and short comes back as it is. Throws only std::bad_alloc.
std::string EncodeFieldBody(std::u16string_view value, std::size_t name_length, std::string_view fold);

// `raw` with its Subject field's value replaced by `subject`, encoded as EncodeFieldBody does
// with the header block's own line ending. The field name is kept as written (its case, a
// space before the colon). Several Subject fields: the last one is replaced (the one
// AnalyseMessage reads); none: "Subject: ..." is added at the end of the header block as
// AddHeaderField does. Throws only std::bad_alloc.
std::string ReplaceSubject(std::string_view raw, std::u16string_view subject);

// `raw` with the field `name: value` added at the end of its header block (before the empty
// line that ends it, or after its last line when it has none), encoded as EncodeFieldBody does
// with the header block's own line ending. Throws std::invalid_argument when `name` is not a
// field name (one or more printable ASCII characters other than ':'), else only std::bad_alloc.
std::string AddHeaderField(std::string_view raw, std::string_view name, std::u16string_view value);

struct StripResult {
  std::string message;
  std::vector<std::size_t> unstripped;  // indices of listed parts left as they were, ascending
};

// Replaces the content of each listed part (`notices`: an index into `parsed.parts` and the
// notice text) by the notice, as text/plain in UTF-8: "7bit" when the notice is printable ASCII
// in lines of at most 76 characters, else base64. In the part's own header block the fields
// Content-Type, Content-Transfer-Encoding, Content-Disposition (with it the original file name,
// so that no reader offers the notice as the original file), Content-Length and Content-MD5 are
// removed, and the new Content-Type and Content-Transfer-Encoding are added at the block's end
// (with "MIME-Version: 1.0" when the block is the message's own and has none). Line breaks in
// the notice become the part's line ending. Every other byte stays, boundaries included.
// `parsed` must be AnalyseMessage(raw). A part is left as it was and listed in `unstripped` when
// its index is out of range, it cannot be located (npos), or its header block does not read as
// expected there; an index listed twice is stripped once with its first notice.
// Throws only std::bad_alloc.
StripResult StripParts(std::string_view raw, const ParsedMessage& parsed,
                       const std::vector<std::pair<std::size_t, std::u16string>>& notices);

}  // namespace qvmail
