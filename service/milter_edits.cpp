#include "service/milter_edits.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "mail/header_block.h"

namespace qvmail {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

}  // namespace

std::vector<MilterField> ReadMilterFields(std::string_view raw) {
  const HeaderBlock block = ReadHeaderBlock(raw, MessageHeaderStart(raw));
  std::vector<MilterField> fields;
  for (const HeaderField& field : block.fields) {
    if (field.name.empty()) continue;  // an odd line: no field to a mail server
    std::string_view rest = raw.substr(field.name_end, field.end - field.name_end);
    // Takes off one blank at most, so a second one stays part of the value.
    if (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Each fold's line ending becomes "\n"; the fold's blank stays.
    std::string value;
    value.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      // A "\r" without "\n" after it is kept.
      if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
      value.push_back(rest[i]);
    }
    fields.push_back({std::string(field.name), std::move(value)});
  }
  return fields;
}

std::string_view MilterBody(std::string_view raw) {
  return raw.substr(ReadHeaderBlock(raw, MessageHeaderStart(raw)).body_begin);
}

MilterEdits SetFieldEdits(const std::string& name, int count, const std::string& value) {
  MilterEdits edits;
  // Going downwards keeps the remaining indexes valid: a count of 3 deletes 3, then 2, and field 1
  // is left to change.
  for (int k = count; k > 1; --k) edits.headers.push_back({MilterEdit::Kind::kDelete, name, k, {}});
  if (count > 0) {
    edits.headers.push_back({MilterEdit::Kind::kChange, name, 1, value});
  } else {
    edits.headers.push_back({MilterEdit::Kind::kAdd, name, 0, value});
  }
  return edits;
}

MilterEdits DiffForMilter(std::string_view before, std::string_view after) {
  const std::vector<MilterField> old_fields = ReadMilterFields(before);
  const std::vector<MilterField> new_fields = ReadMilterFields(after);

  // Each name's fields, by position among that name.
  std::map<std::string, std::vector<const MilterField*>> old_by_name;
  for (const MilterField& field : old_fields) old_by_name[Lower(field.name)].push_back(&field);

  MilterEdits edits;
  std::vector<MilterEdit> changes;
  std::map<std::string, size_t> seen;  // fields of a name met so far in `after`
  size_t kept_after = 0;  // one past the last field of `after` that is no addition
  std::vector<size_t> added_at;  // where in `after` each addition stands
  for (size_t p = 0; p < new_fields.size(); ++p) {
    const MilterField& field = new_fields[p];
    const std::string key = Lower(field.name);
    const size_t k = seen[key]++;
    const auto& olds = old_by_name[key];
    if (k >= olds.size()) {
      edits.headers.push_back({MilterEdit::Kind::kAdd, field.name, 0, field.value});
      added_at.push_back(p);
      continue;
    }
    kept_after = p + 1;
    if (!(*olds[k] == field)) {
      changes.push_back({MilterEdit::Kind::kChange, olds[k]->name, static_cast<int>(k + 1),
                         field.value});
    }
  }
  // Applied in order, each addition before the last kept field finds the fields before it in
  // `after` in place, so its place in `after` is its place among the server's fields.
  for (size_t i = 0; i < added_at.size(); ++i) {
    if (added_at[i] < kept_after) {
      edits.headers[i].kind = MilterEdit::Kind::kInsert;
      edits.headers[i].index = static_cast<int>(added_at[i]);
    }
  }
  std::vector<MilterEdit> deletions;
  for (const auto& [key, olds] : old_by_name) {
    for (size_t k = olds.size(); k > seen[key]; --k) {
      deletions.push_back({MilterEdit::Kind::kDelete, olds[k - 1]->name, static_cast<int>(k), {}});
    }
  }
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
