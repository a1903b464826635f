#include "qvmail/message_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

namespace qvmail_cmd {

class OutputGroup::Descriptor final {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { Reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

struct OutputGroup::Folder {
  Descriptor descriptor;
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

using Descriptor = OutputGroup::Descriptor;
using Folder = OutputGroup::Folder;

namespace fs = std::filesystem;

// Leftovers of another host's run, or of a process whose id is in use again, go after this long,
// as maildir readers remove what is left in tmp/.
constexpr std::time_t kLeftoverAge = 36 * 60 * 60;

std::string Reason(int error) { return std::strerror(error); }

std::string BaseName(const std::string& path) {
  fs::path name(path);
  while (!name.empty() && name.filename().empty()) name = name.parent_path();
  return name.filename().string();
}

// This host's name as it may stand in a file name: no '/', ':' or control character.
const std::string& HostName() {
  static const std::string name = [] {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
      return std::string("localhost");
    }
    std::string text = buffer;
    for (char& c : text) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!plain) c = '_';
    }
    return text;
  }();
  return name;
}

// A name no other temporary file has: `<seconds>.P<pid>Q<n>.qvmail.<host>`, after a dot when
// it is made beside the destination rather than in a maildir's tmp/.
std::string TemporaryName(bool hidden) {
  static std::atomic<uint64_t> counter{0};
  return std::string(hidden ? "." : "") + std::to_string(std::time(nullptr)) + ".P" +
         std::to_string(::getpid()) + "Q" + std::to_string(++counter) + ".qvmail." + HostName();
}

// Whether `name` is one that TemporaryName made; `owner` is then its process on this host, or
// 0 when it was made on another host.
bool IsTemporaryName(const std::string& name, pid_t& owner) {
  size_t at = name.size() > 0 && name[0] == '.' ? 1 : 0;
  const auto digits = [&]() {
    const size_t start = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    return at > start && at - start < 19 ? std::strtoll(name.c_str() + start, nullptr, 10) : -1;
  };
  const auto literal = [&](const char* text) {
    const size_t length = std::strlen(text);
    if (name.compare(at, length, text) != 0) return false;
    at += length;
    return true;
  };
  if (digits() < 0 || !literal(".P")) return false;
  const long long pid = digits();
  if (pid <= 0 || !literal("Q") || digits() < 0 || !literal(".qvmail.")) return false;
  owner = name.compare(at, std::string::npos, HostName()) == 0 ? static_cast<pid_t>(pid) : 0;
  return at < name.size();
}

// Removes from the folder open at `folder` the temporary files of qvmail runs that are gone.
void RemoveLeftovers(int folder) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> gone;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    pid_t owner = 0;
    if (!IsTemporaryName(name, owner) || owner == ::getpid()) continue;
    struct stat facts {};
    if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(facts.st_mode)) {
      continue;
    }
    const bool dead = owner != 0 && ::kill(owner, 0) != 0 && errno == ESRCH;
    if (dead || now - facts.st_mtime > kLeftoverAge) gone.push_back(name);
  }
  ::closedir(entries);
  for (const std::string& name : gone) ::unlinkat(folder, name.c_str(), 0);
}

// Stops the process when the test hook names `point` (see the header).
void StopAt(const char* point) {
  static const char* const wanted = std::getenv("QVMAIL_TEST_STOP_AT");
  if (wanted != nullptr && std::strcmp(wanted, point) == 0) ::raise(SIGSTOP);
}

// A folder the command line named (it and the links on its way are the caller's choice).
Descriptor OpenNamedFolder(const std::string& path) {
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw std::runtime_error(path + ": cannot open the folder: " + Reason(errno));
  return folder;
}

// The folder `name` in the folder open at `at`, never through a link.
Descriptor OpenFolderAt(int at, const std::string& name, const std::string& shown) {
  Descriptor folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int error = errno;
    throw std::runtime_error(shown + ": cannot open the folder: " +
                             (error == ELOOP || error == ENOTDIR
                                  ? std::string("a symbolic link or no folder: not followed")
                                  : Reason(error)));
  }
  return folder;
}

// The permission bits a folder made for `source` gets: 0700, or the source's when they are more
// open (a source that is missing counts as 0700).
mode_t FolderMode(const std::string& source) {
  struct stat facts {};
  if (::lstat(source.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) return 0700;
  return (facts.st_mode & 0777) | 0700;
}

// The folder `name` in the folder open at `at`, made with `mode` when it is missing.
Descriptor MakeFolderAt(int at, const std::string& name, mode_t mode, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), 0700) == 0) {
    Descriptor made = OpenFolderAt(at, name, shown);
    ::fchmod(made.get(), mode);
    return made;
  }
  if (errno != EEXIST) {
    throw std::runtime_error(shown + ": cannot make the folder: " + Reason(errno));
  }
  return OpenFolderAt(at, name, shown);
}

