/*
 * Builds the byte strings and archives that mail tests feed to a scanner. The RAR is put together
 * in memory from little-endian fields and checksummed blocks, while zips come from the external
 * zip program, run through a shell in a SampleFolder's directory. Paths returned by Write hold
 * only while that object lives, since its destructor deletes the directory.
 */
#include "tests/mail/mail_samples.h"

#include <stdlib.h>

#include <atomic>
#include <cstdint>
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
  // An empty file makes this insertion set failbit on out, yet str() still returns "", so it is no
  // error.
  out << in.rdbuf();
  return out.str();
}

namespace {

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    // The subtraction gives all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is mixed in only when a 1 is shifted out.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Low byte first: 0x8000 in 2 bytes appends 00 80. Bits beyond the given width are dropped.
void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

// A block: its CRC (the low half of the CRC-32 of the rest), then the rest.
std::string Block(const std::string& rest) {
  std::string out;
  Put(out, Crc32(rest) & 0xFFFFu, 2);
  return out + rest;
}

}  // namespace

std::string StoredRar(const std::string& name, const std::string& content) {
  std::string archive;
  Put(archive, 0x73, 1);  // main header: no flags, 13 bytes
  Put(archive, 0, 2);
  Put(archive, 13, 2);
  Put(archive, 0, 6);
  std::string file;
  Put(file, 0x74, 1);      // file header
  Put(file, 0x8000, 2);    // followed by data
  // The fixed fields take 30 bytes and the CRC that Block puts in front takes 2. The sum must fit
  // two bytes, so a name can have at most 65503.
  Put(file, 32 + name.size(), 2);
  Put(file, content.size(), 4);  // packed size
  Put(file, content.size(), 4);  // unpacked size
  Put(file, 0, 1);               // made on MS-DOS
  Put(file, Crc32(content), 4);
  Put(file, 0, 4);       // time
  Put(file, 20, 1);      // version needed
  Put(file, 0x30, 1);    // method: store
  Put(file, name.size(), 2);
  Put(file, 0x20, 4);    // attributes
  file += name;
  // The content follows its header block and is covered only by the CRC field inside it. The
  // explicit lengths keep the zero bytes, where a plain C string would end.
  return std::string("Rar!\x1a\x07\x00", 7) + Block(archive) + Block(file) + content +
         std::string("\xc4\x3d\x7b\x00\x40\x07\x00", 7);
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
  // Flushing here brings out write errors that the stream's destructor would swallow; a failed
  // open is caught as well.
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
  return file;
}

std::string SampleFolder::Zip(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& password, bool store) const {
  // Each archive is made in a fresh subfolder so that entries carry just their names.
  static std::atomic<int> counter{0};
  // The counter is shared by all SampleFolder objects, so concurrent calls never get the same
  // subfolder.
  const std::string work = path_ + "/zip" + std::to_string(++counter);
  fs::create_directory(work);
  std::string command = "cd '" + work + "' && zip -q -X";
  if (store) command += " -0";
  if (!password.empty()) command += " -P '" + password + "'";
  command += " out.zip";
  for (const auto& [name, content] : files) {
    // A quote would end the shell quoting below, and a slash would point into a folder that was
    // not created.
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
