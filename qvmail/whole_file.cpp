/*
 * Reads files and streams to their end, either through stdio in pieces of 64 KiB or with read()
 * straight into the string. ReadWholeFile opens a path and leaves the reading to ReadAll, while
 * ReadOpenFile works on a descriptor and enforces a size limit.
 */
#include "qvmail/whole_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/files.h"

namespace qvmail_cmd {

bool ReadAll(std::FILE* file, std::string& bytes, uint64_t at_most) {
  char buffer[1 << 16];
  uint64_t left = at_most;
  while (left > 0) {
    // With at_most 100000 the first pass asks for 65536 bytes and the second for 34464.
    const size_t wanted = left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer;
    const size_t got = std::fread(buffer, 1, wanted, file);
    bytes.append(buffer, got);
    left -= got;
    // A short fread means the end of the file or an error, and only ferror tells them apart.
    if (got < wanted) return std::ferror(file) == 0;
  }
  return true;
}

bool CopyRest(std::FILE* input, std::FILE* output) {
  char buffer[1 << 16];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, input);
    // The bytes got are written before the read error is looked at, so what came before a failure
    // is still copied.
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

std::optional<std::string> ReadOpenFile(int file, uint64_t size, uint64_t limit,
                                        std::string& bytes) {
  // For size 10 the buffer is 11 bytes: a read that gives 10 shows the end without another call.
  bytes.resize(static_cast<std::size_t>(size) + 1);
  std::size_t have = 0;
  for (;;) {
    const std::size_t asked = bytes.size() - have;
    const ssize_t got = ::read(file, bytes.data() + have, asked);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "cannot read: " + std::string(std::strerror(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (have > limit) {
      return "the message has more than " + std::to_string(limit) + " bytes, the limit";
    }
    if (have == size && static_cast<std::size_t>(got) < asked) break;
    if (have == bytes.size()) {
      // Room to find that the file ends, or that it holds one byte more than the limit.
      const uint64_t bound = limit < UINT64_MAX ? limit + 1 : limit;
      // With limit 100 a full buffer of 11 bytes grows to 22, 44, 88 and then 101, so a 101st byte
      // can arrive and trip the check above. `have` is at most the limit here, so there is room
      // for the next read.
      bytes.resize(static_cast<std::size_t>(std::min<uint64_t>(2 * uint64_t{have}, bound)));
    }
  }
  // Cuts off the spare room that no read filled.
  bytes.resize(have);
  return std::nullopt;
}

}  // namespace qvmail_cmd
