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
#include <optional>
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

// The plug-in's change of the subject `original` into `changed`, made to the subject `other`:
// where `changed` ends with `original` and ">" (the plug-in's form, "<verdict>:<old>", also for
// an empty `original`), the text before and after that occurrence is put around `other`
// ("<Message is infected>:<" and ">"); else, when `original` is not empty and `changed` holds
// it, the text around its last occurrence; otherwise `changed` itself. A U+0000 in `original` matches U+FFFD in `changed` (the plug-in
// reads it so: the host's texts cross null-terminated).
std::u16string ApplySubjectChange(std::u16string_view original, std::u16string_view changed,
                                  std::u16string_view other);

// `raw` with every Subject field's value changed as the plug-in changed `original` into
// `changed`: the k-th Subject field as mail/subject_fields.h lists them (one after a lone CR
// inside another field included), whose text is `olds[k]` (as AnalyseMessage reads them),
// gets ApplySubjectChange(original, changed, olds[k]) (a field past the end of `olds` gets
// `changed`), so that whichever field a reader shows (Python's email and most clients the
// first, GMime the last), it carries the change with its own old text. Each value is encoded as
// EncodeFieldBody does with the header block's own line ending; the field name is kept as
// written (its case, a space before the colon). A message without a Subject field gets
// "Subject: <changed>" as SetHeaderField adds a field, but before the block's first line where a
// reader may end the block early (EarliestBlockEnd), so that every reader shows it. Throws only
// std::bad_alloc.
std::string ReplaceSubjects(std::string_view raw, std::u16string_view original, std::u16string_view changed,
                            const std::vector<std::u16string>& olds);

// ReplaceSubjects with `subject` as every Subject field's new value.
std::string ReplaceSubject(std::string_view raw, std::u16string_view subject);

// `raw` with the field `name: value` as the one field of that name (in any case) in its header
// block: the first such field is replaced where it stands (its name kept as written, without
// blanks before the colon; its line ending the block's own), every other one removed; with none, the field is added at the block's end (before the
// empty line that ends it, or after its last line when it has none). The value is encoded as
// EncodeFieldBody does with the header block's own line ending. A milter asks for the same as a
// change of the first field and deletions of the others. Throws std::invalid_argument when
// `name` is not a field name (one or more printable ASCII characters other than ':'), else only
// std::bad_alloc.
std::string SetHeaderField(std::string_view raw, std::string_view name, std::u16string_view value);

// The verdict field's value on a message a form passes on without having scanned it (the filter
// form with --fail-open, the milter accepting): "not scanned (size)" for one over the size
// limit (`oversized`), "not scanned (time)" for one past its scan deadline (`out_of_time`),
// "not scanned (error)" for another failure of ours.
std::string UnscannedFieldValue(bool oversized, bool out_of_time = false);

// `head` (a message, or its first bytes when the rest goes on as it comes) with the verdict field
// `name` set to UnscannedFieldValue(oversized, out_of_time) as SetHeaderField sets it, so that a message
// passed on unscanned never looks scanned and no field of that name it came with survives.
// Nothing when `name` is empty, or when the header block does not end within `head` (the
// message then goes on unchanged). Throws only std::bad_alloc.
std::optional<std::string> MarkUnscanned(std::string_view head, std::string_view name, bool oversized,
                                         bool out_of_time = false);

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
