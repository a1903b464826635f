// The Windows half: the C runtime's descriptors (_wopen with _O_EXCL, _write, _commit), and
// ReplaceFileW, which keeps the replaced file's attributes, owner and access control list.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <string>

#include "hostkit/new_file.h"
#include "hostkit/system_message_windows.h"

namespace hostkit {

int CreateNewFile(const std::filesystem::path& path, bool) noexcept {
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

bool WriteAll(int descriptor, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const unsigned int chunk =
        bytes.size() > INT_MAX ? static_cast<unsigned int>(INT_MAX)
                               : static_cast<unsigned int>(bytes.size());
    const int written = _write(descriptor, bytes.data(), chunk);
    if (written < 0) return false;
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool SyncAndClose(int descriptor) noexcept {
  const bool synced = _commit(descriptor) == 0;
  const int sync_error = errno;
  const bool closed = _close(descriptor) == 0;
  if (!synced) errno = sync_error;
  return synced && closed;
}

void CloseNewFile(int descriptor) noexcept { _close(descriptor); }

void GiveMetadata(int, const FileMetadata&) noexcept {}

void AdoptMetadata(int, const std::filesystem::path&) noexcept {}

bool ReplaceNewFile(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::string& error) noexcept {
  try {
    // ReplaceFileW wants full paths with the system's separators.
    const std::filesystem::path source = std::filesystem::absolute(from).make_preferred();
    const std::filesystem::path target = std::filesystem::absolute(to).make_preferred();
    const bool exists = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    const BOOL done =
        exists ? ReplaceFileW(target.c_str(), source.c_str(), nullptr,
                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
               : MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    if (done) return true;
    error = SystemMessage(GetLastError());
  } catch (...) {
    error.clear();
  }
  return false;
}

// The folder entry is the system's to flush: the C runtime has no descriptor for a folder.
bool SyncFolderOf(const std::filesystem::path&) noexcept { return true; }

}  // namespace hostkit
