// Files created exclusively and written through descriptors, the same on every platform: the
// platform half of the atomic output (new_file_posix.cpp, new_file_windows.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace hostkit {

// Creates the file `path` for writing, in binary mode, only when nothing of that name exists
// (O_CREAT|O_EXCL, or _O_CREAT|_O_EXCL on Windows): an existing file is never opened, let alone
// truncated. With `private_to_owner` its permissions are 0600, else 0666 less the umask (on
// Windows, an ordinary writable file either way). Returns the descriptor, which the caller
// owns and closes with CloseNewFile, or -1 with errno set (EEXIST when the name is taken).
int CreateNewFile(const std::filesystem::path& path, bool private_to_owner) noexcept;

// Writes all of `bytes` to `descriptor` (retrying interrupted and partial writes). Returns
// false with errno set when a write fails.
bool WriteAll(int descriptor, std::string_view bytes) noexcept;

// Flushes the file's data to the disk (fsync, _commit on Windows), then closes it; the
// descriptor is closed even when the flush fails. Returns false with errno set on failure.
bool SyncAndClose(int descriptor) noexcept;

// Closes `descriptor` without flushing, for a file about to be removed.
void CloseNewFile(int descriptor) noexcept;

// A file's permission bits (with the set-user, set-group and sticky bits), owner and group.
struct FileMetadata {
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

// Gives the new file open at `descriptor` `metadata`, as far as the system permits: the owner
// and group when the caller may give them (else the group alone when it may), then the
// permission bits and the sticky bit, never the set-user or set-group bit (a new version is
// other content than what was given them). Does nothing on Windows.
void GiveMetadata(int descriptor, const FileMetadata& metadata) noexcept;

// Gives the new file open at `descriptor` the permission bits, owner and group of the existing
// file `existing` (GiveMetadata); does nothing when `existing` is missing, and nothing on
// Windows, where ReplaceNewFile keeps them.
void AdoptMetadata(int descriptor, const std::filesystem::path& existing) noexcept;

// Puts the closed file `from` in place of `to` in one step, replacing `to` if it exists.
// Returns false with a message in `error` on failure; `to` is then as it was.
bool ReplaceNewFile(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::string& error) noexcept;

// Flushes the folder entry of `path` (fsync of its folder) where the system can. Returns false
// with errno set when the flush fails; a file system that cannot flush folders is no failure.
bool SyncFolderOf(const std::filesystem::path& path) noexcept;

}  // namespace hostkit
