#include "qvmail/inputs.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "runtime/files.h"

namespace qvmail_cmd {
namespace fs = std::filesystem;
namespace {

std::string BaseName(const std::string& path) {
  fs::path name = qv::FilePath(path);
  while (!name.empty() && name.filename().empty()) name = name.parent_path();
  return name.filename().u8string();
}

std::string Join(const std::string& folder, const std::string& name) {
  return (qv::FilePath(folder) / qv::FilePath(name)).u8string();
}

void AddMaildir(const std::string& maildir, const std::string& output_dir,
                std::vector<MessageFile>& messages) {
  for (const char* sub : {"new", "cur"}) {
    const fs::path folder = qv::FilePath(maildir) / sub;
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().u8string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code type_error;
      if (it->is_regular_file(type_error)) names.push_back(name);
    }
    if (error) throw InputError(folder.u8string() + ": cannot list: " + error.message());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      MessageFile message;
      message.path = Join(folder.u8string(), name);
      message.output_path =
          output_dir.empty() ? message.path
                             : Join(Join(Join(output_dir, BaseName(maildir)), sub), name);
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
    const fs::file_status status = fs::status(qv::FilePath(input), error);
    if (error || !fs::exists(status)) throw InputError(input + ": no such file or folder");
    if (fs::is_directory(status)) {
      const fs::path root = qv::FilePath(input);
      if (!fs::is_directory(root / "new", error) && !fs::is_directory(root / "cur", error)) {
        throw InputError(input + ": a folder that is no maildir (it has neither new/ nor cur/)");
      }
      AddMaildir(input, output_dir, messages);
    } else if (fs::is_regular_file(status)) {
      MessageFile message;
      message.path = input;
      message.output_path = output_dir.empty() ? input : Join(output_dir, BaseName(input));
      messages.push_back(std::move(message));
    } else {
      throw InputError(input + ": not a regular file or a maildir");
    }
  }
  std::set<std::string> destinations;
  for (const MessageFile& message : messages) {
    std::error_code error;
    const fs::path absolute = fs::absolute(qv::FilePath(message.output_path), error);
    const std::string key = (error ? qv::FilePath(message.output_path) : absolute)
                                .lexically_normal()
                                .u8string();
    if (!destinations.insert(key).second) {
      throw InputError(message.output_path + ": two messages would be written here");
    }
  }
  return messages;
}

}  // namespace qvmail_cmd