// The output folder the command line named, with the folders on its way that are missing made
// 0700.
Descriptor MakeOutputRoot(const std::string& path) {
  Descriptor root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root || errno != ENOENT) return root ? std::move(root) : OpenNamedFolder(path);
  fs::path prefix;
  for (const fs::path& part : fs::path(path)) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error(prefix.string() + ": cannot make the folder: " + Reason(errno));
    }
  }
  return OpenNamedFolder(path);
}

// The folder that holds a maildir's `message` where it is read: the maildir named, then its
// new/ or cur/ without following a link.
Descriptor OpenSourceFolder(const MessageFile& message) {
  const Descriptor maildir = OpenNamedFolder(message.maildir);
  return OpenFolderAt(maildir.get(), BaseName(message.folder), message.folder);
}

bool SameFile(const struct stat& facts, dev_t device, ino_t inode) {
  return facts.st_dev == device && facts.st_ino == inode;
}

}  // namespace

std::optional<std::string> ReadMessageFile(const MessageFile& message, uint64_t limit,
                                           SourceMessage& source) {
  if (!message.refused.empty()) return message.refused;
  // Non-blocking, so that a pipe put in the message's place is no reason to wait.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Descriptor file;
  if (message.maildir.empty()) {
    // Its folder and the links on the way are the command line's: `path` is `folder/name`.
    file = Descriptor(::open(message.path.c_str(), kFlags));
  } else {
    Descriptor folder;
    try {
      folder = OpenSourceFolder(message);
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    file = Descriptor(::openat(folder.get(), message.name.c_str(), kFlags));
  }
  if (!file) {
    return errno == ELOOP ? std::string("a symbolic link: not followed")
                          : "cannot read: " + Reason(errno);
  }
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) return "cannot read: " + Reason(errno);
  if (!S_ISREG(facts.st_mode)) return std::string("not a regular file");
  const auto size = static_cast<uint64_t>(facts.st_size);
  if (size > limit) {
    return "the message has " + std::to_string(size) + " bytes, more than the limit of " +
           std::to_string(limit);
  }
  source.device = facts.st_dev;
  source.inode = facts.st_ino;
  source.metadata = hostkit::FileMetadata{facts.st_mode, facts.st_uid, facts.st_gid};
  source.bytes.clear();
  source.bytes.reserve(static_cast<size_t>(size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "cannot read: " + Reason(errno);
    if (got == 0) break;
    source.bytes.append(buffer, static_cast<size_t>(got));
    if (source.bytes.size() > limit) {
      return "the message has more than " + std::to_string(limit) + " bytes, the limit";
    }
  }
  return std::nullopt;
}

struct OutputGroup::Staged {
  // Shared by the messages held of one folder, so that a group holds a descriptor per folder.
  std::shared_ptr<const Folder> destination_folder;
  std::shared_ptr<const Folder> temporary_folder;
  std::string name;        // in destination_folder
  std::string temporary;   // in temporary_folder
  bool exchange = false;   // in place: swapped with the message read
  dev_t device = 0;        // the message read
  ino_t inode = 0;
  Finish finish;
  std::optional<std::string> failure;
  bool temporary_left = true;  // something of ours is still at `temporary`
};

namespace {

// `limits` as a run uses them: under the test hook no group is cut by the clock, so that where
// the run stops does not depend on how fast it is.
GroupLimits Effective(GroupLimits limits) {
  if (std::getenv("QVMAIL_TEST_STOP_AT") != nullptr) {
    limits.wait = std::chrono::hours(24 * 365);
  }
  return limits;
}

}  // namespace

OutputGroup::OutputGroup(std::string output_dir, GroupLimits limits)
    : output_dir_(std::move(output_dir)), limits_(Effective(limits)) {}

OutputGroup::~OutputGroup() {
  try {
    Flush();
  } catch (...) {
  }
}

void OutputGroup::RemoveLeftoversOnce(const Folder& folder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cleaned_.emplace(folder.device, folder.inode).second) return;
  }
  RemoveLeftovers(folder.descriptor.get());
}

