/*
 * Turns a folder of allow-list files into one set of names and one list of file hashes, then
 * answers lookups against them. Loading picks files by ending, sorts them, reads each one whole
 * and parses it line by line; a malformed hash line or a failed read throws and abandons the whole
 * load. Lookups only read the finished list: by detection name, or by hashing the scanned bytes
 * and comparing raw digests.
 */
#include "mail/allow_list.h"

#include <clamav.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mail/scan_engine.h"

namespace qvmail {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUnofficial = ".UNOFFICIAL";

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The whole content of a regular file, opened without blocking; nullopt when it is none.
std::optional<std::string> ReadRegular(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type is
  // checked on the open descriptor, so it is that of the very file being read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw EngineError("allow-list file '" + path + "': " + std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may change errno.
      const int error = errno;
      close(fd);
      throw EngineError("allow-list file '" + path + "': " + std::strerror(error));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

// Two digits make one byte, high half first: "4f" gives 4 * 16 + 15 = 79. Both letter cases are
// taken; an odd count or any other character gives nullopt.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// Only the first two colons split the line, so the name may hold further colons. The digit count
// picks the algorithm, within what the file's ending permits: `sha` is true for .sfp files.
void ReadHashLine(std::string_view line, bool sha, const std::string& where, AllowList& list) {
  const size_t first = line.find(':');
  const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) throw EngineError(where + ": not HASH:SIZE:NAME");
  const std::string_view hex = line.substr(0, first);
  const std::string_view size = line.substr(first + 1, second - first - 1);
  AllowList::Hash hash;
  hash.name = std::string(line.substr(second + 1));
  if (!sha && hex.size() == 32) {
    hash.algorithm = "md5";
  } else if (sha && hex.size() == 40) {
    hash.algorithm = "sha1";
  } else if (sha && hex.size() == 64) {
    hash.algorithm = "sha256";
  } else {
    throw EngineError(where + ": the hash has " + std::to_string(hex.size()) +
                      (sha ? " digits, not 40 (SHA-1) or 64 (SHA-256)" : " digits, not 32 (MD5)"));
  }
  const std::optional<std::string> digest = FromHex(hex);
  if (!digest) throw EngineError(where + ": the hash is not hexadecimal");
  hash.digest = *digest;
  if (size != "*") {
    // At most 18 digits always fit in 64 bits, so stoull below cannot go out of range.
    if (size.empty() || size.find_first_not_of("0123456789") != std::string_view::npos || size.size() > 18) {
      throw EngineError(where + ": the size is neither a number nor '*'");
    }
    hash.size = std::stoull(std::string(size));
  }
  list.hashes.push_back(std::move(hash));
}

}  // namespace

// The comparison is case-sensitive. The dot belongs to the ending, so "a.sfp" does not also count
// as ".fp".
bool IsAllowListFile(std::string_view file_name) {
  return EndsWith(file_name, ".ign2") || EndsWith(file_name, ".ign") || EndsWith(file_name, ".fp") ||
         EndsWith(file_name, ".sfp");
}

bool AllowList::Ignores(std::string_view name) const {
  if (names.count(std::string(name)) != 0) return true;
  // The suffix is taken off the detection, not off the listed name: a listed "X" covers
  // "X.UNOFFICIAL", but a listed "X.UNOFFICIAL" does not cover "X".
  return EndsWith(name, kUnofficial) &&
         names.count(std::string(name.substr(0, name.size() - kUnofficial.size()))) != 0;
}

// The result points into `hashes`, so it holds only while that vector is left unchanged. When
// several entries fit, the first in list order wins.
const AllowList::Hash* AllowList::Match(const char* data, size_t size) const {
  std::string computed[3];  // md5, sha1, sha256, each made once when needed
  const char* algorithms[3] = {"md5", "sha1", "sha256"};
  for (const Hash& hash : hashes) {
    // This tests whether a size is present, not whether it is nonzero: an entry of size 0 matches
    // only empty data. Skipping here also avoids hashing for entries that cannot match.
    if (hash.size && *hash.size != size) continue;
    for (size_t a = 0; a < 3; ++a) {
      if (hash.algorithm != algorithms[a]) continue;
      // An empty string marks a digest not computed yet, so many entries of one algorithm share a
      // single pass over the data.
      if (computed[a].empty()) {
        unsigned char out[64];
        unsigned int length = sizeof out;
        if (cl_hash_data(algorithms[a], data, size, out, &length) == nullptr) break;
        computed[a].assign(reinterpret_cast<const char*>(out), length);
      }
      if (computed[a] == hash.digest) return &hash;
    }
  }
  return nullptr;
}

AllowList LoadAllowList(const std::string& folder) {
  AllowList list;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw EngineError("allow-list folder '" + folder + "': " +
                      (error ? error.message() : std::string("not a folder")));
  }
  // The error_code forms report a failure in `error` instead of throwing; it ends the loop and is
  // raised as EngineError below.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (IsAllowListFile(name)) list.files.push_back(name);
  }
  if (error) throw EngineError("allow-list folder '" + folder + "': " + error.message());
  // Directory order is unspecified; sorting fixes the order of the hash entries, and so which one
  // Match returns.
  std::sort(list.files.begin(), list.files.end());
  std::vector<std::string> read;
  for (const std::string& name : list.files) {
    const std::string path = folder + "/" + name;
    const std::optional<std::string> content = ReadRegular(path);
    if (!content) continue;  // a FIFO or a device: never waited on
    read.push_back(name);
    const bool by_name = EndsWith(name, ".ign2") || EndsWith(name, ".ign");
    size_t number = 0;
    size_t start = 0;
    while (start < content->size()) {
      size_t stop = content->find('\n', start);
      if (stop == std::string::npos) stop = content->size();
      std::string_view line(content->data() + start, stop - start);
      start = stop + 1;
      // Counted before blank lines and comments are skipped, so the number in an error is the
      // line's real place in the file.
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      const std::string where = path + ":" + std::to_string(number);
      if (by_name) {
        // Without a colon, find gives npos and substr keeps the whole line.
        list.names.insert(std::string(line.substr(0, line.find(':'))));
      } else {
        ReadHashLine(line, EndsWith(name, ".sfp"), where, list);
      }
    }
  }
  // Replaces the candidates with the files actually read; the order stays sorted.
  list.files = std::move(read);
  return list;
}

}  // namespace qvmail
