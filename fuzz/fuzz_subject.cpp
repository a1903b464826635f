// The header rewriter alone (mail/message_edit.h: ReplaceSubject, SetHeaderField,
// EncodeFieldBody) and the report's JSON line, on any text: UTF-16 with unpaired surrogates and
// nulls, controls, "\r\nBcc: victim@example.com", bytes that are not UTF-8 (file names and
// detections as an archive may give them).
//
// Checks, beyond the sanitizers:
// - the field GMime reads back decodes to exactly the text, an unpaired surrogate and U+0000
//   read as U+FFFD (as documented);
// - GMime reads exactly the message's own fields and the one written, nothing injected;
// - every byte outside the field (each Subject field, all rewritten alike) is the message's; the field's lines are at most 77 characters
//   (the first one: unless the field name already fills it), broken only by the message's own
//   line ending followed by a space, with no other CR or LF;
// - the report line is one line of JSON without a raw control character, and reads back to the
//   texts given (invalid UTF-8 as U+FFFD).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "fuzz/gmime_reader.h"
#include "mail/mail_message.h"
#include "mail/mail_text.h"
#include "mail/message_edit.h"
#include "mail/pipeline.h"
#include "qvmail/report.h"
#include "runtime/wide.h"

namespace {

constexpr std::size_t kMaxLine = 77;

// Messages of every header-block shape the editor distinguishes.
struct Shape {
  const char* raw;
  const char* line_ending;
};
constexpr Shape kShapes[] = {
    {"From: a@example.com\nSubject: old\nTo: b@example.com\n\nbody\n", "\n"},
    {"From: a@example.com\r\nSubject: old\r\nTo: b@example.com\r\n\r\nbody\r\n", "\r\n"},
    {"From: a@example.com\r\nTo: b@example.com\r\n\r\nbody\r\n", "\r\n"},
    {"From: a@example.com\nSubject: one\nSubject: two\n  folded\n\nbody\n", "\n"},
    {"From sender@example.com Tue Jan 14 09:30:00 2025\nFrom: a@example.com\nSubject: x\n\nb\n", "\n"},
    {"From: a@example.com\r\nSubject: no body\r\n", "\r\n"},
    {"From: a@example.com\nX-Odd-Line\nsubject :spaced\n\n", "\n"},
    {"From: a@example.com", "\r\n"},
};

std::u16string Documented(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += unit;
      out += text[++i];
    } else if (high || low || unit == 0) {
      out += u'\uFFFD';
    } else {
      out += unit;
    }
  }
  return out;
}

// `field` (name, value, no final line ending) is folded as specified.
void CheckLines(std::string_view field, std::string_view line_ending, std::size_t first_line_floor) {
  std::size_t line_begin = 0;
  bool first = true;
  for (std::size_t i = 0; i <= field.size(); ++i) {
    const bool at_end = i == field.size();
    if (!at_end && field[i] != '\r' && field[i] != '\n') continue;
    const std::size_t length = i - line_begin;
    if (length > (first ? std::max(kMaxLine, first_line_floor) : kMaxLine)) {
      qvfuzz::Fail("a line of " + std::to_string(length) + " characters: " + qvfuzz::Printable(field));
    }
    if (at_end) break;
    if (field.substr(i, line_ending.size()) != line_ending || i + line_ending.size() >= field.size() ||
        field[i + line_ending.size()] != ' ') {
      qvfuzz::Fail("a CR or LF that is not a fold: " + qvfuzz::Printable(field));
    }
    i += line_ending.size();
    line_begin = i;
    first = false;
  }
}

