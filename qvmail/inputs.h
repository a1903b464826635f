// The messages a batch run works on: files named on the command line, and the files of each
// named maildir's new/ and cur/ folders.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvmail_cmd {

// A maildir named on the command line, opened once without following a link: every folder and
// message below it is reached from this descriptor, never by its path again.
class OpenMaildir final {
 public:
  // Takes `descriptor`, an open folder, and closes it when it goes.
  explicit OpenMaildir(int descriptor);
  ~OpenMaildir();
  OpenMaildir(const OpenMaildir&) = delete;
  OpenMaildir& operator=(const OpenMaildir&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

struct MessageFile {
  std::string path;         // where it is read, and rewritten in place: folder/name
  std::string output_path;  // where it is written; equals `path` when in place
  std::string folder;       // the folder that holds it: a maildir's new/ or cur/, or a file's
  std::string name;         // its name in `folder`
  std::string maildir;      // the maildir it was listed from; empty for a file named alone
  // `maildir` as it was listed (null for a file named alone); shared by its messages.
  std::shared_ptr<const OpenMaildir> opened;
  // Why it is not read at all (a symbolic link, which is never followed); empty otherwise.
  std::string refused;
};

// A bad input path; what() is the one line.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lists the messages of `inputs` in order: a file stands for itself, a maildir (a folder with
// new/ or cur/) for the names in new/ then cur/, by name, without dot files and without what is
// plainly no message (folders, devices, pipes). No symbolic link is followed: a link named on
// the command line, a link in place of new/ or cur/, and a link in them are listed refused, so
// that the run names them and leaves them as they are. Each maildir is opened once
// (O_NOFOLLOW|O_DIRECTORY) and listed from that descriptor, which its messages hold. With `output_dir`, a file F goes to
// output_dir/basename(F) and a maildir M's message to output_dir/basename(M)/new|cur/name.
// Throws InputError for a path that is missing, a folder that is no maildir or cannot be opened,
// or two messages that would be written to the same place.
std::vector<MessageFile> ListMessages(const std::vector<std::string>& inputs,
                                      const std::string& output_dir);

}  // namespace qvmail_cmd
