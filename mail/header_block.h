// A reader of one header block in a message's raw bytes, for the raw-byte edits and for
// checking where GMime says a part lies. It copies nothing and interprets nothing beyond what
// an edit needs: where each field starts and ends, its name, where the block ends, and which
// line ending the block uses.
//
// The rules, the same ones GMime's parser follows for the cases that matter here:
// - A line ends at LF; a CR right before the LF belongs to the line ending ("\r\n" or "\n",
//   both accepted in one block). Any other CR is data, but for a CR that is the last byte of the
//   raw bytes: the rest of a CRLF cut off, it ends the last line (so "\r" alone is an empty
//   line, as GMime reads it).
// - The block ends at the first empty line ("\n" or "\r\n"); without one, the block runs to the
//   end of the raw bytes (the whole message is header).
// - A line that starts with SP or HT continues the field before it. Every other line starts a
//   field. Its name is the text before the first ':' with trailing SP/HT removed, when that is
//   non-empty printable ASCII without spaces; otherwise the line is an odd line, kept as a
//   field without a name that no lookup matches.
// - A message's header block starts after an mbox "From " first line, which is not a field.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qvmail {

struct HeaderField {
  std::size_t begin = 0;       // first byte of the field's first line
  std::size_t end = 0;         // end of the field's last line, before its line ending
  std::size_t next = 0;        // first byte after the field's last line ending (or end of raw)
  std::size_t name_end = 0;    // one past the ':' after the name; == begin for an odd line
  std::string_view name;       // the field name as written, trailing SP/HT removed; empty for an odd line
};

struct HeaderBlock {
  std::size_t begin = 0;       // first byte of the block
  std::size_t end = 0;         // first byte of the empty line that ends it; raw.size() when none
  std::size_t body_begin = 0;  // first byte after that empty line; raw.size() when none
  bool terminated = false;     // an empty line ends the block
  // The block's own line ending: that of its first line ending, "\r\n" when it has none.
  std::string_view line_ending = "\r\n";
  std::vector<HeaderField> fields;  // in order; they cover [begin, end) without gaps
};

// Where a message's header block starts: after an mbox "From " first line, else 0.
std::size_t MessageHeaderStart(std::string_view raw) noexcept;

// Reads the header block that starts at `begin` (at most raw.size()). Views point into `raw`,
// which must outlive the result. Throws only std::bad_alloc.
HeaderBlock ReadHeaderBlock(std::string_view raw, std::size_t begin);

// ASCII case-insensitive equality of field names.
bool SameFieldName(std::string_view a, std::string_view b) noexcept;

}  // namespace qvmail
