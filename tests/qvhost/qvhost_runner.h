// Runs the built qvhost as a user does, in a scratch folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qvhost_test {

struct Outcome {
  int status = -1;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
};

// The source tree's file at `relative`, e.g. "examples/infected.json".
std::string SourcePath(const std::string& relative);
// The example tree examples/`name`.json of the source tree.
std::string Example(const std::string& name);
// The events of a run written as JSON lines, one object a line.
std::vector<nlohmann::ordered_json> EventsOf(const std::string& lines);
// The audit event of a run that left no host object alive.
extern const nlohmann::ordered_json kCleanAudit;
// The whole file at `path`; fails the test when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Compares `actual` with the expected file tests/qvhost/expected/`name`; with the environment
// variable QVHOST_UPDATE_EXPECTED set, writes `actual` there instead.
void ExpectMatchesFile(const std::string& actual, const std::string& name);

// Each test runs qvhost in a fresh scratch folder (the working folder of the runs), removed
// after the test.
class QvhostTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The scratch folder's file `name`.
  std::string Scratch(const std::string& name) const { return dir_ + "/" + name; }
  // Runs qvhost with `args` and `input` on standard input. `environment` entries
  // ("NAME=value") are added; QVHOST_PLUGIN is unset unless given there.
  Outcome Qvhost(const std::vector<std::string>& args, const std::string& input = "",
             const std::vector<std::string>& environment = {}) const;
  // As Qvhost, with standard output sent to the file `stdout_path` instead (Outcome::out stays
  // empty), `program` run in place of the built qvhost when not empty, and, on POSIX, the shell
  // commands `shell_setup` run just before the program starts.
  Outcome QvhostRedirected(const std::vector<std::string>& args, const std::string& stdout_path,
                           const std::string& shell_setup = "",
                           const std::string& program = "") const;
  // The names in the scratch folder.
  std::vector<std::string> ScratchFiles() const;

 private:
  std::string dir_;
};

// The folder of the built programs and libraries (QV_TEST_BIN).
std::string BinDir();
// The shared library built from the target `name` in that folder, e.g. LibraryPath("qvcp").
std::string LibraryPath(const std::string& name);

}  // namespace qvhost_test
