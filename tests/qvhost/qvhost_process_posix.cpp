/*
 * Puts together one shell command line and runs it with std::system, leaving the change of folder,
 * the environment edits and the redirections to the shell. Quote wraps each piece taken from the
 * caller except shell_setup, which is shell code itself.
 */
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "tests/qvhost/qvhost_process.h"

namespace qvhost_test {
namespace {

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close them, add an escaped quote and
      // reopen: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::string MakeScratchFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qvhost_test_XXXXXX").string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

int RunProgram(const std::string& folder, const std::string& program,
               const std::vector<std::string>& args, const std::vector<std::string>& environment,
               const std::string& in, const std::string& out, const std::string& err,
               const std::string& shell_setup) {
  std::string command = shell_setup.empty() ? std::string() : shell_setup + "; ";
  command += "cd " + Quote(folder) + " && env -u QVHOST_PLUGIN";
  for (const std::string& entry : environment) command += " " + Quote(entry);
  command += " " + Quote(program);
  for (const std::string& arg : args) command += " " + Quote(arg);
  // These come after the cd, so relative names are looked up in `folder`.
  command += " <" + Quote(in) + " >" + Quote(out) + " 2>" + Quote(err);
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string ProgramFile(const std::string& name) { return name; }
std::string LibraryFile(const std::string& name) { return "lib" + name + ".so"; }

}  // namespace qvhost_test
