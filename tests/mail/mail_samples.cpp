#include "tests/mail/mail_samples.h"

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvmail_test {
namespace fs = std::filesystem;

std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-" +
         "FILE!$H+H*";
}

std::string PaddedEicar() { return Eicar() + std::string(200, '\n'); }

std::string SuspiciousMarker() { return std::string("QVMAIL-TEST-") + "MARKER:SUSPICIOUS"; }

std::string UnwantedMarker() { return std::string("QVMAIL-TEST-") + "MARKER:UNWANTED"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

SampleFolder::SampleFolder() {
  std::string pattern = (fs::temp_directory_path() / "qvmail-samples-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  path_ = pattern;
}

SampleFolder::~SampleFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string SampleFolder::Write(const std::string& name, const std::string& content) const {
  const std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
  return file;
}

std::string SampleFolder::Zip(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& password, bool store) const {
  // Each archive is made in a fresh subfolder so that entries carry just their names.
  static std::atomic<int> counter{0};
  const std::string work = path_ + "/zip" + std::to_string(++counter);
  fs::create_directory(work);
  std::string command = "cd '" + work + "' && zip -q -X";
  if (store) command += " -0";
  if (!password.empty()) command += " -P '" + password + "'";
  command += " out.zip";
  for (const auto& [name, content] : files) {
    if (name.find_first_of("'/") != std::string::npos) throw std::invalid_argument("zip entry name " + name);
    std::ofstream(work + "/" + name, std::ios::binary) << content;
    command += " '" + name + "'";
  }
  if (std::system(command.c_str()) != 0) throw std::runtime_error("zip failed: " + command);
  std::string bytes = ReadFile(work + "/out.zip");
  fs::remove_all(work);
  return bytes;
}

}  // namespace qvmail_test
