#include "qvmail/message_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <system_error>

#include "qvmail/whole_file.h"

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

// The permission bits a folder made for the source folder `name` in the folder open at `at`
// ("." for that folder itself) gets: 0700, or the source's when they are more open (a source
// that is missing or no folder counts as 0700).
mode_t FolderMode(int at, const char* name) {
  struct stat facts {};
  if (::fstatat(at, name, &facts, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(facts.st_mode)) {
    return 0700;
  }
  return (facts.st_mode & 0777) | 0700;
}

// Who a folder made in the folder open at `at` belongs to: `at`'s owner and group, or nobody
// in particular (the maker) when the owner is not to be given.
struct FolderOwner {
  bool given = false;
  uid_t owner = 0;
  gid_t group = 0;
};

FolderOwner OwnerOf(int at) {
  struct stat facts {};
  if (::fstat(at, &facts) != 0) return {};
  return FolderOwner{true, facts.st_uid, facts.st_gid};
}

// The folder `name` in the folder open at `at`, made with `mode` (and `owner`) when it is
// missing.
Descriptor MakeFolderAt(int at, const std::string& name, mode_t mode, const std::string& shown,
                        FolderOwner owner = {}) {
  if (::mkdirat(at, name.c_str(), 0700) == 0) {
    Descriptor made = OpenFolderAt(at, name, shown);
    // Whoever may not give it away keeps it; the folder works for them all the same.
    if (owner.given) {
      [[maybe_unused]] const int given = ::fchown(made.get(), owner.owner, owner.group);
    }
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

// The maildir of `message` as it was listed. Throws std::runtime_error when it was not.
int ListedMaildir(const MessageFile& message) {
  if (!message.opened) throw std::runtime_error(message.maildir + ": the maildir was not opened");
  return message.opened->descriptor();
}

// The folder that holds a maildir's `message` where it is read: its new/ or cur/ in the maildir
// as it was listed, without following a link.
Descriptor OpenSourceFolder(const MessageFile& message) {
  return OpenFolderAt(ListedMaildir(message), BaseName(message.folder), message.folder);
}

// Where a maildir message's name ends its unique part: at the first ',' or ':' (its fields, then
// its flags), else at its end.
size_t UniqueEnd(std::string_view name) {
  const size_t end = name.find_first_of(",:");
  return end == std::string_view::npos ? name.size() : end;
}

// Its size as maildir readers count it virtually: every line ending CRLF.
uint64_t VirtualSize(std::string_view bytes) {
  uint64_t size = bytes.size();
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') ++size;
  }
  return size;
}

// The fields of the maildir name `name` between its unique part and its flags, with `,S=` and
// `,W=` giving the sizes of `bytes`: `,S=` always when `with_size`, else where it was, `,W=`
// where it was, other fields as they were, in their order.
std::string SizeFields(std::string_view name, std::string_view bytes, bool with_size) {
  const size_t start = UniqueEnd(name);
  size_t end = name.find(':', start);
  if (end == std::string_view::npos) end = name.size();
  std::string fields;
  bool sized = false;
  for (size_t at = start; at < end;) {
    size_t next = name.find(',', at + 1);
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view field = name.substr(at, next - at);  // ",X=..." (or "," alone)
    if (field.substr(0, 3) == ",S=") {
      fields += ",S=" + std::to_string(bytes.size());
      sized = true;
    } else if (field.substr(0, 3) == ",W=") {
      fields += ",W=" + std::to_string(VirtualSize(bytes));
    } else {
      fields += field;
    }
    at = next;
  }
  if (with_size && !sized) fields.insert(0, ",S=" + std::to_string(bytes.size()));
  return fields;
}

// The flags part of the maildir name `name` (":2,FLAGS", from its first ':'), or "".
std::string_view Flags(std::string_view name) {
  const size_t at = name.find(':', UniqueEnd(name));
  return at == std::string_view::npos ? std::string_view() : name.substr(at);
}

// A name no other message of this host has: `<seconds>.M<microseconds>P<pid>Q<n>.<host>`.
std::string UniqueName() {
  static std::atomic<uint64_t> counter{0};
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_nsec / 1000) + "P" +
         std::to_string(::getpid()) + "Q" + std::to_string(++counter) + "." + HostName();
}

bool SameFile(const struct stat& facts, dev_t device, ino_t inode) {
  return facts.st_dev == device && facts.st_ino == inode;
}

// Moves `from` in the folder open at `from_folder` to `to` in the folder open at `to_folder`,
// never over a name that exists. Returns false with errno set when it was not moved.
bool MoveWithoutReplacing(int from_folder, const std::string& from, int to_folder,
                          const std::string& to) {
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // A file system that cannot refuse to replace: a link is never made over a name either.
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) return false;
  ::unlinkat(from_folder, from.c_str(), 0);
  return true;
}

