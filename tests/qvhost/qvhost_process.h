// The platform half of the qvhost runner: scratch folders, starting a program with its
// standard streams on files, and the file names of built programs and libraries.
#pragma once

#include <string>
#include <vector>

namespace qvhost_test {

// Makes a new, empty folder for one test and returns its path; empty when none could be made.
std::string MakeScratchFolder();

// Runs `program` with `args` in the folder `folder`: standard input is read from the file
// `in`, standard output and error go to the files `out` and `err`. The environment is this
// process's without QVHOST_PLUGIN, plus the `environment` entries ("NAME=value"). Returns the
// exit status, or -1 when the program could not be started or did not exit normally.
// `shell_setup`, POSIX only, is run by the shell that starts the program, just before it (limits
// such as "ulimit -v N"); it must be empty on Windows.
int RunProgram(const std::string& folder, const std::string& program,
               const std::vector<std::string>& args, const std::vector<std::string>& environment,
               const std::string& in, const std::string& out, const std::string& err,
               const std::string& shell_setup = "");

// The file names of the program and of the shared library that the build makes from the
// targets `name`: "qvhost" or "qvhost.exe", "libqvcp.so" or "qvcp.dll".
std::string ProgramFile(const std::string& name);
std::string LibraryFile(const std::string& name);

}  // namespace qvhost_test
