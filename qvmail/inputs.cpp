/*
 * Expands the inputs of the command line into a flat list of messages, each with the place it is
 * read from and the place it is written to. ListMessages sorts every input into link, folder or
 * file; for a folder, AddMaildir opens it once and lists new/ and cur/ relative to that
 * descriptor, which the messages then share. Links become entries with `refused` set, while bad
 * paths throw InputError. A last pass over the finished list makes sure that no two messages have
 * the same destination.
 */
#include "qvmail/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "runtime/files.h"

namespace qvmail_cmd {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLinkRefused = "a symbolic link: not followed";

std::string BaseName(const std::string& path) {
  fs::path name = qv::FilePath(path);
  while (!name.empty() && name.filename().empty()) name = name.parent_path();
  return name.filename().u8string();
}

std::string FolderOf(const std::string& path) {
  fs::path name = qv::FilePath(path);
  while (!name.empty() && name.filename().empty()) name = name.parent_path();
  const fs::path folder = name.parent_path();
  // A bare name such as "a.eml" has no parent part, so its folder is the working folder, written
  // ".".
  return folder.empty() ? std::string(".") : folder.u8string();
}

std::string Join(const std::string& folder, const std::string& name) {
  return (qv::FilePath(folder) / qv::FilePath(name)).u8string();
}

// output_path stays empty, which does no harm because the destination check in ListMessages passes
// over refused entries.
MessageFile Refused(const std::string& path, std::string why) {
  MessageFile message;
  message.path = path;
  message.folder = FolderOf(path);
  message.name = BaseName(path);
  message.refused = std::move(why);
  return message;
}

// The folder `name` in the folder open at `at`, without following a link: its descriptor, or -1
// with `link` telling whether a link stood there; a name that is missing or no folder is -1 too.
int OpenSubfolder(int at, const char* name, bool& link) {
  link = false;
  struct stat facts {};
  // AT_SYMLINK_NOFOLLOW describes the entry itself; without it a link to a folder would look like
  // a folder.
  if (::fstatat(at, name, &facts, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(facts.st_mode)) {
    link = true;
    return -1;
  }
  if (!S_ISDIR(facts.st_mode)) return -1;
  // O_NOFOLLOW still matters after the check above: the entry could be replaced by a link between
  // the two calls, and the open then fails instead of following it.
  const int folder = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0 && errno == ELOOP) link = true;
  return folder;
}

// The names in the folder open at `folder` (which it takes), without dot files, that are
// regular files or links (and whether each is a link).
std::vector<std::pair<std::string, bool>> ListFolder(int folder, const std::string& shown) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close, with errno saved first because close may change it.
  DIR* entries = ::fdopendir(folder);
  if (entries == nullptr) {
    const int error = errno;
    ::close(folder);
    throw InputError(shown + ": cannot list: " + std::strerror(error));
  }
  std::vector<std::pair<std::string, bool>> names;
  errno = 0;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type, so the entry is examined itself. One that has
    // vanished since is skipped, and DT_DIR here stands for everything that is neither link nor
    // regular file, all of which is dropped below.
    if (type == DT_UNKNOWN) {
      struct stat facts {};
      if (::fstatat(::dirfd(entries), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(facts.st_mode) ? DT_LNK : S_ISREG(facts.st_mode) ? DT_REG : DT_DIR;
    }
    if (type == DT_LNK || type == DT_REG) names.emplace_back(name, type == DT_LNK);
    errno = 0;
  }
  // A null from readdir can mean the end or an error, and errno tells which; it is copied before
  // closedir can change it.
  const int error = errno;
  ::closedir(entries);
  if (error != 0) throw InputError(shown + ": cannot list: " + std::strerror(error));
  // readdir promises no order, so sorting makes runs repeatable. Names compare as text: "10" comes
  // before "9".
  std::sort(names.begin(), names.end());
  return names;
}

void AddMaildir(const std::string& maildir, const std::string& output_dir,
                std::vector<MessageFile>& messages) {
  const int descriptor =
      ::open(maildir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ELOOP) {
      // A refused entry rather than an exception, so the other inputs are still listed.
      messages.push_back(Refused(maildir, kLinkRefused));
      return;
    }
    throw InputError(maildir + ": cannot open the maildir: " + std::strerror(errno));
  }
  // Takes over the descriptor at once, so it is closed even if ListFolder throws. Each message
  // copies the pointer, and the folder stays open until the last copy is gone.
  const auto opened = std::make_shared<const OpenMaildir>(descriptor);
  for (const char* sub : {"new", "cur"}) {
    const std::string folder = Join(maildir, sub);
    bool link = false;
    const int listing = OpenSubfolder(opened->descriptor(), sub, link);
    if (link) {
      messages.push_back(Refused(folder, kLinkRefused));
      continue;
    }
    // A missing new/ or cur/ is passed over without a word; ListMessages has already made sure
    // that at least one of them was there.
    if (listing < 0) continue;
    for (const auto& [name, link_entry] : ListFolder(listing, folder)) {
      MessageFile message;
      message.path = Join(folder, name);
      message.folder = folder;
      message.name = name;
      message.maildir = maildir;
      message.opened = opened;
      // With output_dir "out", maildir "mail/inbox", sub "new" and name "17" this gives
      // "out/inbox/new/17"; without output_dir the message is rewritten where it lies.
      message.output_path =
          output_dir.empty() ? message.path
                             : Join(Join(Join(output_dir, BaseName(maildir)), sub), name);
      if (link_entry) message.refused = kLinkRefused;
      messages.push_back(std::move(message));
    }
  }
}

}  // namespace