// Whether the test hook asks for named temporary files, as where unnamed ones cannot be made.
bool NamedTemporariesForTest() {
  static const bool named = std::getenv("QVMAIL_TEST_NAMED_TEMPORARIES") != nullptr;
  return named;
}

// How many unnamed new files a run may hold open at once: half its descriptors, less a margin
// for the messages it reads and the folders it opens; beyond that, named temporary files.
size_t UnnamedBudget() {
  static const size_t budget = [] {
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
      return size_t{4096};
    }
    const auto half = static_cast<size_t>(files.rlim_cur / 2);
    return half > 32 ? half - 32 : size_t{0};
  }();
  return budget;
}

// An unnamed file for writing in the folder open at `folder` (O_TMPFILE), 0600 until it is
// given its metadata. Returns the empty descriptor with errno set when it cannot be made.
Descriptor MakeUnnamedFile(int folder) {
  int made = -1;
  do {
    made = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (made < 0 && errno == EINTR);
  return Descriptor(made);
}

// Whether `error`, from MakeUnnamedFile, means that a named temporary file is to be made
// instead: the file system or the kernel cannot make unnamed files, or descriptors ran out.
bool CallsForNamedFile(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == EMFILE ||
         error == ENFILE;
}

// Gives the unnamed file open at `file` the name `name` in the folder open at `folder`, never
// over a name that exists (EEXIST). Returns false with errno set when it was not linked.
bool LinkUnnamedFile(int file, int folder, const char* name) {
  // By the descriptor itself where this process may (AT_EMPTY_PATH asks for the capability to
  // read any folder), else through /proc; the first that works is kept.
  enum : int { kUnknown, kEmptyPath, kProc };
  static std::atomic<int> way{kUnknown};
  if (way.load(std::memory_order_relaxed) != kProc) {
    if (::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0) {
      way.store(kEmptyPath, std::memory_order_relaxed);
      return true;
    }
    if (errno != ENOENT || way.load(std::memory_order_relaxed) == kEmptyPath) return false;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(file);
  if (::linkat(AT_FDCWD, path.c_str(), folder, name, AT_SYMLINK_FOLLOW) != 0) return false;
  way.store(kProc, std::memory_order_relaxed);
  return true;
}

}  // namespace

void StopForTest(const char* point) noexcept {
  static const char* const wanted = std::getenv("QVMAIL_TEST_STOP_AT");
  if (wanted != nullptr && std::strcmp(wanted, point) == 0) ::raise(SIGSTOP);
}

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
  return ReadOpenFile(file.get(), size, limit, source.bytes);
}

struct OutputGroup::Staged {
  // Shared by the messages held of one folder, so that a group holds a descriptor per folder.
  std::shared_ptr<const Folder> destination_folder;
  std::shared_ptr<const Folder> temporary_folder;
  // How the new version takes the message's place.
  enum class Way {
    kReplace,   // put at `name`, replacing what is there (--output-dir)
    kExchange,  // swapped with the message read at `name` (a file named alone, in place)
    kRename,    // put at `new_name` beside the message read at `name`, which then goes (a
                // maildir's message in place: a maildir file never changes under its name)
  };
  std::string name;        // in destination_folder
  std::string new_name;    // kRename: in destination_folder
  std::string temporary;   // in temporary_folder; empty while the new version is `unnamed`
  // The new version as an unnamed file in destination_folder (kReplace, kRename), held open
  // until it is given its name; none when it was written to `temporary`.
  Descriptor unnamed;
  std::string written;     // where the new version goes, as the command line reaches it
  Way way = Way::kReplace;
  dev_t device = 0;        // the message read
  ino_t inode = 0;
  Finish finish;
  std::optional<std::string> failure;
  bool temporary_left = true;  // something of ours is still at `temporary`
  bool placed = false;         // kRename: the new version is at `new_name`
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
  {
    std::lock_guard<std::mutex> lock(commit_mutex_);
    stopping_ = true;
  }
  commit_changed_.notify_all();
  if (committer_.joinable()) committer_.join();
}

