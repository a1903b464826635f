#include "runtime/files.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv {

std::FILE* OpenFile(const std::string& path, const char* mode) noexcept {
  try {
    const std::wstring wide_path = FilePath(path).wstring();
    const std::wstring wide_mode(mode, mode + std::strlen(mode));
    return _wfopen(wide_path.c_str(), wide_mode.c_str());
  } catch (const std::exception&) {
    // Not UTF-8, or out of memory: no such file can be named.
    errno = EINVAL;
    return nullptr;
  }
}

}  // namespace qv
