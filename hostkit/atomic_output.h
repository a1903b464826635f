// Where a command's result goes: standard output, or a file replaced in one step.
#pragma once

#include <string>
#include <string_view>

namespace hostkit {

// A file destination is written through a temporary file beside it and renamed into place, so
// that a failure never leaves a partial file and the destination may be the input file itself.
class Output final {
 public:
  // Standard output when `path` is empty; else creates the temporary file at once. Throws
  // std::runtime_error, naming `path`, when it cannot be created.
  explicit Output(std::string path);
  // Removes the temporary file unless Commit put it in place.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes `text` whole and, for a file, renames it into place. Throws std::runtime_error,
  // naming the path, when that fails; the destination is then left as it was.
  void Commit(std::string_view text);

 private:
  std::string path_;
  std::string temporary_;
  bool committed_ = false;
};

}  // namespace hostkit
