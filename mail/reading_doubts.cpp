#include "mail/reading_doubts.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "mail/embedded_files.h"
#include "mail/header_block.h"
#include "mail/plain_message.h"

namespace qvmail {
namespace {

struct PartIterFree {
  void operator()(GMimePartIter* iter) const noexcept { g_mime_part_iter_free(iter); }
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return text;
}

bool HasText(const char* text) {
  if (text == nullptr) return false;
  for (; *text != '\0'; ++text) {
    if (!Blank(*text)) return true;
  }
  return false;
}

std::string At(gint64 offset) {
  return offset >= 0 ? " at byte " + std::to_string(offset) : std::string();
}

std::size_t Offset(gint64 offset) { return offset >= 0 ? static_cast<std::size_t>(offset) : MailPart::npos; }

// The encodings every reader spells alike, in lower case.
bool PlainEncoding(std::string_view value) {
  static const std::string_view kKnown[] = {"7bit", "8bit", "binary", "base64", "quoted-printable"};
  return std::find(std::begin(kKnown), std::end(kKnown), value) != std::end(kKnown);
}

// How many "boundary" parameters a Content-Type value names.
std::size_t BoundaryCount(std::string_view value) {
  const std::string lower = Lower(value);
  std::size_t count = 0;
  for (std::size_t at = lower.find("boundary"); at != std::string::npos;
       at = lower.find("boundary", at + 8)) {
    std::size_t next = at + 8;
    while (next < lower.size() && (lower[next] == ' ' || lower[next] == '\t')) ++next;
    const bool starts = at == 0 || lower[at - 1] == ';' || Blank(lower[at - 1]);
    if (starts && next < lower.size() && (lower[next] == '=' || lower[next] == '*')) ++count;
  }
  return count;
}

// The first boundary parameter's value in a Content-Type value, quoted or not; empty when none.
std::string BoundaryOf(std::string_view value) {
  const std::string lower = Lower(value);
  for (std::size_t at = lower.find("boundary"); at != std::string::npos;
       at = lower.find("boundary", at + 8)) {
    std::size_t next = at + 8;
    while (next < value.size() && (value[next] == ' ' || value[next] == '\t')) ++next;
    if (next >= value.size() || value[next] != '=') continue;
    ++next;
    while (next < value.size() && (value[next] == ' ' || value[next] == '\t')) ++next;
    if (next < value.size() && value[next] == '"') {
      const std::size_t end = value.find('"', next + 1);
      return std::string(value.substr(next + 1, end == std::string_view::npos ? end : end - next - 1));
    }
    std::size_t end = next;
    while (end < value.size() && value[end] != ';' && !Blank(value[end])) ++end;
    return std::string(value.substr(next, end - next));
  }
  return std::string();
}

// The doubts one header list raises: its Content-Type and Content-Transfer-Encoding fields.
void FieldDoubts(GMimeHeaderList* list, ParsedMessage& parsed) {
  if (list == nullptr) return;
  int types = 0;
  int encodings = 0;
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(header);
    if (name == nullptr) continue;
    const char* raw_value = g_mime_header_get_raw_value(header);
    const std::string_view value = raw_value != nullptr ? raw_value : "";
    const gint64 offset = g_mime_header_get_offset(header);
    if (SameFieldName(name, "Content-Type")) {
      if (++types == 2) NoteBrokenRule(parsed, "two Content-Type fields", Offset(offset));
      if (types >= 2 && offset >= 0) parsed.later_fields.push_back(static_cast<std::size_t>(offset));
      if (BoundaryCount(value) > 1) NoteBrokenRule(parsed, "two boundary parameters", Offset(offset));
    } else if (SameFieldName(name, "Content-Transfer-Encoding")) {
      if (++encodings == 2) NoteBrokenRule(parsed, "two Content-Transfer-Encoding fields", Offset(offset));
      if (encodings >= 2 && offset >= 0) parsed.later_fields.push_back(static_cast<std::size_t>(offset));
      const std::string_view trimmed = Trim(value);
      if (!PlainEncoding(Lower(trimmed))) {
        NoteBrokenRule(parsed, "Content-Transfer-Encoding \"" + std::string(trimmed.substr(0, 40)) +
                                   "\" read otherwise by other readers", Offset(offset));
      }
    }
  }
}

gint64 ObjectOffset(GMimeObject* object) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr || g_mime_header_list_get_count(list) == 0) return -1;
  return g_mime_header_get_offset(g_mime_header_list_get_header_at(list, 0));
}

