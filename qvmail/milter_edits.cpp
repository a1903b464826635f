/*
 * Compares two versions of a message and gives the edits that turn the first into the second:
 * header deletions, changes and additions, plus a new body when it differs. Both versions are
 * split at their first empty line and the header parsed into fields, which are then paired by
 * lower-cased name and by position among fields of that name. A different order of differently
 * named fields therefore yields no edit.
 */
#include "qvmail/milter_edits.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace qvmail {
namespace {

// One line of `text` from `pos`: its content without the line ending, and where the next
// begins.
struct Line {
  std::string_view content;
  std::string_view ending;
  size_t next;
};

// For "a\r\nb" from 0 the content is "a", the ending "\r\n" and next 3. A last line without a line
// feed runs to the end of the text with an empty ending. The `end > pos` test keeps an empty line
// from looking at the byte before it.
Line ReadLine(std::string_view text, size_t pos) {
  const size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) return {text.substr(pos), {}, text.size()};
  size_t end = lf;
  if (end > pos && text[end - 1] == '\r') --end;
  return {text.substr(pos, end - pos), text.substr(end, lf + 1 - end), lf + 1};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the header block ends: the position of its empty line, and the body's start.
std::pair<size_t, size_t> HeaderEnd(std::string_view raw) {
  size_t pos = 0;
  while (pos < raw.size()) {
    const Line line = ReadLine(raw, pos);
    if (line.content.empty()) return {pos, line.next};
    pos = line.next;
  }
  // Without an empty line the whole text is header and the body is empty.
  return {raw.size(), raw.size()};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

}  // namespace

std::vector<MilterField> ReadMilterFields(std::string_view raw) {
  const std::string_view block = raw.substr(0, HeaderEnd(raw).first);
  std::vector<MilterField> fields;
  bool in_field = false;
  size_t pos = 0;
  while (pos < block.size()) {
    const Line line = ReadLine(block, pos);
    pos = line.next;
    // A folded line joins the field above with a bare "\n", its leading blank kept: "S: a\r\n b"
    // gives the value "a\n b". Under a line that was no field it is dropped, which also keeps
    // back() off an empty vector.
    if (!line.content.empty() && IsBlank(line.content.front())) {
      if (in_field) fields.back().value.append("\n").append(line.content);
      continue;
    }
    const size_t colon = line.content.find(':');
    in_field = colon != std::string_view::npos && colon > 0 &&
               line.content.substr(0, colon).find_first_of(" \t") == std::string_view::npos;
    if (!in_field) continue;
    std::string_view value = line.content.substr(colon + 1);
    // One blank at most is removed, so "X:  a" keeps the value " a".
    if (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    fields.push_back({std::string(line.content.substr(0, colon)), std::string(value)});
  }
  return fields;
}

std::string_view MilterBody(std::string_view raw) { return raw.substr(HeaderEnd(raw).second); }

MilterEdits DiffForMilter(std::string_view before, std::string_view after) {
  const std::vector<MilterField> old_fields = ReadMilterFields(before);
  const std::vector<MilterField> new_fields = ReadMilterFields(after);

  // Each name's fields, by position among that name.
  std::map<std::string, std::vector<const MilterField*>> old_by_name;
  // The pointers refer into `old_fields`, which must stay unmodified while the map is used.
  for (const MilterField& field : old_fields) old_by_name[Lower(field.name)].push_back(&field);

  MilterEdits edits;
  std::vector<MilterEdit> changes;
  std::map<std::string, size_t> seen;  // fields of a name met so far in `after`
  for (const MilterField& field : new_fields) {
    const std::string key = Lower(field.name);
    const size_t k = seen[key]++;
    // A name new in `after` gets an empty list here, so its fields all count as additions and the
    // deletion loop finds nothing for it.
    const auto& olds = old_by_name[key];
    if (k >= olds.size()) {
      edits.headers.push_back({MilterEdit::Kind::kAdd, field.name, 0, field.value});
    } else if (!(*olds[k] == field)) {
      // Positions count from 1 within a name, and the old spelling of the name is used.
      changes.push_back({MilterEdit::Kind::kChange, olds[k]->name, static_cast<int>(k + 1),
                         field.value});
    }
  }
  std::vector<MilterEdit> deletions;
  for (const auto& [key, olds] : old_by_name) {
    // Runs from the highest position down, so that removing one field doesn't renumber those still
    // to go: with three old fields and one new, 3 then 2 are deleted. A name absent from `after`
    // reads as 0 and loses them all.
    for (size_t k = olds.size(); k > seen[key]; --k) {
      deletions.push_back({MilterEdit::Kind::kDelete, olds[k - 1]->name, static_cast<int>(k), {}});
    }
  }
  // Deletions may go first without upsetting the changes: within a name they only touch positions
  // above each changed one.
  std::vector<MilterEdit> ordered = std::move(deletions);
  ordered.insert(ordered.end(), changes.begin(), changes.end());
  ordered.insert(ordered.end(), edits.headers.begin(), edits.headers.end());
  edits.headers = std::move(ordered);

  const std::string_view old_body = MilterBody(before);
  const std::string_view new_body = MilterBody(after);
  if (old_body != new_body) edits.body = std::string(new_body);
  return edits;
}

}  // namespace qvmail
