// The rules of a plain message (mail/plain_message.h) that GMime's own tree shows broken, and
// what the other readings (mail/second_reading.h) need to read such a message the other ways:
// two Content-Type or Content-Transfer-Encoding fields (and where the later ones start), two
// boundary parameters or none, an encoding spelled otherwise than a known name alone, text
// outside the parts (kept, and a broken rule when it reads as MIME or encoded data), an encoded
// message GMime reads as data, a leaf part that names a boundary (and its boundary), a line of
// a header block that is no field (and where it starts), and text parts that hold uuencoded or
// yEnc files or read as MIME parts. Each broken rule is one doubt (NoteBrokenRule).
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <vector>

#include "mail/header_block.h"
#include "mail/mail_message.h"

namespace qvmail {

// Notes in `parsed` what GMime's reading of `message` (parsed from `raw`) leaves in doubt: the
// doubts, each once, in the order found (one line each, naming what was seen and the byte offset
// in the raw message of the field or container it concerns), the later duplicate fields, the
// first line of a header block that is no field, and the texts outside parts. `top_block` is
// the message's own header block as ReadHeaderBlock reads it from MessageHeaderStart(raw).
// Never throws but std::bad_alloc.
void NoteDoubts(std::string_view raw, const HeaderBlock& top_block, GMimeMessage* message,
                ParsedMessage& parsed);

// Notes in `parsed` the doubts a leaf part's content raises (`read` is what AnalyseMessage made
// of `part`, `offset` where its body starts, -1 when not known): a text part holding uuencoded or
// yEnc files, a named part not encoded in base64 whose body has base64-like lines (the engine
// decodes those). Never throws but std::bad_alloc.
void NotePartDoubts(GMimePart* part, const MailPart& read, gint64 offset, ParsedMessage& parsed);

}  // namespace qvmail
