// MIME analysis of one raw message (RFC 5322) with GMime 3, for scanning: its leaf parts with
// their decoded content, type, file name and location in the raw bytes, and the header fields
// the mail host puts in the message's parameter tree. GMime only reads: nothing here writes a
// message back (see mail/message_edit.h for the edits).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/reader_decodings.h"

namespace qvmail {

// GMime set up for the process (g_mime_init) while an instance lives. Construct one in main
// before any thread starts and before the first AnalyseMessage; instances may nest (GMime counts
// them), the last one destroyed shuts GMime down.
class MimeLibrary final {
 public:
  MimeLibrary();
  ~MimeLibrary();
  MimeLibrary(const MimeLibrary&) = delete;
  MimeLibrary& operator=(const MimeLibrary&) = delete;
};

struct MailPart {
  static constexpr std::size_t npos = std::string::npos;
  std::string content_type;  // lower-case "type/subtype" ("text/plain" when the part has none)
  std::string file_name;     // UTF-8, decoded (RFC 2231 / RFC 2047); empty when none
  std::string content;       // decoded content (base64, quoted-printable, uuencode undone)
  // The content as outside readers decode the body where they decode it otherwise than
  // `content` (mail/reader_decodings.h); empty for a body every reader decodes alike.
  std::vector<ReaderDecoding> reader_decodings;
  // Where the part lies in the raw message: [header_begin, body_begin) is its header block,
  // the empty line that ends it included (for the message's own part: the message's header
  // block, after an mbox "From " line); [body_begin, body_end) its body, without the line ending
  // that belongs to the next boundary. All npos when the part could not be located; then it
  // cannot be stripped.
  std::size_t header_begin = npos;
  std::size_t body_begin = npos;
  std::size_t body_end = npos;
};

// Decoded header fields of the message's own header block. Subject fields are read from the raw
// bytes with mail/header_block.h's reader, the one the edits use, and decoded by
// DecodeHeaderText (mail/header_text.h): encoded words one by one, raw 8-bit text as UTF-8 where
// valid, else in the charset the message declares for its text (the top-level Content-Type's
// `charset=`, else that of its first text part that declares one), else as ISO-8859-1. The
// other fields are read and decoded so too; one that appears several times counts by its LAST
// occurrence.
struct MailHeaders {
  // The first Subject field's text, the one Python's email and most mail clients show (GMime
  // shows the last); absent when the message has no Subject field.
  std::optional<std::u16string> subject;
  // Every Subject field's text, in order; empty when there is none.
  std::vector<std::u16string> subjects;
  std::u16string from, to, date, message_id;  // unfolded, decoded, as written; empty when absent
};

// Text a multipart holds outside its parts: a preamble or an epilogue.
struct OutsideText {
  std::string where;  // "text before the first boundary of the multipart at byte 164"
  std::string text;
};

struct ParsedMessage;

// A message carried with an encoding inside another (a message/rfc822 or message/global part that
// GMime reads as data), decoded: it is read every way as a message of its own
// (mail/second_reading.h), at any depth.
struct EncodedMessage {
  std::string where;  // "the encoded message of part 2"
  std::string message;
  // Its analysis, without its parts (those follow the carrier's in the outer message's parts).
  std::shared_ptr<const ParsedMessage> parsed;
};

// A leaf part's Content-Type field that names a boundary: where the field starts in the raw
// message, and the boundary.
struct UnreadBoundary {
  std::size_t field = 0;
  std::string boundary;
};

struct ParsedMessage {
  MailHeaders headers;
  // The leaf MIME parts in document order, descending into attached message/rfc822 messages
  // (those GMime reads as data, for their encoding, follow the part that carries them, read from
  // its decoded content and not located); at least one. A message without MIME structure is one
  // part (its body).
  std::vector<MailPart> parts;
  // false: GMime could not structure the message (no header block it can read, a multipart
  // without any part), or it declares more containers than kMaxMimeContainers or has more parts
  // than kMaxMimeParts: parts holds one part, the
  // whole raw message as application/octet-stream, not located; headers as GMime reads the
  // header block alone (empty when it reads none), the Subject fields as always.
  bool structured = true;
  // Why the message was not read in full because a limit below was reached (one line: "more
  // than 1000 MIME containers"): analysed unstructured, its one part not scanned as the
  // message's parts, or a message carried with an encoding nested deeper than
  // kMaxEncodedMessageDepth left unread (or one inside it that reached a limit); empty
  // otherwise. The caller counts the message as not scanned fully.
  std::string limit_reached;
  // The rules of a plain message (mail/plain_message.h) the message breaks, one line each with
  // the byte offset it concerns; an unstructured message always breaks one. Empty: the message
  // is plain, and GMime's reading of it is the only one.
  std::vector<std::string> doubts;
  // The first of `doubts` by offset (the first noted when none has an offset), and its offset
  // (npos when not known); empty when the message is plain.
  std::string broken_rule;
  std::size_t broken_offset = std::string::npos;
  // The raw bytes of every header block (the message's own from its first byte, an mbox "From "
  // line included, then each part's and each attached message's, as they are), and of each
  // encoded message's, one after the other: scanned as they are, since a reader of the whole
  // message matches them. Empty for an unstructured message, whose one part is all of it.
  std::string header_blocks;
  // The preambles and epilogues that hold more than blanks, in document order.
  std::vector<OutsideText> outside;
  // Where the second and later Content-Type and Content-Transfer-Encoding fields of each header
  // block start (byte offsets in the raw message, ascending): a reader that takes the first of
  // each, as Python's email package does, reads the message without them.
  std::vector<std::size_t> later_fields;
  // Where the first line of a header block that is no field starts (byte offsets, ascending):
  // a reader that ends the block there (Python's email package) reads the rest as the body.
  std::vector<std::size_t> odd_lines;
  // The leaf parts whose Content-Type names a boundary, in document order.
  std::vector<UnreadBoundary> unread_boundaries;
  // The messages carried with an encoding in this one's parts (not those inside them), in
  // document order, up to kMaxEncodedMessageDepth levels.
  std::vector<EncodedMessage> encoded;
};

// The most multipart and message/rfc822 containers a message may declare (counted over its
// Content-Type fields before parsing) for GMime to parse it; a message with more is analysed
// unstructured. It bounds the parser's recursion depth and time on hostile input.
inline constexpr std::size_t kMaxMimeContainers = 1000;

// The most leaf parts a message may have for its parts to be scanned one by one; a message with
// more is analysed unstructured (limit_reached set). It bounds the time and memory one message
// takes (each part is scanned, and adds its values to the tree and a call of the plug-in).
inline constexpr std::size_t kMaxMimeParts = 1000;

// The most levels of messages carried as encoded data (a message/rfc822 or message/global part
// with an encoding, which GMime reads as data) that are read as messages, one inside the other;
// deeper ones are scanned as data only, a doubt (reading_doubts.h). It bounds the re-parsing of
// hostile nesting.
inline constexpr std::size_t kMaxEncodedMessageDepth = 8;

// Analyses `raw` (borrowed for the call only; the result holds copies). Never throws for any
// input (only std::bad_alloc). Thread-safe while a MimeLibrary exists.
ParsedMessage AnalyseMessage(std::string_view raw);

}  // namespace qvmail
