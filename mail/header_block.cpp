/*
 * Cuts a raw message's header into fields by byte offsets, copying no text. A caller takes the
 * start from `MessageHeaderStart` and hands it to `ReadHeaderBlock`, which walks line by line to
 * the first empty line and has `ReadName` judge each line that opens a field. Names found this way
 * are then compared with `SameFieldName`.
 */
#include "mail/header_block.h"

#include <algorithm>

namespace qvmail {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// The name of a field whose first line is [begin, content_end), and where it ends (one past
// the ':'); an empty name for an odd line.
void ReadName(std::string_view raw, std::size_t begin, std::size_t content_end, HeaderField& field) {
  // Set first, so that each early return below leaves the line marked as odd.
  field.name_end = begin;
  field.name = {};
  const std::size_t colon = raw.find(':', begin);
  // The search runs over all of `raw`, so a colon found on a later line must be turned down here.
  if (colon == std::string_view::npos || colon >= content_end) return;
  std::size_t name_end = colon;
  while (name_end > begin && IsBlank(raw[name_end - 1])) --name_end;
  if (name_end == begin) return;
  for (std::size_t i = begin; i < name_end; ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 33 || c > 126) return;
  }
  field.name = raw.substr(begin, name_end - begin);
  field.name_end = colon + 1;
}

}  // namespace

std::size_t MessageHeaderStart(std::string_view raw) noexcept {
  if (raw.substr(0, 5) != "From ") return 0;
  const std::size_t lf = raw.find('\n');
  // Without an LF the "From " line is the whole message, and the header block is empty.
  return lf == std::string_view::npos ? raw.size() : lf + 1;
}

bool SameFieldName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

HeaderBlock ReadHeaderBlock(std::string_view raw, std::size_t begin) {
  HeaderBlock block;
  begin = std::min(begin, raw.size());
  block.begin = begin;
  block.end = raw.size();
  block.body_begin = raw.size();
  const std::size_t first_lf = raw.find('\n', begin);
  if (first_lf != std::string_view::npos) {
    block.line_ending = first_lf > begin && raw[first_lf - 1] == '\r' ? "\r\n" : "\n";
  }

  std::size_t line = begin;
  while (line < raw.size()) {
    const std::size_t lf = raw.find('\n', line);
    const std::size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
    std::size_t content_end = lf == std::string_view::npos ? raw.size() : lf;
    if (content_end > line && raw[content_end - 1] == '\r') --content_end;
    if (content_end == line) {
      // In "A: b\r\n\r\nx" the empty line starts at 6, so `end` is 6 and `body_begin` is 8.
      block.end = line;
      block.body_begin = next;
      block.terminated = true;
      break;
    }
    // A line of blanks alone is not empty and continues the field too. With no field before it, a
    // blank-led line becomes an odd one, since its name would hold a blank.
    if (IsBlank(raw[line]) && !block.fields.empty()) {
      block.fields.back().end = content_end;
      block.fields.back().next = next;
    } else {
      HeaderField field;
      field.begin = line;
      field.end = content_end;
      field.next = next;
      ReadName(raw, line, content_end, field);
      block.fields.push_back(field);
    }
    line = next;
  }
  return block;
}

}  // namespace qvmail