OpenMaildir::OpenMaildir(int descriptor) : descriptor_(descriptor) {}

OpenMaildir::~OpenMaildir() { ::close(descriptor_); }

std::vector<MessageFile> ListMessages(const std::vector<std::string>& inputs,
                                      const std::string& output_dir) {
  std::vector<MessageFile> messages;
  for (const std::string& input : inputs) {
    std::error_code error;
    // symlink_status looks at the link and not its target, so a dangling link is listed as refused
    // instead of being reported as missing.
    const fs::file_status status = fs::symlink_status(qv::FilePath(input), error);
    if (error || !fs::exists(status)) throw InputError(input + ": no such file or folder");
    if (fs::is_symlink(status)) {
      messages.push_back(Refused(input, kLinkRefused));
    } else if (fs::is_directory(status)) {
      const fs::path root = qv::FilePath(input);
      // A link in place of new/ or cur/ counts as existing here, so the folder is accepted as a
      // maildir and AddMaildir lists that link as refused.
      const fs::file_status new_status = fs::symlink_status(root / "new", error);
      const fs::file_status cur_status = fs::symlink_status(root / "cur", error);
      if (!fs::exists(new_status) && !fs::exists(cur_status)) {
        throw InputError(input + ": a folder that is no maildir (it has neither new/ nor cur/)");
      }
      AddMaildir(input, output_dir, messages);
    } else if (fs::is_regular_file(status)) {
      MessageFile message;
      message.path = input;
      message.folder = FolderOf(input);
      message.name = BaseName(input);
      message.output_path = output_dir.empty() ? input : Join(output_dir, BaseName(input));
      messages.push_back(std::move(message));
    } else {
      throw InputError(input + ": not a regular file or a maildir");
    }
  }
  // Checked over the whole list before it is returned, so a clash is found before the caller has
  // any message to write. With output_dir "out", the files "a/x" and "b/x" both map to "out/x" and
  // throw; so does one file named twice.
  std::set<std::string> destinations;
  // The working folder, looked up once for every relative destination (as fs::absolute would).
  std::optional<fs::path> working;
  for (const MessageFile& message : messages) {
    if (!message.refused.empty()) continue;
    const fs::path destination = qv::FilePath(message.output_path);
    if (!destination.is_absolute() && !working) {
      std::error_code error;
      working = fs::current_path(error);
      // Without a working folder, relative destinations are compared as they stand; the empty path
      // also keeps the lookup from being repeated.
      if (error) working = fs::path();
    }
    const fs::path absolute =
        destination.is_absolute() || working->empty() ? destination : *working / destination;
    // Normalising makes spellings such as "out/./x" and "out/x" the same key. It works on the text
    // alone and does not consult the file system.
    const std::string key = absolute.lexically_normal().u8string();
    if (!destinations.insert(key).second) {
      throw InputError(message.output_path + ": two messages would be written here");
    }
  }
  return messages;
}

}  // namespace qvmail_cmd