std::shared_ptr<const Folder> OutputGroup::Share(Descriptor folder, const std::string& shown) {
  struct stat facts {};
  if (::fstat(folder.get(), &facts) != 0) {
    throw std::runtime_error(shown + ": cannot look at the folder: " + Reason(errno));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::weak_ptr<const Folder>& known = open_folders_[{facts.st_dev, facts.st_ino}];
  if (std::shared_ptr<const Folder> shared = known.lock()) return shared;
  auto shared = std::make_shared<const Folder>(Folder{std::move(folder), facts.st_dev, facts.st_ino});
  known = shared;
  return shared;
}

void OutputGroup::RemoveLeftoversFor(const MessageFile& message) noexcept {
  if (message.maildir.empty() || !message.refused.empty()) return;
  try {
    Descriptor maildir;
    if (output_dir_.empty()) {
      maildir = OpenNamedFolder(message.maildir);
    } else {
      const Descriptor root(::open(output_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root) return;
      maildir = OpenFolderAt(root.get(), BaseName(message.maildir), message.maildir);
    }
    const std::shared_ptr<const Folder> tmp =
        Share(OpenFolderAt(maildir.get(), "tmp", message.maildir), message.maildir + "/tmp");
    RemoveLeftoversOnce(*tmp);
  } catch (...) {
    // A folder that is missing or cannot be opened holds nothing to remove now.
  }
}

OutputGroup::Folders OutputGroup::OpenFolders(const MessageFile& message) {
  Descriptor destination;
  Descriptor temporary;
  std::string shown_destination;
  std::string shown_temporary;
  if (output_dir_.empty()) {
    if (message.maildir.empty()) {
      destination = OpenNamedFolder(message.folder);
      shown_destination = message.folder;
    } else {
      const Descriptor maildir = OpenNamedFolder(message.maildir);
      destination = OpenFolderAt(maildir.get(), BaseName(message.folder), message.folder);
      shown_destination = message.folder;
      shown_temporary = message.maildir + "/tmp";
      temporary = MakeFolderAt(maildir.get(), "tmp", FolderMode(message.folder), shown_temporary);
    }
  } else {
    Descriptor root = MakeOutputRoot(output_dir_);
    if (message.maildir.empty()) {
      destination = std::move(root);
      shown_destination = output_dir_;
    } else {
      const std::string shown = (fs::path(output_dir_) / BaseName(message.maildir)).string();
      const Descriptor maildir = MakeFolderAt(root.get(), BaseName(message.maildir),
                                              FolderMode(message.maildir), shown);
      const std::string sub = BaseName(message.folder);
      shown_destination = shown + "/" + sub;
      destination = MakeFolderAt(maildir.get(), sub, FolderMode(message.folder), shown_destination);
      const std::string source_tmp = (fs::path(message.maildir) / "tmp").string();
      shown_temporary = shown + "/tmp";
      temporary = MakeFolderAt(
          maildir.get(), "tmp",
          FolderMode(::access(source_tmp.c_str(), F_OK) == 0 ? source_tmp : message.maildir),
          shown_temporary);
    }
  }
  Folders folders;
  folders.destination = Share(std::move(destination), shown_destination);
  // A file named alone is written beside its destination, under a hidden name.
  folders.temporary = temporary ? Share(std::move(temporary), shown_temporary) : folders.destination;
  RemoveLeftoversOnce(*folders.temporary);
  return folders;
}

OutputGroup::Folders OutputGroup::FoldersFor(const MessageFile& message) {
  const bool alone_to_output = !output_dir_.empty() && message.maildir.empty();
  const std::pair<std::string, std::string> key =
      alone_to_output ? std::pair<std::string, std::string>()
                      : std::pair<std::string, std::string>(message.maildir, message.folder);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = group_folders_.find(key);
    if (known != group_folders_.end()) return known->second;
  }
  Folders folders = OpenFolders(message);
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have opened them meanwhile: either is the group's.
  return group_folders_.try_emplace(key, std::move(folders)).first->second;
}

void OutputGroup::EndGroupLocked() { group_folders_.clear(); }

void OutputGroup::Add(const MessageFile& message, const SourceMessage& source,
                      std::string_view bytes, Finish finish) {
  Staged staged;
  staged.name = message.name;
  staged.exchange = output_dir_.empty();
  staged.device = source.device;
  staged.inode = source.inode;
  staged.finish = std::move(finish);
  const bool hidden = message.maildir.empty();
  Folders folders = FoldersFor(message);
  staged.destination_folder = std::move(folders.destination);
  staged.temporary_folder = std::move(folders.temporary);
  const int temporary_folder = staged.temporary_folder->descriptor.get();

  Descriptor file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    staged.temporary = TemporaryName(hidden);
    file = Descriptor(::openat(temporary_folder, staged.temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) {
      throw std::runtime_error("cannot make a temporary file: " + Reason(errno));
    }
  }
  if (!file) throw std::runtime_error("cannot make a temporary file");
  hostkit::GiveMetadata(file.get(), source.metadata);
  const bool written = hostkit::WriteAll(file.get(), bytes);
  const int error = errno;
  const int descriptor = file.Release();
  const bool closed = ::close(descriptor) == 0;
  if (!written || !closed) {
    const int reason = written ? errno : error;
    ::unlinkat(temporary_folder, staged.temporary.c_str(), 0);
    throw std::runtime_error("cannot write: " + Reason(reason));
  }

  std::vector<Staged> group;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (held_.empty()) held_since_ = now;
    held_.push_back(std::move(staged));
    held_bytes_ += bytes.size();
    if (held_.size() >= limits_.files || held_bytes_ >= limits_.bytes ||
        now - held_since_ >= limits_.wait) {
      group.swap(held_);
      held_bytes_ = 0;
      EndGroupLocked();
    }
  }
  if (!group.empty()) Commit(group);
}

