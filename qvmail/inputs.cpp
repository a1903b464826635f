/*
 * Expands the input paths into a flat list of messages, each with the place it is read from and
 * the place it is written to. Files are added directly, while AddMaildir lists the folders of a
 * maildir; links become refused entries that carry a reason. Once the list is complete, a last
 * pass compares the destinations and throws if two coincide, so a clash is found before the caller
 * gets a list to work on. Nothing is read from or written to the messages here.
 */
#include "qvmail/inputs.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "runtime/files.h"

namespace qvmail_cmd {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLinkRefused = "a symbolic link: not followed";

// A trailing slash leaves an empty last part, which is dropped first: "mail/box/" gives "box".
std::string BaseName(const std::string& path) {
  fs::path name = qv::FilePath(path);
  while (!name.empty() && name.filename().empty()) name = name.parent_path();
  return name.filename().u8string();
}

// Trailing slashes are dropped as in BaseName, so "mail/box/" gives "mail"; a bare name such as
// "box" gives ".".
std::string FolderOf(const std::string& path) {
  fs::path name = qv::FilePath(path);
  while (!name.empty() && name.filename().empty()) name = name.parent_path();
  const fs::path folder = name.parent_path();
  return folder.empty() ? std::string(".") : folder.u8string();
}

std::string Join(const std::string& folder, const std::string& name) {
  return (qv::FilePath(folder) / qv::FilePath(name)).u8string();
}

// Leaves output_path empty, which is why the destination check in ListMessages must skip refused
// entries.
MessageFile Refused(const std::string& path, std::string why) {
  MessageFile message;
  message.path = path;
  message.folder = FolderOf(path);
  message.name = BaseName(path);
  message.refused = std::move(why);
  return message;
}

void AddMaildir(const std::string& maildir, const std::string& output_dir,
                std::vector<MessageFile>& messages) {
  for (const char* sub : {"new", "cur"}) {
    const fs::path folder = qv::FilePath(maildir) / sub;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (fs::is_symlink(status)) {
      messages.push_back(Refused(folder.u8string(), kLinkRefused));
      continue;
    }
    // A maildir may have just one of the two folders; the absent one adds nothing.
    if (!fs::is_directory(status)) continue;
    std::vector<std::pair<std::string, bool>> names;  // and whether it is a link
    // The error-code forms do not throw on a listing error; they end the loop, and the test after
    // it tells a failure from a normal end.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().u8string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code type_error;
      const fs::file_status entry = it->symlink_status(type_error);
      // Links are kept here so that they can be listed as refused; folders, devices and pipes are
      // dropped silently.
      if (fs::is_symlink(entry) || fs::is_regular_file(entry)) {
        names.emplace_back(name, fs::is_symlink(entry));
      }
    }
    if (error) throw InputError(folder.u8string() + ": cannot list: " + error.message());
    // A directory is read in no set order, so sorting makes the list repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& [name, link] : names) {
      MessageFile message;
      message.path = Join(folder.u8string(), name);
      message.folder = folder.u8string();
      message.name = name;
      message.maildir = maildir;
      // With output_dir "out" and maildir "/srv/box", the message "m1" in new goes to
      // "out/box/new/m1".
      message.output_path =
          output_dir.empty() ? message.path
                             : Join(Join(Join(output_dir, BaseName(maildir)), sub), name);
      if (link) message.refused = kLinkRefused;
      messages.push_back(std::move(message));
    }
  }
}

}  // namespace

std::vector<MessageFile> ListMessages(const std::vector<std::string>& inputs,
                                      const std::string& output_dir) {
  std::vector<MessageFile> messages;
  for (const std::string& input : inputs) {
    std::error_code error;
    // The status is that of the link itself, so a link with a missing target is refused below
    // rather than reported as a missing path.
    const fs::file_status status = fs::symlink_status(qv::FilePath(input), error);
    if (error || !fs::exists(status)) throw InputError(input + ": no such file or folder");
    if (fs::is_symlink(status)) {
      messages.push_back(Refused(input, kLinkRefused));
    } else if (fs::is_directory(status)) {
      const fs::path root = qv::FilePath(input);
      const fs::file_status new_status = fs::symlink_status(root / "new", error);
      const fs::file_status cur_status = fs::symlink_status(root / "cur", error);
      // A link named new or cur counts as existing here, which lets AddMaildir list it as refused.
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
  std::set<std::string> destinations;
  // The working folder, looked up once for every relative destination (as fs::absolute would).
  std::optional<fs::path> working;
  for (const MessageFile& message : messages) {
    if (!message.refused.empty()) continue;
    const fs::path destination = qv::FilePath(message.output_path);
    if (!destination.is_absolute() && !working) {
      std::error_code error;
      // When the working folder cannot be found, the path stays empty and relative destinations
      // are compared as they stand.
      working = fs::current_path(error);
      if (error) working = fs::path();
    }
    const fs::path absolute =
        destination.is_absolute() || working->empty() ? destination : *working / destination;
    // Compares by text, without resolving links: "out/./a" and "out/a" share a key.
    const std::string key = absolute.lexically_normal().u8string();
    // With output_dir "out", the inputs "x/a" and "y/a" both lead to "out/a" and are refused; so
    // is one file named twice for rewriting in place.
    if (!destinations.insert(key).second) {
      throw InputError(message.output_path + ": two messages would be written here");
    }
  }
  return messages;
}

}  // namespace qvmail_cmd
