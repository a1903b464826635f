/*
 * Scans a piece of mail content and then the files encoded inside it. ScanPart chooses the name
 * and whether the part is text, then hands over to ScanContent, which gathers everything into one
 * list. Embedded files go straight to the engine, so this code does not unpack an encoded file
 * inside another.
 */
#include "mail/content_scan.h"

#include <utility>

#include "mail/embedded_files.h"

namespace qvmail {

std::vector<ScannedObject> ScanContent(const ScanEngine& engine, std::string_view content,
                                       const std::string& name, bool text) {
  std::vector<ScannedObject> objects = engine.Scan(content, name);
  if (!text || !HoldsEncodedFile(content)) return objects;
  std::size_t ordinal = 0;
  for (EmbeddedFile& file : EmbeddedFiles(content)) {
    // Named files count too: an unnamed second file becomes "[encoded file 2]".
    ++ordinal;
    const std::string own =
        file.name.empty() ? "[encoded file " + std::to_string(ordinal) + "]" : file.name;
    for (ScannedObject& object : engine.Scan(file.content, name + "/" + own)) {
      objects.push_back(std::move(object));
    }
  }
  return objects;
}

std::vector<ScannedObject> ScanPart(const ScanEngine& engine, const MailPart& part,
                                    const std::string& where) {
  const std::string& own = part.file_name.empty() ? part.content_type : part.file_name;
  return ScanContent(engine, part.content, where.empty() ? own : where + "/" + own,
                     part.content_type.rfind("text/", 0) == 0);
}

}  // namespace qvmail
