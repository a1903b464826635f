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
    ++ordinal;
    const std::string own =
        file.name.empty() ? "[encoded file " + std::to_string(ordinal) + "]" : file.name;
    for (ScannedObject& object : engine.Scan(file.content, name + "/" + own)) {
      objects.push_back(std::move(object));
    }
  }
  return objects;
}

}  // namespace qvmail
