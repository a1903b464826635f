#include "mail/mail_message.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "mail/base64_body.h"
#include "mail/embedded_files.h"
#include "mail/gmime_parse.h"
#include "mail/header_block.h"
#include "mail/header_text.h"
#include "mail/mail_text.h"
#include "mail/plain_message.h"
#include "mail/quoted_printable.h"
#include "mail/reading_doubts.h"
#include "mail/subject_fields.h"

// GMime objects are held by the small owners below from the moment they are made. The parser
// reads a memory stream over a copy of the raw bytes with persistent content, so that each leaf
// part's content is a window of that same stream whose bounds are the part's body offsets;
// every offset is checked against our own header-block reader before it is reported.

namespace qvmail {
namespace {

struct PartIterFree {
  void operator()(GMimePartIter* iter) const noexcept { g_mime_part_iter_free(iter); }
};
struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};

constexpr std::size_t npos = MailPart::npos;

// GMime hands out UTF-8; text that is not valid UTF-8 after all is repaired, never rejected.
std::string ToValidUtf8(const char* text) {
  if (text == nullptr) return {};
  if (g_utf8_validate(text, -1, nullptr)) return text;
  std::unique_ptr<char, GFree> valid(g_utf8_make_valid(text, -1));
  return valid.get();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameFieldName(text.substr(0, prefix.size()), prefix);
}

// Counts Content-Type fields, anywhere in the message, whose value starts with "multipart" or
// "message", stopping once more than kMaxMimeContainers are found.
bool TooManyContainers(std::string_view raw) {
  std::size_t count = 0;
  for (std::size_t line = 0; line < raw.size();) {
    const std::size_t lf = raw.find('\n', line);
    const std::size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
    if (StartsWithNoCase(raw.substr(line, 12), "content-type")) {
      std::size_t i = line + 12;
      while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
      if (i < raw.size() && raw[i] == ':') {
        ++i;
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r' || raw[i] == '\n')) ++i;
        const std::string_view value = raw.substr(i, 9);
        if ((StartsWithNoCase(value, "multipart") || StartsWithNoCase(value, "message")) &&
            ++count > kMaxMimeContainers) {
          return true;
        }
      }
    }
    line = next;
  }
  return false;
}

// From, To, Date and Message-ID of the header block `block` (in `raw`), each by its last
// occurrence, decoded by DecodeHeaderText as the Subject fields are.
void ReadOtherFields(std::string_view raw, const HeaderBlock& block, std::string_view text_charset,
                     MailHeaders& headers) {
  for (const HeaderField& field : block.fields) {
    std::u16string* value = SameFieldName(field.name, "From")         ? &headers.from
                            : SameFieldName(field.name, "To")         ? &headers.to
                            : SameFieldName(field.name, "Date")       ? &headers.date
                            : SameFieldName(field.name, "Message-ID") ? &headers.message_id
                                                                      : nullptr;
    if (value == nullptr) continue;
    *value = LenientUtf16(DecodeHeaderText(raw.substr(field.name_end, field.end - field.name_end), text_charset));
  }
}

// Every Subject field of the message's header block `block` (in `raw`) that a reader shows
// (mail/subject_fields.h), read and decoded as MailHeaders says.
void ReadSubjects(std::string_view raw, const HeaderBlock& block, std::string_view text_charset,
                  MailHeaders& headers) {
  for (const SubjectField& field : SubjectFields(raw, block)) {
    headers.subjects.push_back(LenientUtf16(
        DecodeHeaderText(raw.substr(field.value_begin, field.value_end - field.value_begin), text_charset)));
  }
  if (!headers.subjects.empty()) headers.subject = headers.subjects.front();
}

std::string CharsetOf(GMimeObject* object) {
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  return charset != nullptr ? charset : "";
}

// The charset the message declares for its text: its top-level Content-Type's, else that of
// its first text part that declares one; empty when none does.
std::string TextCharset(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top == nullptr) return {};
  if (std::string charset = CharsetOf(top); !charset.empty()) return charset;
  std::unique_ptr<GMimePartIter, PartIterFree> iter(g_mime_part_iter_new(GMIME_OBJECT(message)));
  for (bool more = true; more; more = g_mime_part_iter_next(iter.get())) {
    GMimeObject* current = g_mime_part_iter_get_current(iter.get());
    if (current == nullptr || !GMIME_IS_PART(current)) continue;
    GMimeContentType* type = g_mime_object_get_content_type(current);
    if (type == nullptr || !g_mime_content_type_is_type(type, "text", "*")) continue;
    if (std::string charset = CharsetOf(current); !charset.empty()) return charset;
  }
  return {};
}

