/*
 * Tests a message GMime has parsed against the rules of a plain one, working on the raw bytes and
 * using GMime's reading mainly for where objects start, which boundaries they declare and how many
 * parts they hold. CheckPlainStructure covers the whole message: line endings, then each header
 * block, then boundary lines. CheckPlainBody covers one leaf part's still encoded body. The fault
 * finders return a description or an offset, the Check functions go on after most faults, and
 * whatever they find reaches the ParsedMessage through NoteBrokenRule. Offsets handed to it must
 * count from the start of the raw message, since the earliest one decides broken_rule.
 */
#include "mail/plain_message.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qvmail {
namespace {

constexpr std::size_t npos = MailPart::npos;

struct PartIterFree {
  void operator()(GMimePartIter* iter) const noexcept { g_mime_part_iter_free(iter); }
};

// The tail of a doubt line: 209 gives " at byte 209", and an unknown offset gives nothing, so the
// line then ends with the rule itself.
std::string At(std::size_t offset) {
  return offset != npos ? " at byte " + std::to_string(offset) : std::string();
}

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerChar(c);
  return lower;
}

// CR and LF count as blanks, so skipping blanks in a field's raw value also steps over its
// folding.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2045's token characters: printable ASCII but for SP and the tspecials.
bool TokenChar(char c) {
  return c > ' ' && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// RFC 2046's boundary characters (a space only inside).
bool BoundaryChar(char c) {
  // A space passes here wherever it stands; ContentTypeFault refuses one at the end of a boundary
  // by a test of its own.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("'()+_,-./:=? ", c) != nullptr;
}

// The smallest offset among the object's header fields, which is where its header block starts.
// Fields with a negative offset have no place in the raw message and are passed over; without a
// usable one the result is npos.
std::size_t ObjectOffset(GMimeObject* object) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  std::size_t first = npos;
  const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
    if (offset >= 0) first = std::min(first, static_cast<std::size_t>(offset));
  }
  return first;
}

// The header blocks of the message, the message's own first, then those of its MIME objects and
// attached messages in document order; a block that starts inside one already taken (the top
// part's fields, an attached message's top part's) is that block.
std::vector<HeaderBlock> Blocks(std::string_view raw, const HeaderBlock& top_block, GMimeMessage* message) {
  std::vector<HeaderBlock> blocks{top_block};
  // The objects come in document order, so a block they start inside is the message's own or
  // the last one taken (an attached message's, taken just before its top part).
  const auto inside = [](const HeaderBlock& block, std::size_t at) {
    // A block counts as at least one byte long, so an empty one still covers its own start and is
    // not taken a second time: with begin and end both 40, offset 40 is inside.
    return at >= block.begin && at < std::max(block.end, block.begin + 1);
  };
  const auto add = [&](std::size_t begin) {
    if (begin == npos || begin > raw.size()) return;
    if (inside(blocks.front(), begin) || inside(blocks.back(), begin)) return;
    blocks.push_back(ReadHeaderBlock(raw, begin));
  };
  std::unique_ptr<GMimePartIter, PartIterFree> iter(g_mime_part_iter_new(GMIME_OBJECT(message)));
  for (bool more = g_mime_message_get_mime_part(message) != nullptr; more;
       more = g_mime_part_iter_next(iter.get())) {
    GMimeObject* current = g_mime_part_iter_get_current(iter.get());
    if (current == nullptr) continue;
    add(ObjectOffset(current));
    if (GMIME_IS_MESSAGE_PART(current)) {
      // The carrying part's own block goes in first and the attached message's after it. The
      // latter is then blocks.back() when the walk reaches the attached message's top part, whose
      // fields are recognised as lying inside it.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(current));
      if (inner != nullptr) add(ObjectOffset(GMIME_OBJECT(inner)));
    }
  }
  return blocks;
}

// A field's value: from after its ':' to its end, folding included.
std::string_view ValueOf(std::string_view raw, const HeaderField& field) {
  return raw.substr(field.name_end, field.end - field.name_end);
}

