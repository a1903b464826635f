// Where a command's result goes: standard output, or a file replaced in one step.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hostkit {

// A file destination is written through a temporary file beside it and renamed into place, so
// that a failure never leaves a partial file and the destination may be the input file itself.
//
// The destination is the file that `path` names once symbolic links are followed: a link stays
// a link and its target gets the new content. A destination that exists keeps its permission
// bits, and its owner and group where the system permits, but never a set-user or set-group
// bit. The temporary file is created exclusively (an existing
// name is never opened), readable by its owner only until Commit, and flushed to the disk
// before the rename; on POSIX systems the folder is flushed after it.
class Output final {
 public:
  // Standard output when `path` is empty; else resolves the destination and creates the
  // temporary file at once. Throws std::runtime_error, naming `path`, when the destination
  // exists and is no regular file, or the temporary file cannot be created.
  explicit Output(std::string path);
  // Removes the temporary file unless Commit put it in place.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes `text` whole and, for a file, puts it in place. Call it at most once. Throws
  // std::runtime_error, naming the path ("standard output" for standard output), when a write,
  // the flush or the replacement fails; a file destination is then left as it was, except when
  // only the flush of its folder failed after the rename (the message says so).
  void Commit(std::string_view text);

 private:
  std::string path_;
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  int descriptor_ = -1;
  bool committed_ = false;
};

}  // namespace hostkit