// The smallest offset of a header field of `object`; npos when it has none.
std::size_t FirstHeaderOffset(GMimeObject* object) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  std::size_t first = npos;
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
    if (offset >= 0) first = std::min(first, static_cast<std::size_t>(offset));
  }
  return first;
}

// Where GMime says a part's body lies in the parser's stream, with its end corrected.
struct BodyWindow {
  bool known = false;        // the body is a window of the parser's stream
  std::size_t begin = 0;
  std::size_t end = 0;       // corrected as BoundaryBodyEnd says
};

// GMime trims the line ending before a boundary by the boundary line's own ending: before a
// "--b\r\n" line it drops two bytes even when the line before ends in LF alone, so with mixed
// line endings a body loses its last byte (and a base64 body its last characters). The body
// ends at the line ending ("\r\n" or "\n") right before the boundary line, which starts with
// "--" within two bytes after GMime's end. Returns `end` unchanged when no such line is there.
std::size_t BoundaryBodyEnd(std::string_view raw, std::size_t end) {
  for (std::size_t line = end; line <= end + 2 && line + 2 <= raw.size(); ++line) {
    if (line == 0 || raw[line - 1] != '\n' || raw.substr(line, 2) != "--") continue;
    const std::size_t ending = line >= 2 && raw[line - 2] == '\r' ? 2 : 1;
    return line - ending;
  }
  return end;
}

BodyWindow WindowOf(std::string_view raw, GMimeStream* stream, GMimePart* part) {
  BodyWindow window;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return window;
  GMimeStream* body = g_mime_data_wrapper_get_stream(content);
  if (!GMIME_IS_STREAM_MEM(body) ||
      g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(body)) !=
          g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream)) ||
      body->bound_start < 0) {
    return window;
  }
  const auto begin = static_cast<std::size_t>(body->bound_start);
  const std::size_t gmime_end = body->bound_end < 0 ? raw.size() : static_cast<std::size_t>(body->bound_end);
  if (begin > gmime_end || gmime_end > raw.size()) return window;
  std::size_t end = gmime_end;
  if (end < raw.size()) end = std::max(begin, BoundaryBodyEnd(raw, end));
  window.known = true;
  window.begin = begin;
  window.end = end;
  return window;
}

// The part's location, or all npos. `block_begin` is where its header block starts when the
// part is a message's own body part (that message's header block), else npos. `known`, when
// not null, is a header block already read from `raw` (the message's own).
void Locate(std::string_view raw, GMimePart* part, const BodyWindow& window, std::size_t block_begin,
            const HeaderBlock* known, MailPart& out) {
  if (!window.known) return;
  const std::size_t body_begin = window.begin;
  const std::size_t body_end = window.end;

  std::size_t header_begin = block_begin;
  if (header_begin == npos) header_begin = FirstHeaderOffset(GMIME_OBJECT(part));
  if (header_begin == npos) {
    // No fields: the block is the empty line alone.
    if (body_begin >= 2 && raw.substr(body_begin - 2, 2) == "\r\n") header_begin = body_begin - 2;
    else if (body_begin >= 1 && raw[body_begin - 1] == '\n') header_begin = body_begin - 1;
    else return;
  }
  if (header_begin > body_begin) return;
  if (header_begin > 0 && raw[header_begin - 1] != '\n') return;
  // A block read from the same start over the whole of `raw` that ends with an empty line right
  // before `body_begin` is what reading it up to `body_begin` gives: the same lines, the same
  // first empty line.
  const bool reusable = known != nullptr && known->begin == header_begin && known->terminated &&
                        known->body_begin == body_begin;
  if (!reusable) {
    const HeaderBlock block = ReadHeaderBlock(raw.substr(0, body_begin), header_begin);
    if (!block.terminated || block.body_begin != body_begin) return;
  }
  // The body ends at the end of the message or at the line ending before a boundary.
  const std::string_view after = raw.substr(body_end);
  if (!after.empty() && after.substr(0, 3) != "\n--" && after.substr(0, 4) != "\r\n--") return;
  out.header_begin = header_begin;
  out.body_begin = body_begin;
  out.body_end = body_end;
}