void OutputGroup::Flush() {
  std::vector<Staged> group;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    group.swap(held_);
    held_bytes_ = 0;
    EndGroupLocked();
  }
  if (!group.empty()) Commit(group);
}

void OutputGroup::Commit(std::vector<Staged>& group) noexcept {
  try {
    PutInPlace(group);
  } catch (...) {
    // Out of memory on the way: nothing is counted done that may not be (what was left in tmp/
    // goes with the next run).
    for (Staged& staged : group) {
      if (!staged.failure) staged.failure = std::string("out of memory while it was put in place");
    }
  }
  for (Staged& staged : group) {
    try {
      staged.finish(staged.failure);
    } catch (...) {
    }
  }
}

void OutputGroup::PutInPlace(std::vector<Staged>& group) {
  // Every temporary file to the disk: one flush for each file system.
  std::map<dev_t, int> systems;
  for (const Staged& staged : group) {
    systems.emplace(staged.temporary_folder->device, staged.temporary_folder->descriptor.get());
  }
  std::map<dev_t, std::string> unflushed;
  for (const auto& [device, folder] : systems) {
    if (::syncfs(folder) != 0) unflushed[device] = "cannot flush to the disk: " + Reason(errno);
  }
  for (Staged& staged : group) {
    const auto failed = unflushed.find(staged.temporary_folder->device);
    if (!staged.failure && failed != unflushed.end()) staged.failure = failed->second;
  }
  StopAt("flushed");

  // Each in place: swapped with the message, which must still be the file that was read.
  for (Staged& staged : group) {
    if (staged.failure) continue;
    const int from = staged.temporary_folder->descriptor.get();
    const int to = staged.destination_folder->descriptor.get();
    const char* temporary = staged.temporary.c_str();
    const char* name = staged.name.c_str();
    if (!staged.exchange) {
      if (::renameat(from, temporary, to, name) == 0) {
        staged.temporary_left = false;
      } else {
        staged.failure = "cannot replace: " + Reason(errno);
      }
      continue;
    }
    if (::renameat2(from, temporary, to, name, RENAME_EXCHANGE) == 0) {
      struct stat swapped {};
      if (::fstatat(from, temporary, &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameFile(swapped, staged.device, staged.inode)) {
        ::renameat2(from, temporary, to, name, RENAME_EXCHANGE);
        staged.failure = std::string("replaced by another file while it was scanned");
      }
      continue;
    }
    const int error = errno;
    if (error == ENOENT) {
      staged.failure = std::string("moved or removed while it was scanned");
    } else if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
      // A file system that cannot swap: replaced when the name still holds what was read.
      struct stat present {};
      if (::fstatat(to, name, &present, AT_SYMLINK_NOFOLLOW) != 0) {
        staged.failure = std::string("moved or removed while it was scanned");
      } else if (!SameFile(present, staged.device, staged.inode)) {
        staged.failure = std::string("replaced by another file while it was scanned");
      } else if (::renameat(from, temporary, to, name) != 0) {
        staged.failure = "cannot replace: " + Reason(errno);
      } else {
        staged.temporary_left = false;
      }
    } else {
      staged.failure = "cannot replace: " + Reason(error);
    }
  }
  StopAt("replaced");

  // What was swapped out, and the new versions that could not be put in place, go.
  for (Staged& staged : group) {
    if (staged.temporary_left) {
      ::unlinkat(staged.temporary_folder->descriptor.get(), staged.temporary.c_str(), 0);
    }
  }
  // Every folder changed to the disk, each once.
  std::map<std::pair<dev_t, ino_t>, std::optional<std::string>> folders;
  for (Staged& staged : group) {
    if (staged.failure) continue;
    for (const Folder* folder : {staged.destination_folder.get(), staged.temporary_folder.get()}) {
      const auto [at, fresh] = folders.try_emplace({folder->device, folder->inode});
      if (fresh && ::fsync(folder->descriptor.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        at->second = "written, but its folder could not be flushed: " + Reason(errno);
      }
      if (at->second && !staged.failure) staged.failure = at->second;
    }
  }
}

}  // namespace qvmail_cmd
