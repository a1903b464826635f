#include "mail/second_reading.h"

#include <algorithm>
#include <string>
#include <utility>

#include "mail/content_scan.h"

namespace qvmail {
namespace {

bool AllClean(const std::vector<ScannedObject>& objects) {
  return std::all_of(objects.begin(), objects.end(), [](const ScannedObject& object) {
    return object.status == ObjectStatus::kClean;
  });
}

void MarkNotRead(ScannedObject& whole) {
  if (whole.status == ObjectStatus::kClean) whole.status = ObjectStatus::kIncomplete;
  if (!whole.incomplete.empty()) whole.incomplete += ", ";
  whole.incomplete += kNotReadAsMail;
}

PartOutcome ReadingPart(std::string content_type, std::string file_name, uint64_t size,
                        std::vector<ScannedObject> objects) {
  PartOutcome part;
  part.content_type = std::move(content_type);
  part.file_name = std::move(file_name);
  part.size = size;
  part.objects = std::move(objects);
  return part;
}

// The parts of `message` as GMime reads it, scanned, each object named after `where` when it is
// not empty; added to `objects`.
void AddReadObjects(std::string_view message, const std::string& where, const ScanEngine& engine,
                    std::vector<ScannedObject>& objects) {
  for (const MailPart& part : AnalyseMessage(message).parts) {
    for (ScannedObject& object : ScanPart(engine, part, where)) objects.push_back(std::move(object));
  }
}

// Text put into a copy of a message before the byte `at`; with `rename`, that byte (a field's
// first letter) becomes 'X', so that the field is read as none.
struct Insertion {
  std::size_t at;
  std::string text;
  bool rename;
};

// `message` with `insertions` (in ascending order of `at`) made, in one pass. An insertion past
// the end is left out.
std::string WithInsertions(std::string_view message, const std::vector<Insertion>& insertions) {
  std::string variant;
  std::size_t copied = 0;
  for (const Insertion& insertion : insertions) {
    if (insertion.at > message.size() || insertion.at < copied) continue;
    variant.append(message.substr(copied, insertion.at - copied));
    variant += insertion.text;
    copied = insertion.at;
    if (insertion.rename && copied < message.size()) {
      variant += 'X';
      ++copied;
    }
  }
  variant.append(message.substr(copied));
  return variant;
}

// `message` with its `later_fields` renamed (their first letter made 'X', so that every offset
// stays).
std::string WithoutLaterFields(std::string_view message, const std::vector<std::size_t>& later_fields) {
  std::vector<Insertion> renames;
  for (const std::size_t field : later_fields) renames.push_back(Insertion{field, "", true});
  return WithInsertions(message, renames);
}

// `text` for a quoted parameter value: without quotes, backslashes and line breaks.
std::string QuotedText(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    if (c != '"' && c != '\\' && c != '\r' && c != '\n') quoted += c;
  }
  return quoted;
}

bool HasLoneCr(std::string_view raw) {
  for (std::size_t cr = raw.find('\r'); cr != std::string_view::npos; cr = raw.find('\r', cr + 1)) {
    if (cr + 1 == raw.size() || raw[cr + 1] != '\n') return true;
  }
  return false;
}

// The whole message as the engine's mail reader reads it. Its type detection takes a message for
// mail only when it starts with a field it knows (Received, Return-Path, From, ...) or an mbox
// "From " line; any other message (one that starts with DKIM-Signature, ARC-Seal, an X- field)
// is handed to it behind a Received field of our own, with the message's own line ending.
std::vector<ScannedObject> ReadByEngine(std::string_view raw, const std::string& name,
                                        const ScanEngine& engine, bool& read_as_mail) {
  if (raw.substr(0, 5) == "From " || raw.substr(0, 9) == "Received:") {
    return engine.ScanMessage(raw, name, read_as_mail);
  }
  const std::size_t lf = raw.find('\n');
  const bool crlf = lf != std::string_view::npos && lf > 0 && raw[lf - 1] == '\r';
  std::string fronted = crlf ? "Received: by qvmail for its second reading\r\n"
                             : "Received: by qvmail for its second reading\n";
  fronted.append(raw);
  return engine.ScanMessage(fronted, name, read_as_mail);
}

// A reading's name, after `where` (an encoded message's) when that is not empty.
std::string Named(const std::string& where, const char* reading) {
  return where.empty() ? std::string(reading) : where + ": " + reading;
}

// Scans `variant`, a copy of the message read another way, as GMime reads it, and adds it as the
// part `reading` when that finds something.
void ReadVariant(std::string_view variant, std::size_t size, const std::string& where, const char* reading,
                 const ScanEngine& engine, std::vector<PartOutcome>& parts) {
  std::vector<ScannedObject> objects;
  AddReadObjects(variant, where, engine, objects);
  if (!AllClean(objects)) parts.push_back(ReadingPart("message/rfc822", Named(where, reading), size, std::move(objects)));
}

void ReadUnstructured(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                      std::vector<PartOutcome>& parts) {
  // Blanks alone hold nothing for any reader.
  if (parsed.doubts.empty() || parts.size() != 1 ||
      parts.front().objects.front().status != ObjectStatus::kClean ||
      raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return;
  }
  PartOutcome& whole = parts.front();
  bool read_as_mail = false;
  whole.objects = ReadByEngine(raw, whole.objects.front().name, engine, read_as_mail);
  if (!read_as_mail) MarkNotRead(whole.objects.front());
}

void ReadMessage(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                 const std::string& where, std::vector<PartOutcome>& parts);

// Each decoding an outside reader makes of a part's body otherwise than its content, scanned as
// that part is, one more part when it finds something; past kMaxReaderDecodingReadings, one part
// not scanned fully.
void ReadReaderDecodings(const ParsedMessage& parsed, const ScanEngine& engine,
                         std::vector<PartOutcome>& parts) {
  std::size_t read = 0;
  for (std::size_t p = 0; p < parsed.parts.size(); ++p) {
    const MailPart& part = parsed.parts[p];
    for (const ReaderDecoding& decoding : part.reader_decodings) {
      const std::string name =
          "[part " + std::to_string(p + 1) + " as " + decoding.readers + " decodes it]";
      if (read++ == kMaxReaderDecodingReadings) {
        ScannedObject unread;
        unread.name = name;
        unread.status = ObjectStatus::kIncomplete;
        unread.incomplete = kReaderDecodingsLimit;
        parts.push_back(ReadingPart(part.content_type, name, decoding.content.size(), {std::move(unread)}));
        return;
      }
      std::vector<ScannedObject> objects =
          ScanContent(engine, decoding.content, name, part.content_type.rfind("text/", 0) == 0);
      if (!AllClean(objects)) {
        parts.push_back(ReadingPart(part.content_type, name, decoding.content.size(), std::move(objects)));
      }
    }
  }
}

// Every reading but the engine's and those of lone CRs and header blocks ended early, of a
// message GMime structured.
void ReadStructured(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                    const std::string& where, std::vector<PartOutcome>& parts) {
  if (!parsed.header_blocks.empty()) {
    std::vector<ScannedObject> objects =
        engine.ScanBytes(parsed.header_blocks, Named(where, kHeaderBlocksReading));
    if (!AllClean(objects)) {
      parts.push_back(ReadingPart("text/plain", Named(where, kHeaderBlocksReading),
                                  parsed.header_blocks.size(), std::move(objects)));
    }
  }
  for (const OutsideText& outside : parsed.outside) {
    const std::string name = where.empty() ? outside.where : where + ": " + outside.where;
    std::vector<ScannedObject> objects = ScanContent(engine, outside.text, name, true);
    if (!AllClean(objects)) {
      parts.push_back(ReadingPart("text/plain", name, outside.text.size(), std::move(objects)));
    }
  }
  if (!parsed.later_fields.empty()) {
    ReadVariant(WithoutLaterFields(raw, parsed.later_fields), raw.size(), where, kFirstFieldsReading,
                engine, parts);
  }
  if (!parsed.unread_boundaries.empty()) {
    // Each such field renamed, a multipart/mixed one with its boundary put before it.
    std::vector<Insertion> insertions;
    for (const UnreadBoundary& unread : parsed.unread_boundaries) {
      insertions.push_back(Insertion{unread.field,
                                     "Content-Type: multipart/mixed; boundary=\"" +
                                         QuotedText(unread.boundary) + "\"\n",
                                     true});
    }
    std::sort(insertions.begin(), insertions.end(),
              [](const Insertion& a, const Insertion& b) { return a.at < b.at; });
    ReadVariant(WithInsertions(raw, insertions), raw.size(), where, kBoundaryReading, engine, parts);
  }
  for (const EncodedMessage& encoded : parsed.encoded) {
    ReadMessage(encoded.message, *encoded.parsed,
                engine, where.empty() ? encoded.where : where + ": " + encoded.where, parts);
  }
}

// The readings a message calls for that do not depend on its structure: a header block ended at
// its first line that is no field, lone CRs as line breaks, and the engine's whole reading of a
// message that is not plain (`whole`: for a structured message or an encoded one; an unstructured
// message's own part is that reading).
void ReadEveryOtherWay(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                       const std::string& where, bool whole, std::vector<PartOutcome>& parts) {
  if (!parsed.odd_lines.empty()) {
    // Each header block ended by an empty line right before its first line that is no field.
    std::vector<Insertion> insertions;
    for (const std::size_t odd : parsed.odd_lines) insertions.push_back(Insertion{odd, "\n", false});
    ReadVariant(WithInsertions(raw, insertions), raw.size(), where, kOddLineReading, engine, parts);
  }
  // Readers that split lines at a CR alone (Python's email package) read another message.
  if (HasLoneCr(raw)) {
    std::string variant(raw);
    for (std::size_t i = 0; i < variant.size(); ++i) {
      if (variant[i] == '\r' && (i + 1 == variant.size() || variant[i + 1] != '\n')) variant[i] = '\n';
    }
    ReadVariant(variant, raw.size(), where, kLoneCrReading, engine, parts);
  }
  if (!whole || parsed.doubts.empty()) return;
  bool read_as_mail = false;
  const std::string name = Named(where, kWholeMessageReading);
  std::vector<ScannedObject> objects = ReadByEngine(raw, name, engine, read_as_mail);
  if (!read_as_mail) MarkNotRead(objects.front());
  parts.push_back(ReadingPart("message/rfc822", name, raw.size(), std::move(objects)));
}

void ReadMessage(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                 const std::string& where, std::vector<PartOutcome>& parts) {
  if (parsed.structured) ReadStructured(raw, parsed, engine, where, parts);
  ReadEveryOtherWay(raw, parsed, engine, where, parsed.structured || !where.empty(), parts);
}

}  // namespace

void ReadOtherwise(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                   std::vector<PartOutcome>& parts) {
  if (!parsed.structured) ReadUnstructured(raw, parsed, engine, parts);
  ReadMessage(raw, parsed, engine, std::string(), parts);
  if (parsed.structured) ReadReaderDecodings(parsed, engine, parts);
}

}  // namespace qvmail