const char* const kKnownTypes[] = {"text",  "image",  "audio",   "video", "application",
                                   "multipart", "message", "model", "font"};

// What in a Content-Type value breaks the rules of a plain one; nothing when none does.
std::optional<std::string> ContentTypeFault(std::string_view value) {
  // The cursor that skip and token share: each moves it forward, and token returns an empty view
  // without moving when no token character stands there. Comments are not skipped, so "text/plain
  // (x)" fails at the "(" where a parameter should start.
  std::size_t at = 0;
  const auto skip = [&] {
    while (at < value.size() && Space(value[at])) ++at;
  };
  const auto token = [&] {
    const std::size_t begin = at;
    while (at < value.size() && TokenChar(value[at])) ++at;
    return value.substr(begin, at - begin);
  };
  skip();
  const std::string type = Lower(token());
  skip();
  if (type.empty() || at >= value.size() || value[at] != '/') return "a Content-Type that is no type/subtype";
  ++at;
  skip();
  const std::string subtype = Lower(token());
  if (subtype.empty()) return "a Content-Type without a subtype";
  if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type) == std::end(kKnownTypes)) {
    return "a Content-Type of a type not every reader knows";
  }
  std::vector<std::string> names;
  std::optional<std::string> boundary;
  for (;;) {
    skip();
    if (at == value.size()) break;
    if (value[at] != ';') return "a Content-Type with text where a parameter should start";
    ++at;
    skip();
    // A ';' with nothing but blanks after it is accepted, as in "text/plain;".
    if (at == value.size()) break;
    const std::string name = Lower(token());
    skip();
    if (name.empty() || at >= value.size() || value[at] != '=') {
      return "a Content-Type parameter that is no name=value";
    }
    ++at;
    skip();
    std::string parameter;
    if (at < value.size() && value[at] == '"') {
      // The next quote closes the value even after a backslash. In name="a\"b" the value ends at
      // the second quote, and the b left over is reported as text where a parameter should start.
      const std::size_t close = value.find('"', at + 1);
      if (close == std::string_view::npos) return "a Content-Type parameter with an unclosed quote";
      parameter = value.substr(at + 1, close - at - 1);
      if (parameter.find('\\') != std::string::npos && name.rfind("boundary", 0) == 0) {
        return "a boundary with a backslash";
      }
      at = close + 1;
    } else {
      // An unquoted value stops at the first character no token may hold: boundary=a=b yields "a",
      // and the next round reports the "=".
      parameter = token();
      if (parameter.empty()) return "a Content-Type parameter without a value";
    }
    // Names were lowered above, so "Charset" and "charset" count as the same parameter.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return "a Content-Type parameter given twice";
    }
    names.push_back(name);
    // '*' is a token character, so names such as "boundary*" and "boundary*0" arrive here whole
    // and are caught by their prefix.
    if (name.rfind("boundary", 0) == 0 && name != "boundary") return "a boundary in RFC 2231 form";
    if (name == "boundary") boundary = std::move(parameter);
  }
  if (type == "multipart") {
    // An empty boundary can only come from an empty quoted string, as an unquoted value without
    // characters was refused above. 70 characters pass, 71 do not.
    if (boundary && (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ' ||
        !std::all_of(boundary->begin(), boundary->end(), BoundaryChar))) {
      return "a boundary of characters or a length RFC 2046 does not allow";
    }
  }
  return std::nullopt;
}