// The output of an edit of `shape` that wrote the field `name`: the field's bytes, after checking
// that the rest is the message's.
std::string_view WrittenField(const Shape& shape, std::string_view out, bool replaced) {
  const std::string_view raw = shape.raw;
  const std::string_view ending = shape.line_ending;
  if (replaced) {
    // Every "Subject" line with its continuation lines gets the same new field W: raw is
    // S0 F1 S1 ... Fk Sk and out must be S0 W S1 ... W Sk.
    std::vector<std::pair<std::size_t, std::size_t>> fields;  // [begin, end) before the line ending
    for (std::size_t at = raw.find('\n'); at != std::string_view::npos; at = raw.find('\n', at + 1)) {
      if (raw.substr(at + 1, 7) != "Subject" && raw.substr(at + 1, 7) != "subject") continue;
      std::size_t end = raw.find('\n', at + 1);
      while (raw[end + 1] == ' ') end = raw.find('\n', end + 1);
      if (raw[end - 1] == '\r') --end;
      fields.emplace_back(at + 1, end);
    }
    std::size_t kept = raw.size();
    for (const auto& [begin, end] : fields) kept -= end - begin;
    const std::size_t length = out.size() >= kept ? (out.size() - kept) / fields.size() : 0;
    const std::string_view written = out.substr(fields.front().first, length);
    std::size_t from = 0, at = 0;
    bool same = out.size() == kept + length * fields.size();
    for (const auto& [begin, end] : fields) {
      same = same && out.substr(at, begin - from) == raw.substr(from, begin - from) &&
             out.substr(at + begin - from, length) == written;
      at += begin - from + length;
      from = end;
    }
    if (!same || out.substr(at) != raw.substr(from)) {
      qvfuzz::Fail("bytes outside the Subject fields changed: " + qvfuzz::Printable(out));
    }
    return written;
  }
  std::string_view field;
  const std::size_t empty_line = raw.find(std::string(ending) + std::string(ending));
  if (empty_line != std::string_view::npos) {
    const std::size_t at = empty_line + ending.size();
    const std::size_t length = out.size() - raw.size();
    if (out.substr(0, at) != raw.substr(0, at) || out.substr(at + length) != raw.substr(at) ||
        out.substr(at + length - ending.size(), ending.size()) != ending) {
      qvfuzz::Fail("the field is not inserted before the empty line: " + qvfuzz::Printable(out));
    }
    field = out.substr(at, length - ending.size());
  } else if (!raw.empty() && raw.back() == '\n') {
    if (out.substr(0, raw.size()) != raw || out.substr(out.size() - ending.size()) != ending) {
      qvfuzz::Fail("the field is not appended: " + qvfuzz::Printable(out));
    }
    field = out.substr(raw.size(), out.size() - raw.size() - ending.size());
  } else {
    if (out.substr(0, raw.size()) != raw || out.substr(raw.size(), ending.size()) != ending) {
      qvfuzz::Fail("the field is not appended after a line ending: " + qvfuzz::Printable(out));
    }
    field = out.substr(raw.size() + ending.size());
  }
  return field;
}

// GMime reads the message's own fields and `name: expected` where the edit put it.
void CheckRead(const Shape& shape, std::string_view out, const std::string& name, bool replaced,
               const std::string& expected) {
  const std::string terminated = std::string(out) + shape.line_ending + shape.line_ending;
  const auto before = qvfuzz::GMimeFields(std::string(shape.raw) + shape.line_ending + shape.line_ending);
  const auto after = qvfuzz::GMimeFields(terminated);
  if (!before || !after) qvfuzz::Fail("GMime reads no message");
  if (after->size() != before->size() + (replaced ? 0 : 1)) {
    qvfuzz::Fail("GMime reads " + std::to_string(after->size()) + " fields, not " +
                 std::to_string(before->size() + (replaced ? 0 : 1)) + ": " + qvfuzz::Printable(out));
  }
  const std::optional<std::string> value = qvfuzz::LastField(*after, name);
  if (value != expected) {
    qvfuzz::Fail("GMime decodes \"" + qvfuzz::Printable(value.value_or("(none)")) + "\", not \"" + qvfuzz::Printable(expected) +
                 "\" from " + qvfuzz::Printable(out));
  }
}

