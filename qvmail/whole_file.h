// Reading a file or a stream whole, for the qvmail commands (messages, configuration files).
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

namespace qvmail_cmd {

// Appends what is left in `file` (borrowed; not closed) to `bytes`, but no more than `at_most`
// bytes in all: the rest stays unread. Returns false when reading failed; `bytes` then holds
// what was read before the failure.
bool ReadAll(std::FILE* file, std::string& bytes,
             uint64_t at_most = std::numeric_limits<uint64_t>::max());

// Copies what is left in `input` to `output` (both borrowed) through a buffer of a fixed size.
// Returns false when reading or writing failed.
bool CopyRest(std::FILE* input, std::FILE* output);

// Appends the contents of the file at the UTF-8 `path` to `bytes`. Returns nullopt when the whole
// file was read, else the reason in a few words ("cannot read: No such file or directory", "cannot
// read the whole file"), without the path, for the caller to name it. Never throws but
// std::bad_alloc.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& bytes);

// Reads the open file `file` (borrowed; not closed), `size` bytes long when it was looked at, to
// its end into `bytes` (replaced), straight into the string's storage. The first read asks for
// one byte more than `size`: when it gives exactly `size`, that short read is the end of the
// file and no further read is made; a file that has grown or shrunk since is read on to its end.
// Returns nullopt when it was read, else why not in a few words ("cannot read: REASON", "the
// message has more than L bytes, the limit" once more than `limit` bytes were read).
std::optional<std::string> ReadOpenFile(int file, uint64_t size, uint64_t limit,
                                        std::string& bytes);

}  // namespace qvmail_cmd
