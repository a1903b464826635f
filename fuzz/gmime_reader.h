// An independent reader of the fuzz targets' results: a message's header fields as GMime reads
// them, decoded. Of the mail layer only the GMime parser set-up is used (mail/gmime_parse.h),
// none of its own header reading or encoding, so that a fault there cannot hide itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvfuzz {

struct ReadField {
  std::string name;
  std::string value;  // decoded by GMime (RFC 2047 words undone), UTF-8 as GMime gives it
};

// The header fields of `raw` in order, as GMime 3 parses the message (after an mbox "From "
// first line, which GMime would otherwise misplace); nothing when GMime reads no message.
// g_mime_init must have been called.
std::optional<std::vector<ReadField>> GMimeFields(std::string_view raw);

// The value of one raw header field ("Name: value", folded or not) as GMime decodes a field's
// value: unfolded, leading blanks dropped, RFC 2047 words decoded. For a field of a message
// GMime reads no message from.
std::string GMimeFieldValue(std::string_view field);

// The value of the last field named `name` (ASCII case-insensitive); nothing when none.
std::optional<std::string> LastField(const std::vector<ReadField>& fields, std::string_view name);

}  // namespace qvfuzz
