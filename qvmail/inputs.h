// The messages a batch run works on: files named on the command line, and the files of each
// named maildir's new/ and cur/ folders.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qvmail_cmd {

struct MessageFile {
  std::string path;         // where it is read, and rewritten in place
  std::string output_path;  // where it is written; equals `path` when in place
};

// A bad input path; what() is the one line.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lists the messages of `inputs` in order: a file stands for itself, a maildir (a folder with
// new/ or cur/) for the regular files in new/ then cur/, by name, without dot files. With
// `output_dir`, a file F goes to output_dir/basename(F) and a maildir M's message to
// output_dir/basename(M)/new|cur/name. Throws InputError for a path that is missing, a folder
// that is no maildir, or two messages that would be written to the same place.
std::vector<MessageFile> ListMessages(const std::vector<std::string>& inputs,
                                      const std::string& output_dir);

}  // namespace qvmail_cmd
