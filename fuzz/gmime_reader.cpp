/*
 * Header fields come back as strings decoded by GMime, along two paths. A whole message is parsed
 * and its header list copied in order, and LastField can then search that copy. A lone field is
 * unfolded by hand here and only its value goes to GMime's decoder.
 */
#include "fuzz/gmime_reader.h"

#include <gmime/gmime.h>

#include "mail/gmime_parse.h"

namespace qvfuzz {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<ReadField>> GMimeFields(std::string_view raw) {
  std::size_t start = 0;
  if (raw.substr(0, 5) == "From ") {
    // With no LF the envelope line is the whole text, so parsing starts at its end.
    const std::size_t lf = raw.find('\n');
    start = lf == std::string_view::npos ? raw.size() : lf + 1;
  }
  const qvmail::GMimeParse parse = qvmail::ParseWithGMime(raw, start);
  if (!parse.message) return std::nullopt;
  std::vector<ReadField> fields;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(parse.message.get()));
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(header);
    const char* value = g_mime_header_get_value(header);
    // Copied because GMime owns both strings and they go away with the parse.
    fields.push_back({name != nullptr ? name : "", value != nullptr ? value : ""});
  }
  return fields;
}

std::string GMimeFieldValue(std::string_view field) {
  const std::size_t colon = field.find(':');
  std::string value;
  // Without a colon the loop starts at the end, giving an empty value.
  for (std::size_t i = colon == std::string_view::npos ? field.size() : colon + 1; i < field.size(); ++i) {
    // Only line breaks go, the fold's blank stays: "S: a\r\n b" gives "a b". A CR without LF is
    // kept.
    if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n') continue;
    if (field[i] == '\n') continue;
    value += field[i];
  }
  const std::size_t lead = value.find_first_not_of(" \t");
  value.erase(0, lead == std::string::npos ? value.size() : lead);
  char* decoded = g_mime_utils_header_decode_text(nullptr, value.c_str());
  std::string text = decoded != nullptr ? decoded : "";
  g_free(decoded);
  return text;
}

std::optional<std::string> LastField(const std::vector<ReadField>& fields, std::string_view name) {
  // Backwards, so the last of several equal names wins.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (SameName(it->name, name)) return it->value;
  }
  return std::nullopt;
}

}  // namespace qvfuzz