void OutputGroup::Hand(std::vector<Staged> group) {
  std::unique_lock<std::mutex> lock(commit_mutex_);
  commit_changed_.wait(lock, [this] { return handed_.empty() && !committing_; });
  handed_ = std::move(group);
  if (!committer_.joinable()) {
    try {
      committer_ = std::thread([this] { CommitHanded(); });
    } catch (const std::system_error&) {
      // No thread to be had: committed here, as the flush behind would have.
      std::vector<Staged> here = std::move(handed_);
      handed_.clear();
      lock.unlock();
      Commit(here);
      return;
    }
  }
  lock.unlock();
  commit_changed_.notify_all();
}

void OutputGroup::WaitForCommits() {
  std::unique_lock<std::mutex> lock(commit_mutex_);
  commit_changed_.wait(lock, [this] { return handed_.empty() && !committing_; });
}

void OutputGroup::CommitHanded() noexcept {
  std::unique_lock<std::mutex> lock(commit_mutex_);
  for (;;) {
    commit_changed_.wait(lock, [this] { return stopping_ || !handed_.empty(); });
    if (handed_.empty()) return;
    std::vector<Staged> group = std::move(handed_);
    handed_.clear();
    committing_ = true;
    lock.unlock();
    Commit(group);
    group.clear();
    lock.lock();
    committing_ = false;
    commit_changed_.notify_all();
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
    Descriptor output_maildir;
    int maildir = -1;
    if (output_dir_.empty()) {
      maildir = ListedMaildir(message);
    } else {
      const Descriptor root(::open(output_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root) return;
      output_maildir = OpenFolderAt(root.get(), BaseName(message.maildir), message.maildir);
      maildir = output_maildir.get();
    }
    const std::shared_ptr<const Folder> tmp =
        Share(OpenFolderAt(maildir, "tmp", message.maildir), message.maildir + "/tmp");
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
      const int maildir = ListedMaildir(message);
      const std::string sub = BaseName(message.folder);
      destination = OpenFolderAt(maildir, sub, message.folder);
      shown_destination = message.folder;
      shown_temporary = message.maildir + "/tmp";
      // Made for the maildir's owner, whose own deliveries go through it.
      temporary = MakeFolderAt(maildir, "tmp", FolderMode(maildir, sub.c_str()), shown_temporary,
                               OwnerOf(maildir));
    }
  } else {
    Descriptor root = MakeOutputRoot(output_dir_);
    if (message.maildir.empty()) {
      destination = std::move(root);
      shown_destination = output_dir_;
    } else {
      const int source = ListedMaildir(message);
      const std::string shown = (fs::path(output_dir_) / BaseName(message.maildir)).string();
      const Descriptor maildir =
          MakeFolderAt(root.get(), BaseName(message.maildir), FolderMode(source, "."), shown);
      const std::string sub = BaseName(message.folder);
      shown_destination = shown + "/" + sub;
      destination =
          MakeFolderAt(maildir.get(), sub, FolderMode(source, sub.c_str()), shown_destination);
      struct stat source_tmp {};
      const bool has_tmp = ::fstatat(source, "tmp", &source_tmp, AT_SYMLINK_NOFOLLOW) == 0;
      shown_temporary = shown + "/tmp";
      temporary = MakeFolderAt(maildir.get(), "tmp", FolderMode(source, has_tmp ? "tmp" : "."),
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
  if (!output_dir_.empty()) {
    staged.way = Staged::Way::kReplace;
    // A maildir's copy keeps its name, its size fields telling the new size.
    if (!message.maildir.empty()) {
      staged.name = message.name.substr(0, UniqueEnd(message.name)) +
                    SizeFields(message.name, bytes, false) + std::string(Flags(message.name));
    }
  } else if (message.maildir.empty()) {
    staged.way = Staged::Way::kExchange;
  } else {
    staged.way = Staged::Way::kRename;
    staged.new_name =
        UniqueName() + SizeFields(message.name, bytes, true) + std::string(Flags(message.name));
  }
  const fs::path destination(message.output_path.empty() ? message.path : message.output_path);
  staged.written =
      (destination.parent_path() /
       (staged.way == Staged::Way::kRename ? staged.new_name : staged.name)).string();
  staged.device = source.device;
  staged.inode = source.inode;
  staged.finish = std::move(finish);
  const bool hidden = message.maildir.empty();
  Folders folders = FoldersFor(message);
  staged.destination_folder = std::move(folders.destination);
  staged.temporary_folder = std::move(folders.temporary);
  const int temporary_folder = staged.temporary_folder->descriptor.get();

  // A new file is made unnamed in the folder it goes to, and named there once flushed: one
  // change of that folder. A file named alone is swapped with a named one.
  bool unnamed = false;
  if (staged.way != Staged::Way::kExchange && !NamedTemporariesForTest()) {
    unnamed = unnamed_held_.fetch_add(1) < UnnamedBudget();
    if (!unnamed) unnamed_held_.fetch_sub(1);
  }
  if (unnamed) {
    staged.unnamed = MakeUnnamedFile(staged.destination_folder->descriptor.get());
    const int error = errno;
    if (!staged.unnamed) {
      unnamed_held_.fetch_sub(1);
      if (!CallsForNamedFile(error)) {
        throw std::runtime_error("cannot make a new file: " + Reason(error));
      }
    }
  }
  if (staged.unnamed) {
    staged.temporary_left = false;
    hostkit::GiveMetadata(staged.unnamed.get(), source.metadata);
    if (!hostkit::WriteAll(staged.unnamed.get(), bytes)) {
      const int error = errno;
      staged.unnamed = Descriptor();
      unnamed_held_.fetch_sub(1);
      throw std::runtime_error("cannot write: " + Reason(error));
    }
  } else {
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
  if (!group.empty()) Hand(std::move(group));
}

void OutputGroup::Flush() {
  std::vector<Staged> group;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    group.swap(held_);
    held_bytes_ = 0;
    EndGroupLocked();
  }
  if (!group.empty()) Hand(std::move(group));
  WaitForCommits();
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
  // Unnamed files not put in place vanish with their descriptors.
  for (Staged& staged : group) {
    if (staged.unnamed) {
      staged.unnamed = Descriptor();
      unnamed_held_.fetch_sub(1);
    }
  }
  for (Staged& staged : group) {
    try {
      staged.finish(staged.failure, staged.failure ? std::string() : staged.written);
    } catch (...) {
    }
  }
}

void OutputGroup::Replace(Staged& staged) {
  const int from = staged.temporary_folder->descriptor.get();
  const int to = staged.destination_folder->descriptor.get();
  if (staged.unnamed) {
    if (LinkUnnamedFile(staged.unnamed.get(), to, staged.name.c_str())) return;
    if (errno != EEXIST) {
      staged.failure = "cannot put in place: " + Reason(errno);
      return;
    }
    // A name that exists is replaced in one step, from a name of ours in tmp/.
    staged.temporary = TemporaryName(from == to);
    if (!LinkUnnamedFile(staged.unnamed.get(), from, staged.temporary.c_str())) {
      staged.failure = "cannot replace: " + Reason(errno);
      staged.temporary.clear();
      return;
    }
    staged.temporary_left = true;
  }
  if (::renameat(from, staged.temporary.c_str(), to, staged.name.c_str()) == 0) {
    staged.temporary_left = false;
  } else {
    staged.failure = "cannot replace: " + Reason(errno);
  }
}

void OutputGroup::Exchange(Staged& staged) {
  const int from = staged.temporary_folder->descriptor.get();
  const int to = staged.destination_folder->descriptor.get();
  const char* temporary = staged.temporary.c_str();
  const char* name = staged.name.c_str();
  if (::renameat2(from, temporary, to, name, RENAME_EXCHANGE) == 0) {
    struct stat swapped {};
    if (::fstatat(from, temporary, &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(swapped, staged.device, staged.inode)) {
      ::renameat2(from, temporary, to, name, RENAME_EXCHANGE);
      staged.failure = std::string("replaced by another file while it was scanned");
    }
    return;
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

void OutputGroup::PutBeside(Staged& staged) {
  const int from = staged.temporary_folder->descriptor.get();
  const int to = staged.destination_folder->descriptor.get();
  struct stat present {};
  if (::fstatat(to, staged.name.c_str(), &present, AT_SYMLINK_NOFOLLOW) != 0) {
    staged.failure = std::string("moved or removed while it was scanned");
    return;
  }
  if (!SameFile(present, staged.device, staged.inode)) {
    staged.failure = std::string("replaced by another file while it was scanned");
    return;
  }
  if (staged.unnamed ? LinkUnnamedFile(staged.unnamed.get(), to, staged.new_name.c_str())
                     : MoveWithoutReplacing(from, staged.temporary, to, staged.new_name)) {
    staged.temporary_left = false;
    staged.placed = true;
    return;
  }
  staged.failure = "cannot put in place: " + Reason(errno);
}

void OutputGroup::RemoveReplaced(Staged& staged) {
  const int tmp = staged.temporary_folder->descriptor.get();
  const int to = staged.destination_folder->descriptor.get();
  const auto withdraw = [&](const char* why) {
    // The message stays as it now is; our version goes.
    ::unlinkat(to, staged.new_name.c_str(), 0);
    staged.placed = false;
    staged.failure = std::string(why);
  };
  // Moved aside first, so that only the file read is ever removed: a file that took its name
  // meanwhile is put back. Aside means in tmp/ under a name of ours, removed with the
  // leftovers should this process die on the way.
  const std::string aside = TemporaryName(false);
  if (::renameat(to, staged.name.c_str(), tmp, aside.c_str()) != 0) {
    if (errno != EXDEV) return withdraw("moved or removed while it was scanned");
    // tmp/ is on another file system: removed where it is, once it is seen to be the file read.
    struct stat present {};
    if (::fstatat(to, staged.name.c_str(), &present, AT_SYMLINK_NOFOLLOW) != 0) {
      return withdraw("moved or removed while it was scanned");
    }
    if (!SameFile(present, staged.device, staged.inode)) {
      return withdraw("replaced by another file while it was scanned");
    }
    ::unlinkat(to, staged.name.c_str(), 0);
    return;
  }
  struct stat moved {};
  if (::fstatat(tmp, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(moved, staged.device, staged.inode)) {
    ::unlinkat(tmp, aside.c_str(), 0);
    return;
  }
  // Another file had taken the name: back it goes, under a name of its own if that is taken
  // again, never left where leftovers are removed.
  if (!MoveWithoutReplacing(tmp, aside, to, staged.name)) {
    MoveWithoutReplacing(tmp, aside, to, UniqueName() + std::string(Flags(staged.name)));
  }
  withdraw("replaced by another file while it was scanned");
}

void OutputGroup::PutInPlace(std::vector<Staged>& group) {
  // Every temporary file to the disk: one flush for each file system.
  std::map<dev_t, int> systems;
  const auto holder = [](const Staged& staged) -> const Folder& {
    return staged.unnamed ? *staged.destination_folder : *staged.temporary_folder;
  };
  for (const Staged& staged : group) {
    systems.emplace(holder(staged).device, holder(staged).descriptor.get());
  }
  StopForTest("flushing");
  std::map<dev_t, std::string> unflushed;
  for (const auto& [device, folder] : systems) {
    if (::syncfs(folder) != 0) unflushed[device] = "cannot flush to the disk: " + Reason(errno);
  }
  for (Staged& staged : group) {
    const auto failed = unflushed.find(holder(staged).device);
    if (!staged.failure && failed != unflushed.end()) staged.failure = failed->second;
  }
  StopForTest("flushed");

  // Each in place: swapped with the message or put beside it, which must still be the file that
  // was read.
  for (Staged& staged : group) {
    if (staged.failure) continue;
    switch (staged.way) {
      case Staged::Way::kReplace:
        Replace(staged);
        break;
      case Staged::Way::kExchange:
        Exchange(staged);
        break;
      case Staged::Way::kRename:
        PutBeside(staged);
        break;
    }
  }
  // The new names to the disk before any old one goes, each folder once.
  std::map<std::pair<dev_t, ino_t>, std::optional<std::string>> placed;
  for (Staged& staged : group) {
    if (!staged.placed) continue;
    const Folder& folder = *staged.destination_folder;
    const auto [at, fresh] = placed.try_emplace({folder.device, folder.inode});
    if (fresh && ::fsync(folder.descriptor.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
      at->second = "cannot flush its folder to the disk: " + Reason(errno);
    }
    if (at->second) {
      // Not durable: the new version goes, the message stays as it was.
      ::unlinkat(folder.descriptor.get(), staged.new_name.c_str(), 0);
      staged.placed = false;
      staged.failure = at->second;
    }
  }
  StopForTest("replaced");

  for (Staged& staged : group) {
    if (staged.placed) RemoveReplaced(staged);
  }
  // What was swapped out, and the new versions that could not be put in place, go.
  for (Staged& staged : group) {
    if (staged.temporary_left) {
      ::unlinkat(staged.temporary_folder->descriptor.get(), staged.temporary.c_str(), 0);
    }
  }
  // Every folder changed to the disk, each once.
  std::map<std::pair<dev_t, ino_t>, std::optional<std::string>> folders;
  // (A message that failed on the way may have changed them too: a version withdrawn.)
  for (Staged& staged : group) {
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