// The rules of one header block that NoteDoubts does not check: a part's block (`part`) ended by
// an empty line, the Content-Type value, no encoding on a multipart.
void CheckBlock(std::string_view raw, const HeaderBlock& block, bool part, ParsedMessage& parsed) {
  if (part && !block.terminated) {
    NoteBrokenRule(parsed, "a part's header block without an empty line to end it", block.begin);
  }
  // The first Content-Type field decides whether the block is a multipart's, while the value of
  // each such field is checked.
  std::optional<std::string> type;
  for (const HeaderField& field : block.fields) {
    if (field.name.empty()) continue;  // noted by NoteDoubts
    if (SameFieldName(field.name, "Content-Type")) {
      if (const std::optional<std::string> fault = ContentTypeFault(ValueOf(raw, field))) {
        NoteBrokenRule(parsed, *fault, field.begin);
      }
      if (!type) {
        std::string_view value = ValueOf(raw, field);
        while (!value.empty() && Space(value.front())) value.remove_prefix(1);
        // Ten bytes are enough for the prefix test below, since "multipart" has nine.
        type = Lower(value.substr(0, 10));
      }
    }
  }
  if (!type || type->rfind("multipart", 0) != 0) return;
  for (const HeaderField& field : block.fields) {
    if (!SameFieldName(field.name, "Content-Transfer-Encoding")) continue;
    const std::string value = Lower(ValueOf(raw, field));
    // Searched for anywhere in the value, so blanks, folding or other text around the name do not
    // hide the encoding.
    if (value.find("base64") != std::string::npos || value.find("quoted") != std::string::npos) {
      NoteBrokenRule(parsed, "a multipart with an encoding", field.begin);
    }
  }
}

// Every line ends as the first one does; no CR stands alone.
void CheckLineEndings(std::string_view raw, ParsedMessage& parsed) {
  // The first LF settles the style for the whole message. Without any LF the message is handled as
  // one with LF endings, where each CR is a fault.
  const std::size_t first = raw.find('\n');
  const bool crlf = first != std::string_view::npos && first > 0 && raw[first - 1] == '\r';
  const char* data = raw.data();
  if (!crlf) {
    const void* cr = std::memchr(data, '\r', raw.size());
    if (cr == nullptr) return;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    // The byte after the CR chooses the wording: in "a\nb\r\n" the CR at byte 3 is followed by an
    // LF, so it is reported as a CRLF ending.
    NoteBrokenRule(parsed,
                   at + 1 < raw.size() && raw[at + 1] == '\n'
                       ? "a CRLF line ending in a message whose lines end in LF"
                       : "a CR that ends no line",
                   at);
    return;
  }
  // Each round takes the nearest CR and the nearest LF. A CR directly before an LF is a proper
  // ending and is stepped over; anything else is reported and ends the check. In "a\r\nb\nc" the
  // pair at 1 and 2 passes and the LF at 4 is reported.
  for (std::size_t at = 0; at < raw.size(); ++at) {
    const void* found = std::memchr(data + at, '\r', raw.size() - at);
    const void* lf = std::memchr(data + at, '\n', raw.size() - at);
    if (lf == nullptr && found == nullptr) return;
    // The message's size stands for "not found", so a missing character compares as later than one
    // that is there.
    const std::size_t next_lf = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : raw.size();
    const std::size_t next_cr = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : raw.size();
    if (next_cr < next_lf) {
      if (next_cr + 1 < raw.size() && raw[next_cr + 1] == '\n') {
        at = next_cr + 1;
        continue;
      }
      NoteBrokenRule(parsed, "a CR that ends no line", next_cr);
      return;
    }
    NoteBrokenRule(parsed, "an LF line ending in a message whose lines end in CRLF", next_lf);
    return;
  }
}

