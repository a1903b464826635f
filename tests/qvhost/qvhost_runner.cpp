/*
 * Drives the built qvhost for the tests and gives back what it did. SetUp makes a scratch folder;
 * each run writes its standard input there as a file, lets RunProgram send the output streams to
 * files, reads back those kept in the folder into an Outcome and deletes them. Expected texts come
 * from the source tree. A file that cannot be read fails the test through GoogleTest and not by an
 * exception.
 */
#include "tests/qvhost/qvhost_runner.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/qvhost/qvhost_process.h"

namespace qvhost_test {

std::string BinDir() {
  const char* bin = std::getenv("QV_TEST_BIN");
  // Made absolute because the runs start in the scratch folder, where a relative path such as
  // "bin" would no longer lead to the programs.
  return std::filesystem::absolute(bin != nullptr ? bin : ".").string();
}

const nlohmann::ordered_json kCleanAudit =
    nlohmann::ordered_json::parse(R"({"event":"audit","factories":0,"values":0,"errors":0})");

std::string Example(const std::string& name) { return SourcePath("examples/" + name + ".json"); }

std::vector<nlohmann::ordered_json> EventsOf(const std::string& lines) {
  // Empty text gives no events; a line that is not JSON makes parse throw, which ends the test.
  std::vector<nlohmann::ordered_json> events;
  std::istringstream stream(lines);
  std::string line;
  while (std::getline(stream, line)) events.push_back(nlohmann::ordered_json::parse(line));
  return events;
}

std::string SourcePath(const std::string& relative) {
  return std::string(QVHOST_SOURCE_DIR) + "/" + relative;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "cannot read " << path;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  ASSERT_TRUE(file.good()) << "cannot write " << path;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

void ExpectMatchesFile(const std::string& actual, const std::string& name) {
  const std::string path = SourcePath("tests/qvhost/expected/" + name);
  // An update run compares nothing: `actual` becomes the expected text as it stands.
  if (std::getenv("QVHOST_UPDATE_EXPECTED") != nullptr) {
    WriteFile(path, actual);
    return;
  }
  EXPECT_EQ(actual, ReadFile(path)) << "differs from " << path;
}

std::string LibraryPath(const std::string& name) { return BinDir() + "/" + LibraryFile(name); }

void QvhostTest::SetUp() {
  dir_ = MakeScratchFolder();
  ASSERT_FALSE(dir_.empty()) << "no scratch folder";
}

void QvhostTest::TearDown() {
  // The error_code overload keeps a folder that cannot be removed from throwing out of TearDown.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Outcome QvhostTest::Qvhost(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::string>& environment) const {
  WriteFile(Scratch(".stdin"), input);
  Outcome run;
  run.status = RunProgram(dir_, BinDir() + "/" + ProgramFile("qvhost"), args, environment,
                          Scratch(".stdin"), Scratch(".stdout"), Scratch(".stderr"));
  run.out = ReadFile(Scratch(".stdout"));
  run.err = ReadFile(Scratch(".stderr"));
  // Removed at once so that ScratchFiles lists just what the test and qvhost left, and the next
  // run starts without old output.
  std::filesystem::remove(Scratch(".stdin"));
  std::filesystem::remove(Scratch(".stdout"));
  std::filesystem::remove(Scratch(".stderr"));
  return run;
}

Outcome QvhostTest::QvhostRedirected(const std::vector<std::string>& args,
                                     const std::string& stdout_path,
                                     const std::string& shell_setup,
                                     const std::string& program) const {
  // The input is empty, but the file must exist for the redirection to open.
  WriteFile(Scratch(".stdin"), "");
  Outcome run;
  run.status = RunProgram(dir_, program.empty() ? BinDir() + "/" + ProgramFile("qvhost") : program,
                          args, {}, Scratch(".stdin"), stdout_path, Scratch(".stderr"),
                          shell_setup);
  run.err = ReadFile(Scratch(".stderr"));
  std::filesystem::remove(Scratch(".stdin"));
  std::filesystem::remove(Scratch(".stderr"));
  return run;
}

std::vector<std::string> QvhostTest::ScratchFiles() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace qvhost_test
