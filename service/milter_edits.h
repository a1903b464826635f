// What the milter must ask of the mail server to turn the message it received into the message
// the pipeline wrote: header fields changed, added or deleted, and the body replaced. The
// pipeline only ever changes bytes of its own (the Subject field, an added verdict field, a
// stripped part); this finds those changes field by field, so the milter hands on exactly the
// pipeline's own encoded, folded field bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

// One header field as the milter protocol carries it: `value` without the colon and the first
// blank after it, each fold's line ending as "\n" followed by the fold's blank, no final line
// ending.
struct MilterField {
  std::string name;
  std::string value;
  bool operator==(const MilterField& other) const {
    return name == other.name && value == other.value;
  }
};

// The fields of `raw`'s header block as the mail layer reads it (mail/header_block.h: up to the
// first empty line or the end, after an mbox "From " line), in order; odd lines, which are no
// field, are skipped.
std::vector<MilterField> ReadMilterFields(std::string_view raw);
// The bytes after the header block's empty line; empty when there is none.
std::string_view MilterBody(std::string_view raw);

struct MilterEdit {
  // kAdd appends a field after every other (smfi_addheader); kInsert puts it among them
  // (smfi_insheader), where a field of `after` follows it that is no addition.
  enum class Kind { kChange, kAdd, kDelete, kInsert };
  Kind kind;
  std::string name;
  // 1-based among the fields of that name (names compared without regard to case) for kChange
  // and kDelete, as smfi_chgheader counts them; for kInsert the 0-based place among all the
  // fields, as smfi_insheader counts them when the edits before it have been applied; 0 for
  // kAdd.
  int index = 0;
  std::string value;  // empty for kDelete
  bool operator==(const MilterEdit& other) const {
    return kind == other.kind && name == other.name && index == other.index &&
           value == other.value;
  }
};

struct MilterEdits {
  // In the order to apply them: deletions from the last field of a name backwards, changes,
  // then additions and insertions in the order they stand in `after`. Applied so, they make every name's
  // fields equal to `after`'s.
  std::vector<MilterEdit> headers;
  // The new body when it differs.
  std::optional<std::string> body;
  bool empty() const { return headers.empty() && !body; }
};

// The edits that make `value` the one field called `name` (names compared without regard to
// case) of a message that came with `count` fields of that name, as SetHeaderField
// (mail/message_edit.h) makes it in the raw bytes: every one but the first deleted (from the
// last backwards), the first changed in place; with none, one added. With `count` above 0,
// `name` is the first one's name as the message has it, which the change keeps.
MilterEdits SetFieldEdits(const std::string& name, int count, const std::string& value);

// The edits that turn `before` into `after`, field name by field name: the k-th field of a
// name in `after` replaces the k-th in `before`, extra ones are added (inserted at their place
// in `after` when a field they did not add follows them), missing ones deleted.
MilterEdits DiffForMilter(std::string_view before, std::string_view after);

}  // namespace qvmail