// The encoding a permissive reader takes from the part's (last) Content-Transfer-Encoding field
// when GMime knows none from it: the name without quotes, comments, parameters or blanks
// (`"base64"`, `base64; x=y`, `base64 (comment)`). GMIME_CONTENT_ENCODING_DEFAULT when there is
// none or GMime knows the field's value as it is.
GMimeContentEncoding LenientEncoding(GMimePart* part) {
  if (g_mime_part_get_content_encoding(part) != GMIME_CONTENT_ENCODING_DEFAULT) {
    return GMIME_CONTENT_ENCODING_DEFAULT;
  }
  const char* value = g_mime_object_get_header(GMIME_OBJECT(part), "Content-Transfer-Encoding");
  if (value == nullptr) return GMIME_CONTENT_ENCODING_DEFAULT;
  std::string name;
  int comment = 0;
  for (const char* c = value; *c != '\0' && *c != ';'; ++c) {
    if (*c == '(') ++comment;
    else if (*c == ')' && comment > 0) --comment;
    else if (comment == 0 && *c != '"' && *c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') name += *c;
  }
  return g_mime_content_encoding_from_string(name.c_str());
}

// All bytes of `stream`, read from its start.
std::string StreamBytes(GMimeStream* stream) {
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_stream_reset(stream);
  g_mime_stream_write_to_stream(stream, out.get());
  g_mime_stream_reset(stream);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// `body` decoded in `encoding` by the mail layer's own decoders (base64_body.h,
// quoted_printable.h, embedded_files.h); an encoding without a decoding as it is.
std::string Decoded(GMimeContentEncoding encoding, std::string_view body) {
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_BASE64: return DecodeBase64Body(body);
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: return DecodeQuotedPrintable(body);
    case GMIME_CONTENT_ENCODING_UUENCODE: return DecodeUuencodeBody(body);
    default: return std::string(body);
  }
}

BodyEncoding BodyEncodingOf(GMimeContentEncoding encoding) {
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_BASE64: return BodyEncoding::kBase64;
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: return BodyEncoding::kQuotedPrintable;
    case GMIME_CONTENT_ENCODING_UUENCODE: return BodyEncoding::kUuencode;
    default: return BodyEncoding::kNone;
  }
}

// `out.content`, `body` decoded in `encoding`, and the other decodings outside readers make of it.
void Decode(GMimeContentEncoding encoding, std::string_view body, MailPart& out) {
  out.content = Decoded(encoding, body);
  out.reader_decodings = ReaderDecodings(BodyEncodingOf(encoding), body, out.content);
}

