#include "qvmail/whole_file.h"

#include <cerrno>
#include <cstring>

#include "runtime/files.h"

namespace qvmail_cmd {

bool ReadAll(std::FILE* file, std::string& bytes) {
  char buffer[1 << 16];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, got);
    if (got < sizeof buffer) return std::ferror(file) == 0;
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string& bytes) {
  std::FILE* file = qv::OpenFile(path, "rb");
  if (file == nullptr) return "cannot read: " + std::string(std::strerror(errno));
  const bool read = ReadAll(file, bytes);
  std::fclose(file);
  if (!read) return std::string("cannot read the whole file");
  return std::nullopt;
}

}  // namespace qvmail_cmd
