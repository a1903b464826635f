// Reading a file or a stream whole, for the qvmail commands (messages, configuration files).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace qvmail_cmd {

// Appends everything left in `file` (borrowed; not closed) to `bytes`. Returns false when reading
// failed; `bytes` then holds what was read before the failure.
bool ReadAll(std::FILE* file, std::string& bytes);

// Appends the contents of the file at the UTF-8 `path` to `bytes`. Returns nullopt when the whole
// file was read, else the reason in a few words ("cannot read: No such file or directory", "cannot
// read the whole file"), without the path, for the caller to name it. Never throws but
// std::bad_alloc.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& bytes);

}  // namespace qvmail_cmd