// The part's content decoded into `out`, with the other decodings outside readers make of it, and
// the encoding it was decoded in; from the corrected window when GMime's end was off, with the
// lenient encoding (LenientEncoding) when GMime knows none but a permissive reader would. When
// the body is a window of the parser's stream, its bytes are those of `raw` in the window (the
// stream holds a copy of `raw` at the same offsets) and are read from `raw` without GMime's
// stream objects; otherwise from the part's own stream.
GMimeContentEncoding DecodeContent(std::string_view raw, GMimePart* part, const BodyWindow& window,
                                   MailPart& out) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return GMIME_CONTENT_ENCODING_DEFAULT;
  const GMimeContentEncoding lenient = window.known ? LenientEncoding(part) : GMIME_CONTENT_ENCODING_DEFAULT;
  const GMimeContentEncoding encoding =
      lenient != GMIME_CONTENT_ENCODING_DEFAULT ? lenient : g_mime_data_wrapper_get_encoding(content);
  if (window.known) {
    Decode(encoding, raw.substr(window.begin, window.end - window.begin), out);
  } else {
    Decode(encoding, StreamBytes(g_mime_data_wrapper_get_stream(content)), out);
  }
  return encoding;
}

std::string ContentType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return "text/plain";
  std::unique_ptr<char, GFree> mime_type(g_mime_content_type_get_mime_type(type));
  std::string text = mime_type ? mime_type.get() : "text/plain";
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The whole raw message as one part; the headers as GMime reads the header block alone.
ParsedMessage Unstructured(std::string_view raw, std::string limit_reached = std::string()) {
  ParsedMessage result;
  result.structured = false;
  result.limit_reached = std::move(limit_reached);
  NoteBrokenRule(result,
                 result.limit_reached.empty() ? "not read as MIME" : "not read as MIME: " + result.limit_reached,
                 npos);
  const std::size_t start = MessageHeaderStart(raw);
  const HeaderBlock block = ReadHeaderBlock(raw, start);
  if (block.terminated) {
    const GMimeParse headers = ParseWithGMime(raw.substr(0, block.body_begin), start);
    if (headers.message) ReadOtherFields(raw, block, {}, result.headers);
  }
  ReadSubjects(raw, block, {}, result.headers);
  MailPart whole;
  whole.content_type = "application/octet-stream";
  whole.content.assign(raw.data(), raw.size());
  result.parts.push_back(std::move(whole));
  return result;
}

ParsedMessage Analyse(std::string_view raw, std::size_t depth);

// A located quoted-printable body of the part at `part` in ParsedMessage::parts.
struct QuotedBody {
  std::size_t part;
  std::string_view body;
};

bool IsMessageType(const std::string& content_type) {
  return content_type == "message/rfc822" || content_type == "message/global";
}

// Reads the message a leaf part `carrier` (part `number` of `result`) carries as encoded data, as
// a message of its own at `depth`, and adds its parts after it, unlocated (they are not bytes of
// the raw message), its broken rules named after the carrier, and itself to `result.encoded`.
// Gives false when the parts would pass kMaxMimeParts.
bool AddEncodedMessage(const MailPart& carrier, std::size_t number, std::size_t depth,
                       ParsedMessage& result) {
  const std::string where = "the encoded message of part " + std::to_string(number);
  if (depth >= kMaxEncodedMessageDepth) {
    const std::string deep = where + " nested more than " + std::to_string(kMaxEncodedMessageDepth) + " levels deep";
    NoteBrokenRule(result, deep, carrier.body_begin);
    if (result.limit_reached.empty()) result.limit_reached = deep;
    return true;
  }
  auto inner = std::make_shared<ParsedMessage>(Analyse(carrier.content, depth + 1));
  if (!inner->limit_reached.empty() && result.limit_reached.empty()) {
    result.limit_reached = where + ": " + inner->limit_reached;
  }
  for (const std::string& doubt : inner->doubts) NoteBrokenRule(result, where + ": " + doubt, carrier.body_begin);
  if (inner->structured) {
    for (MailPart& part : inner->parts) {
      if (result.parts.size() == kMaxMimeParts) return false;
      part.header_begin = part.body_begin = part.body_end = npos;
      result.parts.push_back(std::move(part));
    }
  }
  inner->parts.clear();
  result.encoded.push_back(EncodedMessage{where, carrier.content, std::move(inner)});
  return true;
}