// For each boundary, the lines that start with it are its delimiters exactly, one closes, and
// there are as many others as GMime found parts.
void CheckBoundaries(std::string_view raw, GMimeMessage* message, ParsedMessage& parsed) {
  struct Declared {
    std::string line;  // "--" and the boundary
    // GMime's count of direct children, a nested multipart being one; the two counters below come
    // from the raw lines and are held against it at the end.
    int parts = 0;
    int delimiters = 0;
    int closings = 0;
    std::size_t offset = npos;
  };
  std::vector<Declared> declared;
  std::unique_ptr<GMimePartIter, PartIterFree> iter(g_mime_part_iter_new(GMIME_OBJECT(message)));
  GMimeObject* top = g_mime_message_get_mime_part(message);
  const auto note = [&](GMimeObject* object) {
    if (object == nullptr || !GMIME_IS_MULTIPART(object)) return;
    const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(object));
    if (boundary == nullptr) return;
    const std::string line = std::string("--") + boundary;
    const auto same = std::find_if(declared.begin(), declared.end(),
                                   [&](const Declared& d) { return d.line == line; });
    if (same != declared.end()) {
      // The second multipart is reported but not tracked, because lines of the raw text could not
      // be told apart between the two.
      NoteBrokenRule(parsed, "one boundary for two multiparts", ObjectOffset(object));
      return;
    }
    declared.push_back(Declared{line, g_mime_multipart_get_count(GMIME_MULTIPART(object)), 0, 0,
                                ObjectOffset(object)});
  };
  // The top object is noted by hand and left out of the walk below; noted twice, it would be
  // reported as two multiparts sharing a boundary.
  note(top);
  for (bool more = top != nullptr; more; more = g_mime_part_iter_next(iter.get())) {
    GMimeObject* current = g_mime_part_iter_get_current(iter.get());
    if (current != top) note(current);
  }
  if (declared.empty()) return;
  // A line start is found by the LF before it, which the very first line lacks; hence the separate
  // test for a message that begins with "--".
  for (std::size_t line = raw.substr(0, 2) == "--" ? 0 : raw.find("\n--"); line != std::string_view::npos;
       line = raw.find("\n--", line + 1)) {
    const std::size_t begin = raw[line] == '\n' ? line + 1 : line;
    std::size_t end = raw.find('\n', begin);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view text = raw.substr(begin, end - begin);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Each boundary is tried on each line, without stopping at a match. With boundaries "ab" and
    // "abc", the line "--abc" is a delimiter of the second and a fault for the first.
    for (Declared& d : declared) {
      if (text.substr(0, d.line.size()) != d.line) continue;
      const std::string_view rest = text.substr(d.line.size());
      if (rest.empty()) {
        ++d.delimiters;
      } else if (rest == "--") {
        ++d.closings;
      } else {
        NoteBrokenRule(parsed, "a line that starts as a boundary but is none", begin);
      }
    }
  }
  for (const Declared& d : declared) {
    // Three parts need exactly three "--B" lines and one "--B--". No single line is to blame for a
    // wrong count, so the multipart's own offset is given.
    if (d.closings != 1 || d.delimiters != d.parts) {
      NoteBrokenRule(parsed, "a boundary that does not mark its multipart's parts one way", d.offset);
    }
  }
}

bool Base64Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The rule a base64 body of `raw` at `begin` breaks, and where; nothing when none.
std::optional<std::pair<std::string, std::size_t>> Base64Fault(std::string_view body, std::size_t begin) {
  // Only alphabet characters count as data and only '=' as padding; line endings count as neither.
  std::size_t data = 0;
  std::size_t padding = 0;
  bool empty_line = false;
  bool line_start = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\n') {
      // Only remembered here, and reported when another character follows, so empty lines at the
      // end of the body pass. A line holding just a CR is empty too, as a CR leaves line_start
      // set.
      if (line_start) empty_line = true;
      line_start = true;
      continue;
    }
    if (c == '\r') continue;
    if (empty_line) return std::make_pair(std::string("an empty line inside base64"), begin + i);
    line_start = false;
    if (c == '=') {
      ++padding;
      if (padding > 2) return std::make_pair(std::string("base64 padding before its end"), begin + i);
      continue;
    }
    if (!Base64Alphabet(c)) {
      return std::make_pair(std::string("base64 with a character outside its alphabet"), begin + i);
    }
    // Data after padding means two encoded runs in one body: "QQ==QQ==" is reported at its fifth
    // character.
    if (padding > 0) return std::make_pair(std::string("base64 padding before its end"), begin + i);
    ++data;
  }
  // Three data characters and one '=' make a whole group; five and two make seven and are
  // reported, at the body's start because no one character is wrong. An empty body passes.
  if ((data + padding) % 4 != 0 || (padding > 0 && data % 4 == 0)) {
    return std::make_pair(std::string("base64 that is not whole groups of four"), begin);
  }
  return std::nullopt;
}

