/*
 * Creates a file under a fresh name, fills it and moves it over another. The functions fit
 * together in this order: create, write, set metadata, sync and close, rename, sync the folder. An
 * open descriptor ties the steps up to the close together; after it only paths are used. The
 * metadata steps report no failure to the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "hostkit/new_file.h"

namespace hostkit {

// O_EXCL fails with EEXIST when the path exists, even as a symbolic link, so no existing file is
// opened. The umask still narrows the mode: 0666 under umask 022 gives 0644.
int CreateNewFile(const std::filesystem::path& path, bool private_to_owner) noexcept {
  const mode_t mode = private_to_owner ? 0600 : 0666;
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

bool WriteAll(int descriptor, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // last 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool SyncAndClose(int descriptor) noexcept {
  bool synced = ::fsync(descriptor) == 0;
  // Kept because close may overwrite errno, and the sync failure is the one to report.
  const int sync_error = errno;
  // After close fails with EINTR the descriptor is gone all the same (Linux); never retried.
  const bool closed = ::close(descriptor) == 0;
  if (!synced) errno = sync_error;
  return synced && closed;
}

void CloseNewFile(int descriptor) noexcept { ::close(descriptor); }

void GiveMetadata(int descriptor, const FileMetadata& metadata) noexcept {
  // A new version is other content: no set-user or set-group bit carries over to it.
  const auto mode = static_cast<mode_t>(metadata.mode & 01777);
  // Ownership comes before the mode, so the final group bits are not granted to the group the file
  // was created with.
  if (::fchown(descriptor, metadata.owner, metadata.group) != 0) {
    // Not permitted: the group alone may still be one of the caller's.
    [[maybe_unused]] const int group_given =
        ::fchown(descriptor, static_cast<uid_t>(-1), metadata.group);
  }
  ::fchmod(descriptor, mode);
}

void AdoptMetadata(int descriptor, const std::filesystem::path& existing) noexcept {
  struct stat facts {};
  if (::stat(existing.c_str(), &facts) != 0) return;
  GiveMetadata(descriptor, FileMetadata{facts.st_mode, facts.st_uid, facts.st_gid});
}

bool ReplaceNewFile(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::string& error) noexcept {
  // rename swaps the name in one step, but only within one file system.
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  try {
    error = std::generic_category().message(errno);
  } catch (...) {
    error.clear();
  }
  return false;
}

bool SyncFolderOf(const std::filesystem::path& path) noexcept {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  // EINVAL and ENOTSUP mean the file system cannot sync a folder, which is not counted as a
  // failure.
  const bool synced = ::fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP;
  const int error = errno;
  ::close(descriptor);
  errno = error;
  return synced;
}

}  // namespace hostkit