bool Base64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Whether a line of `text` reads as MIME structure or encoded data: a boundary-like line
// ("--..."), a Content- field, 16 or more base64 characters and nothing else, or the start of
// a uuencoded or yEnc file.
bool LooksStructured(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(at, end - at));
    at = end + 1;
    if (line.substr(0, 2) == "--" || Lower(line.substr(0, 8)) == "content-") return true;
    if (line.size() >= 16 && std::all_of(line.begin(), line.end(), Base64Character)) return true;
  }
  return HoldsEncodedFile(text);
}

// What of `text` reads as MIME parts: nothing when none does; the boundary (a boundary-like
// line without its "--") when such a line is followed by a Content- field (a part's header
// block); empty when only the first line with text is a Content- field.
std::optional<std::string> PartsIn(std::string_view text) {
  bool first = true;
  std::string_view boundary;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() && first) continue;
    const bool field = Lower(line.substr(0, 8)) == "content-" && line.find(':') != std::string_view::npos;
    if (field && !boundary.empty()) return std::string(boundary);
    if (field && first) return std::string();
    first = false;
    boundary = line.size() > 2 && line.substr(0, 2) == "--" ? line.substr(2) : std::string_view();
  }
  return std::nullopt;
}

// Where the object's last Content-Type field starts in the raw message, if GMime knows.
std::optional<std::size_t> ContentTypeField(GMimeObject* object) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  for (int i = count - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const gint64 offset = g_mime_header_get_offset(header);
    if (SameFieldName(g_mime_header_get_name(header), "Content-Type") && offset >= 0) {
      return static_cast<std::size_t>(offset);
    }
  }
  return std::nullopt;
}

// A preamble or epilogue with text is scanned as text; one that reads as MIME structure or
// encoded data is also a doubt, since readers may take it for parts.
// A leaf part whose Content-Type names a boundary: readers that go by the parameter (the engine
// for a type without a subtype, ripmime for any) read it as a multipart.
void NoteUnreadBoundary(GMimeObject* object, GMimeContentType* type, ParsedMessage& parsed) {
  const std::optional<std::size_t> field = ContentTypeField(object);
  if (!field) return;
  // GMime drops the parameters of a type it cannot read ("multipart" without a subtype).
  const char* known = type != nullptr ? g_mime_content_type_get_parameter(type, "boundary") : nullptr;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const char* raw_value = nullptr;
  for (int i = g_mime_header_list_get_count(list) - 1; i >= 0 && raw_value == nullptr; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (g_mime_header_get_offset(header) == static_cast<gint64>(*field)) {
      raw_value = g_mime_header_get_raw_value(header);
    }
  }
  const std::string boundary =
      known != nullptr ? std::string(known) : BoundaryOf(raw_value != nullptr ? raw_value : "");
  if (boundary.empty()) return;
  NoteBrokenRule(parsed, "a boundary parameter on a part not read as a multipart", *field);
  parsed.unread_boundaries.push_back(UnreadBoundary{*field, boundary});
}

void NoteOutside(const char* text, std::string where, gint64 offset, ParsedMessage& parsed) {
  if (!HasText(text)) return;
  if (LooksStructured(text)) NoteBrokenRule(parsed, where + " reads as MIME or encoded data", Offset(offset));
  where += At(offset);
  parsed.outside.push_back(OutsideText{std::move(where), text});
}

