/*
 * Reads and copies C streams in pieces of at most 64 KiB. Both loops take a short fread as the end
 * of the stream or an error, and ask ferror which it was.
 */
#include "qvmail/whole_file.h"

#include <cerrno>
#include <cstring>

#include "runtime/files.h"

namespace qvmail_cmd {

bool ReadAll(std::FILE* file, std::string& bytes, uint64_t at_most) {
  char buffer[1 << 16];
  uint64_t left = at_most;
  while (left > 0) {
    // With at_most 70000 the reads ask for 65536 and then 4464 bytes.
    const size_t wanted = left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer;
    const size_t got = std::fread(buffer, 1, wanted, file);
    bytes.append(buffer, got);
    left -= got;
    if (got < wanted) return std::ferror(file) == 0;
  }
  return true;
}

bool CopyRest(std::FILE* input, std::FILE* output) {
  char buffer[1 << 16];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, input);
    // Written before the test for the end, so that the last, short piece is copied too.
    if (std::fwrite(buffer, 1, got, output) != got) return false;
    if (got < sizeof buffer) return std::ferror(input) == 0;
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
