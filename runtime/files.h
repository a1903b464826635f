// Files named by UTF-8 paths, on every platform (on Windows the system's narrow functions would
// read the name in the ANSI code page instead).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace qv {

// Opens the file at the UTF-8 `path` as std::fopen does with `mode` (ASCII, e.g. "rb"). Returns
// null and sets errno on failure.
std::FILE* OpenFile(const std::string& path, const char* mode) noexcept;

// The UTF-8 `path` as a filesystem path, for the std::filesystem operations.
inline std::filesystem::path FilePath(const std::string& path) {
  return std::filesystem::u8path(path);
}

}  // namespace qv