// Offset within the body of the first '=' that starts neither an escape nor a line break; an '='
// as the very last byte passes. This is stricter than DecodeQuotedPrintable, which also takes
// blanks between the '=' and the line ending as a soft break.
std::optional<std::size_t> QuotedPrintableFault(std::string_view body) {
  for (std::size_t at = body.find('='); at != std::string_view::npos; at = body.find('=', at + 1)) {
    const std::string_view after = body.substr(at + 1, 2);
    if (after.empty() || after[0] == '\n' || after == "\r\n") continue;
    if (after.size() == 2 && Hex(after[0]) && Hex(after[1])) continue;
    return at;
  }
  return std::nullopt;
}

}  // namespace

void NoteBrokenRule(ParsedMessage& parsed, std::string what, std::size_t offset) {
  std::string line = std::move(what) + At(offset);
  if (std::find(parsed.doubts.begin(), parsed.doubts.end(), line) != parsed.doubts.end()) return;
  // Done before the limit on kept lines is applied, so a fault past the limit can still become
  // broken_rule. With 64 lines kept and the earliest at 900, a new one at 120 takes over without
  // being listed. A known offset replaces an unknown one, and equal offsets keep the first noted.
  if (parsed.broken_rule.empty() ||
      (offset != npos && (parsed.broken_offset == npos || offset < parsed.broken_offset))) {
    parsed.broken_rule = line;
    parsed.broken_offset = offset;
  }
  if (parsed.doubts.size() < kMaxDoubts) parsed.doubts.push_back(std::move(line));
}

void CheckPlainStructure(std::string_view raw, const HeaderBlock& top_block, GMimeMessage* message,
                         ParsedMessage& parsed) {
  CheckLineEndings(raw, parsed);
  const std::vector<HeaderBlock> blocks = Blocks(raw, top_block, message);
  // The copy starts at byte 0, not at top_block.begin, so it also holds anything that stands
  // before the message's own block.
  parsed.header_blocks.assign(raw.substr(0, top_block.body_begin));
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // Blocks puts the message's own block at index 0; the ones after it belong to parts or
    // attached messages and must end with an empty line.
    CheckBlock(raw, blocks[b], b > 0, parsed);
    if (b > 0) parsed.header_blocks.append(raw.substr(blocks[b].begin, blocks[b].body_begin - blocks[b].begin));
  }
  CheckBoundaries(raw, message, parsed);
}

void CheckPlainBody(std::string_view raw, GMimePart* part, const MailPart& read, ParsedMessage& parsed) {
  if (read.body_begin == MailPart::npos) {
    NoteBrokenRule(parsed, "a part whose body is not where GMime's reading puts it", ObjectOffset(GMIME_OBJECT(part)));
    // Without a location there are no body bytes to check, and the substr below must not be given
    // npos.
    return;
  }
  const std::string_view body = raw.substr(read.body_begin, read.body_end - read.body_begin);
  switch (g_mime_part_get_content_encoding(part)) {
    case GMIME_CONTENT_ENCODING_BASE64:
      if (const auto fault = Base64Fault(body, read.body_begin)) {
        NoteBrokenRule(parsed, fault->first, fault->second);
      }
      break;
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      if (const std::optional<std::size_t> at = QuotedPrintableFault(body)) {
        // This offset counts from the body's start and has to be shifted, whereas Base64Fault was
        // given body_begin and returns offsets in the raw message.
        NoteBrokenRule(parsed, "quoted-printable with an = before no two hexadecimal digits",
                       read.body_begin + *at);
      }
      break;
    default:
      break;
  }
}

}  // namespace qvmail
