// The Subject fields of a message's header block as every reader compared with shows them: the
// fields mail/header_block.h's reader finds, and those a reader that ends lines at a lone CR
// (Python's email) finds inside another field ("X-Note: a\rSubject: hidden"), where the other
// readers see only the field around it. The edits tag each of them and the analysis reads each
// of them, in the same order, so that no reader shows an untagged Subject.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "mail/header_block.h"

namespace qvmail {

struct SubjectField {
  std::size_t begin = 0;        // the field's first byte (its name)
  std::size_t value_begin = 0;  // one past its ':'
  std::size_t value_end = 0;    // the end of its last line, before the line ending
};

// The Subject fields of `block` (read from `raw`) in byte order. A field after a lone CR is one
// whose name is "Subject" in any case, blanks allowed before the colon, standing right after a
// CR that no LF follows, inside a field that is not itself a Subject field; its value runs to
// the next CR or LF, and on over the lines after it that start with SP or HT, within the field
// around it. Throws only std::bad_alloc.
std::vector<SubjectField> SubjectFields(std::string_view raw, const HeaderBlock& block);

// Where a field added to `block` is put so that every reader compared with reads it in the
// header block: before the block's first line where one of them may end the block early (a
// line that is no field, a field holding a lone CR, a field name with blanks before its colon),
// else at the block's end (block.end). A first line that starts with a blank is passed over: a
// field put before it would take it for its continuation. Never throws.
std::size_t EarliestBlockEnd(std::string_view raw, const HeaderBlock& block) noexcept;

}  // namespace qvmail
