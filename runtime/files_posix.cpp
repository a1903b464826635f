/*
 * Passes the path's bytes to std::fopen unchanged, with no conversion.
 */
#include "runtime/files.h"

namespace qv {

std::FILE* OpenFile(const std::string& path, const char* mode) noexcept {
  return std::fopen(path.c_str(), mode);
}

}  // namespace qv
