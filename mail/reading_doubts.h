// Where a message may be read otherwise than GMime reads it. Mail readers differ on a message
// whose structure has more than one answer (two Content-Type or Content-Transfer-Encoding
// fields, two boundary parameters or none), whose encoding is spelled oddly or not known, that
// carries text outside its parts (a preamble or epilogue), that holds an encoded message GMime
// reads as data, or whose text parts carry uuencoded or yEnc files. Each such doubt is one line;
// the pipeline has the engine read a message with any doubt a second time, as a whole
// (mail/second_reading.h).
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
