#include "mail/subject_fields.h"

namespace qvmail {
namespace {

bool Blank(char c) noexcept { return c == ' ' || c == '\t'; }

// One past the ':' of a Subject field's name that starts at `at`, or 0 when none starts there.
std::size_t SubjectNameEnd(std::string_view raw, std::size_t at, std::size_t end) noexcept {
  constexpr std::string_view kName = "Subject";
  if (end - at < kName.size() || !SameFieldName(raw.substr(at, kName.size()), kName)) return 0;
  std::size_t i = at + kName.size();
  while (i < end && Blank(raw[i])) ++i;
  return i < end && raw[i] == ':' ? i + 1 : 0;
}

bool LoneCr(std::string_view raw, std::size_t i) noexcept {
  return raw[i] == '\r' && (i + 1 >= raw.size() || raw[i + 1] != '\n');
}

}  // namespace

std::vector<SubjectField> SubjectFields(std::string_view raw, const HeaderBlock& block) {
  std::vector<SubjectField> fields;
  for (const HeaderField& field : block.fields) {
    if (SameFieldName(field.name, "Subject")) {
      fields.push_back(SubjectField{field.begin, field.name_end, field.end});
      continue;
    }
    for (std::size_t cr = raw.find('\r', field.begin); cr != std::string_view::npos && cr < field.end;
         cr = raw.find('\r', cr + 1)) {
      if (!LoneCr(raw, cr)) continue;
      const std::size_t name_end = SubjectNameEnd(raw, cr + 1, field.end);
      if (name_end == 0) continue;
      std::size_t end = raw.find_first_of("\r\n", name_end);
      // Continuation lines, as a reader ending lines at every CR and LF reads them.
      while (end != std::string_view::npos && end < field.end) {
        std::size_t next = end + (raw.substr(end, 2) == "\r\n" ? 2 : 1);
        if (next >= field.end || !Blank(raw[next])) break;
        end = raw.find_first_of("\r\n", next);
      }
      if (end == std::string_view::npos || end > field.end) end = field.end;
      fields.push_back(SubjectField{cr + 1, name_end, end});
      cr = end - 1;
    }
  }
  return fields;
}

std::size_t EarliestBlockEnd(std::string_view raw, const HeaderBlock& block) noexcept {
  for (const HeaderField& field : block.fields) {
    // Only the block's first line can start with a blank and be no continuation; a field put
    // before it would take it for its own continuation.
    if (field.begin < raw.size() && Blank(raw[field.begin])) continue;
    if (field.name.empty()) return field.begin;
    if (field.name_end >= 2 && Blank(raw[field.name_end - 2])) return field.begin;
    for (std::size_t i = field.begin; i < field.end; ++i) {
      if (LoneCr(raw, i)) return field.begin;
    }
  }
  return block.end;
}

}  // namespace qvmail
