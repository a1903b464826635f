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

// The message with the later duplicate fields renamed (their first letter made 'X', so that every
// offset stays), read and scanned as GMime reads it.
std::vector<ScannedObject> FirstFieldsObjects(std::string_view raw, const ParsedMessage& parsed,
                                              const ScanEngine& engine) {
  std::string variant(raw);
  for (const std::size_t field : parsed.later_fields) {
    if (field < variant.size()) variant[field] = 'X';
  }
  const ParsedMessage reread = AnalyseMessage(variant);
  std::vector<ScannedObject> objects;
  for (const MailPart& part : reread.parts) {
    const std::string name = part.file_name.empty() ? part.content_type : part.file_name;
    for (ScannedObject& object :
         ScanContent(engine, part.content, name, part.content_type.rfind("text/", 0) == 0)) {
      objects.push_back(std::move(object));
    }
  }
  return objects;
}

}  // namespace

void ReadOtherwise(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                   std::vector<PartOutcome>& parts) {
  bool read_as_mail = false;
  if (!parsed.structured) {
    // Blanks alone hold nothing for any reader.
    if (parsed.doubts.empty() || parts.size() != 1 ||
        parts.front().objects.front().status != ObjectStatus::kClean ||
        raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return;
    }
    PartOutcome& whole = parts.front();
    whole.objects = engine.ScanMessage(raw, whole.objects.front().name, read_as_mail);
    if (!read_as_mail) MarkNotRead(whole.objects.front());
    return;
  }
  for (const OutsideText& outside : parsed.outside) {
    std::vector<ScannedObject> objects = ScanContent(engine, outside.text, outside.where, true);
    if (!AllClean(objects)) {
      parts.push_back(ReadingPart("text/plain", outside.where, outside.text.size(), std::move(objects)));
    }
  }
  if (!parsed.later_fields.empty()) {
    std::vector<ScannedObject> objects = FirstFieldsObjects(raw, parsed, engine);
    if (!AllClean(objects)) {
      parts.push_back(ReadingPart("message/rfc822", kFirstFieldsReading, raw.size(), std::move(objects)));
    }
  }
  if (parsed.doubts.empty()) return;
  std::vector<ScannedObject> objects = engine.ScanMessage(raw, kWholeMessageReading, read_as_mail);
  if (!read_as_mail) MarkNotRead(objects.front());
  parts.push_back(ReadingPart("message/rfc822", kWholeMessageReading, raw.size(), std::move(objects)));
}

}  // namespace qvmail