void CheckEdit(FuzzedDataProvider& input, bool subject) {
  const Shape& shape = input.PickValueInArray(kShapes);
  const std::u16string text = input.ConsumeBool() ? qvfuzz::ConsumeWide(input, 300)
                                                  : qvmail::LenientUtf16(input.ConsumeRandomLengthString(300));
  std::string out;
  std::string name = "Subject";
  bool replaced = false;
  if (subject) {
    out = qvmail::ReplaceSubject(shape.raw, text);
    replaced = std::string_view(shape.raw).find("ubject") != std::string_view::npos;
  } else {
    name = input.ConsumeBool() ? "X-Qv-Verdict" : "X-A-Much-Longer-Verdict-Field-Name-For-Folding";
    out = qvmail::SetHeaderField(shape.raw, name, text);
  }
  const std::string_view field = WrittenField(shape, out, replaced);
  CheckLines(field, shape.line_ending, 0);
  CheckRead(shape, out, name, replaced, qv::ToUtf8(Documented(text)));
}

void CheckEncode(FuzzedDataProvider& input) {
  const std::size_t name_length = input.ConsumeIntegralInRange<std::size_t>(3, 90);
  const char* folds[] = {"\r\n ", "\n "};
  const std::string fold = input.PickValueInArray(folds);
  const std::u16string text = qvfuzz::ConsumeWide(input, 300);
  const std::string body = qvmail::EncodeFieldBody(text, name_length, fold);
  const std::string name(name_length - 2, 'X');
  const std::string field = name + ": " + body;
  const std::string ending = fold.substr(0, fold.size() - 1);
  CheckLines(field, ending, name_length);
  const auto read = qvfuzz::GMimeFields("From: a@example.com" + ending + field + ending + ending);
  if (!read) qvfuzz::Fail("GMime reads no message");
  if (read->size() != 2) qvfuzz::Fail("GMime reads " + std::to_string(read->size()) + " fields from " + qvfuzz::Printable(field));
  const std::string expected = qv::ToUtf8(Documented(text));
  if ((*read)[1].value != expected) {
    qvfuzz::Fail("GMime decodes \"" + qvfuzz::Printable((*read)[1].value) + "\", not \"" + qvfuzz::Printable(expected) + "\"");
  }
}

// The report line of a message whose names and detections are any bytes.
void CheckReport(FuzzedDataProvider& input) {
  qvmail::MessageOutcome outcome;
  outcome.verdict = "infected";
  qvmail::PartOutcome part;
  part.file_name = input.ConsumeRandomLengthString(200);
  qvmail::ScannedObject object;
  object.name = input.ConsumeRandomLengthString(200);
  object.detections.push_back(input.ConsumeRandomLengthString(100));
  part.objects.push_back(object);
  outcome.parts.push_back(part);
  outcome.old_subject = qv::ToUtf8(qvfuzz::ConsumeWide(input, 100));
  const std::string line = qvmail_cmd::FormatReportLine(qvmail_cmd::ReportLine("message.eml", outcome));
  if (line.empty() || line.back() != '\n') qvfuzz::Fail("the report line has no line break at its end");
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20) qvfuzz::Fail("a raw control in the report: " + qvfuzz::Printable(line));
  }
  const nlohmann::json read = nlohmann::json::parse(line);  // throws, and so aborts, when invalid
  // Valid UTF-8 reads back as it was; anything else reads back as valid UTF-8 (the JSON reader
  // checks that) with U+FFFD where it was not.
  const auto same = [](const std::string& given, const std::string& back) {
    if (qvmail::LenientUtf16(given).find(u'\uFFFD') == std::u16string::npos) return given == back;
    return back.find("\xEF\xBF\xBD") != std::string::npos;
  };
  const nlohmann::json& read_object = read["parts"][0]["objects"][0];
  if (!same(part.file_name, read["parts"][0]["file_name"].get<std::string>()) ||
      !same(object.name, read_object["name"].get<std::string>()) ||
      !same(object.detections[0], read_object["detections"][0].get<std::string>()) ||
      read["old_subject"].get<std::string>() != *outcome.old_subject) {
    qvfuzz::Fail("the report does not read back: " + qvfuzz::Printable(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static qvmail::MimeLibrary mime;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: CheckEdit(input, true); break;
    case 1: CheckEdit(input, false); break;
    case 2: CheckEncode(input); break;
    default: CheckReport(input); break;
  }
  return 0;
}