ParsedMessage Analyse(std::string_view raw, std::size_t depth) {
  if (TooManyContainers(raw)) {
    return Unstructured(raw, "more than " + std::to_string(kMaxMimeContainers) + " MIME containers");
  }
  const std::size_t start = MessageHeaderStart(raw);
  const GMimeParse parse = ParseWithGMime(raw, start);
  if (!parse.message) return Unstructured(raw);

  ParsedMessage result;
  const HeaderBlock top_block = ReadHeaderBlock(raw, start);
  const std::string text_charset = TextCharset(parse.message.get());
  ReadOtherFields(raw, top_block, text_charset, result.headers);
  ReadSubjects(raw, top_block, text_charset, result.headers);
  NoteDoubts(raw, top_block, parse.message.get(), result);
  CheckPlainStructure(raw, top_block, parse.message.get(), result);
  GMimeObject* top = g_mime_message_get_mime_part(parse.message.get());
  std::vector<QuotedBody> quoted;
  std::unique_ptr<GMimePartIter, PartIterFree> iter(g_mime_part_iter_new(GMIME_OBJECT(parse.message.get())));
  for (bool more = top != nullptr; more; more = g_mime_part_iter_next(iter.get())) {
    GMimeObject* current = g_mime_part_iter_get_current(iter.get());
    if (current == nullptr || !GMIME_IS_PART(current)) continue;
    if (result.parts.size() == kMaxMimeParts) {
      return Unstructured(raw, "more than " + std::to_string(kMaxMimeParts) + " MIME parts");
    }
    GMimePart* part = GMIME_PART(current);
    MailPart out;
    out.content_type = ContentType(current);
    out.file_name = ToValidUtf8(g_mime_part_get_filename(part));
    const BodyWindow window = WindowOf(raw, parse.stream.get(), part);
    if (DecodeContent(raw, part, window, out) == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE && window.known) {
      quoted.push_back(QuotedBody{result.parts.size(), raw.substr(window.begin, window.end - window.begin)});
    }
    std::size_t block_begin = npos;
    if (current == top) {
      block_begin = start;
    } else if (GMimeObject* parent = g_mime_part_iter_get_parent(iter.get());
               parent != nullptr && GMIME_IS_MESSAGE_PART(parent)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(parent));
      if (inner != nullptr) {
        block_begin = std::min(FirstHeaderOffset(GMIME_OBJECT(inner)), FirstHeaderOffset(current));
      }
    }
    Locate(raw, part, window, block_begin, current == top ? &top_block : nullptr, out);
    NotePartDoubts(part, out, window.known ? static_cast<gint64>(window.begin) : -1, result);
    const std::size_t doubts = result.doubts.size();
    CheckPlainBody(raw, part, out, result);
    if (!out.reader_decodings.empty() && result.doubts.size() == doubts) {
      NoteBrokenRule(result, "a body outside readers decode in " + std::to_string(out.reader_decodings.size() + 1) +
                                 " ways", out.body_begin);
    }
    result.parts.push_back(std::move(out));
    if (IsMessageType(result.parts.back().content_type)) {
      const MailPart carrier = result.parts.back();
      if (!AddEncodedMessage(carrier, result.parts.size(), depth, result)) {
        return Unstructured(raw, "more than " + std::to_string(kMaxMimeParts) + " MIME parts");
      }
    }
  }
  if (result.parts.empty()) return Unstructured(raw);
  if (!result.doubts.empty()) {
    for (const QuotedBody& body : quoted) {
      MailPart& part = result.parts[body.part];
      AddInDoubtDecodings(BodyEncoding::kQuotedPrintable, body.body, part.content, part.reader_decodings);
    }
  }
  return result;
}

}  // namespace

MimeLibrary::MimeLibrary() { g_mime_init(); }
MimeLibrary::~MimeLibrary() { g_mime_shutdown(); }

ParsedMessage AnalyseMessage(std::string_view raw) { return Analyse(raw, 0); }

}  // namespace qvmail
