// Test samples for the mail layer, built at test time: the repository holds no sample that a
// scanner would flag. The EICAR test string is put together from pieces; archives are made with
// the `zip` program in a private folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvmail_test {

// The 68-byte EICAR anti-virus test string.
std::string Eicar();
// The EICAR string followed by enough line breaks that zip compresses it: its bytes then do not
// appear in the archive as they are.
std::string PaddedEicar();
// Harmless texts that the suspicious and the potentially-unwanted test signatures match.
std::string SuspiciousMarker();
std::string UnwantedMarker();

std::string ReadFile(const std::string& path);

// A RAR (version 4) archive holding one file, stored uncompressed.
std::string StoredRar(const std::string& name, const std::string& content);

// A private folder, removed with everything in it when the object goes.
class SampleFolder final {
 public:
  SampleFolder();
  ~SampleFolder();
  SampleFolder(const SampleFolder&) = delete;
  SampleFolder& operator=(const SampleFolder&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` (no folders) in the folder; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // The bytes of a zip archive holding `files` (name, content) in that order; with a password,
  // the entries are encrypted. `store` keeps every entry uncompressed.
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& password = "", bool store = false) const;

 private:
  std::string path_;
};

}  // namespace qvmail_test