// The doubts one MIME object raises: its fields, a multipart without a boundary, a leaf part
// holding a message that GMime read as data; and the text a multipart holds outside its parts.
void ObjectDoubts(GMimeObject* object, ParsedMessage& parsed) {
  FieldDoubts(g_mime_object_get_header_list(object), parsed);
  const gint64 offset = ObjectOffset(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    if (g_mime_multipart_get_boundary(multipart) == nullptr) {
      NoteBrokenRule(parsed, "a multipart without a boundary", Offset(offset));
    }
    NoteOutside(g_mime_multipart_get_prologue(multipart),
                "text before the first boundary of the multipart", offset, parsed);
    NoteOutside(g_mime_multipart_get_epilogue(multipart),
                "text after the last boundary of the multipart", offset, parsed);
  } else if (GMIME_IS_PART(object)) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type != nullptr && (g_mime_content_type_is_type(type, "message", "rfc822") ||
                            g_mime_content_type_is_type(type, "message", "global"))) {
      NoteBrokenRule(parsed, "an encoded message read as data", Offset(offset));
    }
    NoteUnreadBoundary(object, type, parsed);
  }
}

}  // namespace

void NotePartDoubts(GMimePart* part, const MailPart& read, gint64 offset, ParsedMessage& parsed) {
  if (read.content_type.rfind("text/", 0) == 0 && HoldsEncodedFile(read.content)) {
    NoteBrokenRule(parsed, "a uuencoded or yEnc file in a text part", Offset(offset));
  }
  // The engine reads a text body that opens with a Content- field, or has a boundary line and
  // a part's fields, as parts; ripmime and munpack read the second as a multipart of that
  // boundary, and so does the boundary reading.
  if (read.content_type.rfind("text/", 0) == 0) {
    const std::optional<std::string> boundary = PartsIn(read.content);
    if (boundary) NoteBrokenRule(parsed, "a text part whose body reads as MIME parts", Offset(offset));
    const std::optional<std::size_t> field = ContentTypeField(GMIME_OBJECT(part));
    if (boundary && !boundary->empty() && field) {
      parsed.unread_boundaries.push_back(UnreadBoundary{*field, *boundary});
    }
  }
  // The engine decodes a named part's base64 whatever its encoding says.
  const GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part);
  if (!read.file_name.empty() && encoding != GMIME_CONTENT_ENCODING_BASE64 &&
      encoding != GMIME_CONTENT_ENCODING_UUENCODE && LooksStructured(read.content)) {
    NoteBrokenRule(parsed, "a named part not in base64 holds base64-like lines", Offset(offset));
  }
}

// Where a reader that ends a header block at its first line that is no field (Python's email
// package) ends `block`, when that is before GMime's end.
void NoteOddLine(const HeaderBlock& block, ParsedMessage& parsed) {
  for (const HeaderField& field : block.fields) {
    if (!field.name.empty()) continue;
    NoteBrokenRule(parsed, "a line that is no field in a header block", field.begin);
    parsed.odd_lines.push_back(field.begin);
    return;
  }
}

// The same for the block that starts at `begin`.
void NoteOddLine(std::string_view raw, gint64 begin, ParsedMessage& parsed) {
  if (begin < 0 || static_cast<std::size_t>(begin) > raw.size()) return;
  NoteOddLine(ReadHeaderBlock(raw, static_cast<std::size_t>(begin)), parsed);
}

void NoteDoubts(std::string_view raw, const HeaderBlock& top_block, GMimeMessage* message,
                ParsedMessage& parsed) {
  FieldDoubts(g_mime_object_get_header_list(GMIME_OBJECT(message)), parsed);
  NoteOddLine(top_block, parsed);
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top != nullptr) {
    // The iterator starts below a top-level multipart: the top object is looked at first.
    ObjectDoubts(top, parsed);
    std::unique_ptr<GMimePartIter, PartIterFree> iter(g_mime_part_iter_new(GMIME_OBJECT(message)));
    for (bool more = true; more; more = g_mime_part_iter_next(iter.get())) {
      GMimeObject* current = g_mime_part_iter_get_current(iter.get());
      if (current == nullptr || current == top) continue;
      ObjectDoubts(current, parsed);
      NoteOddLine(raw, ObjectOffset(current), parsed);
    }
  }
  // The message's own header list and its top part's share the top part's fields.
  std::vector<std::size_t>& later = parsed.later_fields;
  std::sort(later.begin(), later.end());
  later.erase(std::unique(later.begin(), later.end()), later.end());
  std::vector<std::size_t>& odd = parsed.odd_lines;
  std::sort(odd.begin(), odd.end());
  odd.erase(std::unique(odd.begin(), odd.end()), odd.end());
}

}  // namespace qvmail
