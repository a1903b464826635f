#include "hostkit/atomic_output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "hostkit/new_file.h"
#include "runtime/files.h"

namespace hostkit {
namespace {

namespace fs = std::filesystem;

// How many links a destination may pass through, as the systems bound it.
constexpr int kMaxLinks = 40;

std::string Reason(int error) { return std::strerror(error); }

// `path` with every symbolic link at its end followed: the file a write through it would reach.
fs::path Destination(const std::string& path) {
  fs::path current = qv::FilePath(path);
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(current, error);
    if (error || !fs::is_symlink(status)) return current;
    const fs::path next = fs::read_symlink(current, error);
    if (error) throw std::runtime_error(path + ": cannot read the link: " + error.message());
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  throw std::runtime_error(path + ": too many levels of symbolic links");
}

// The generator of temporary names: one per thread, seeded once from the system's entropy (a
// std::random_device read per name costs a hardware random instruction per call, slow in a VM).
std::mt19937_64& NameGenerator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

fs::path TemporaryName(const fs::path& destination) {
  static const char kHex[] = "0123456789abcdef";
  uint64_t bits = NameGenerator()();
  std::string suffix = ".tmp-";
  for (int i = 0; i < 12; ++i, bits >>= 4) suffix += kHex[bits & 15];
  fs::path name = destination;
  name += suffix;
  return name;
}

}  // namespace

Output::Output(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  destination_ = Destination(path_);
  std::error_code error;
  const fs::file_status status = fs::status(destination_, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw std::runtime_error(path_ + ": cannot replace: not a regular file");
  }
  // A file that exists may be private: the new one is readable by its owner only until Commit
  // gives it the old one's permissions.
  const bool private_to_owner = fs::exists(status);
  for (int attempt = 0; attempt < 8 && descriptor_ < 0; ++attempt) {
    const fs::path name = TemporaryName(destination_);
    descriptor_ = CreateNewFile(name, private_to_owner);
    if (descriptor_ >= 0) {
      temporary_ = name;
    } else if (errno != EEXIST) {
      throw std::runtime_error(path_ + ": cannot write: " + Reason(errno));
    }
  }
  if (descriptor_ < 0) throw std::runtime_error(path_ + ": cannot make a temporary file");
}

Output::~Output() {
  if (descriptor_ >= 0) CloseNewFile(descriptor_);
  if (!temporary_.empty() && !committed_) {
    std::error_code ignored;
    fs::remove(temporary_, ignored);
  }
}

void Output::Commit(std::string_view text) {
  if (path_.empty()) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (!written || !flushed || std::ferror(stdout) != 0) {
      const int error = errno;
      throw std::runtime_error("standard output: cannot write" +
                               (error != 0 ? ": " + Reason(error) : std::string()));
    }
    committed_ = true;
    return;
  }
  if (descriptor_ < 0) throw std::runtime_error(path_ + ": written already");
  AdoptMetadata(descriptor_, destination_);
  const bool written = WriteAll(descriptor_, text);
  const int write_error = errno;
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (!written) {
    CloseNewFile(descriptor);
    throw std::runtime_error(path_ + ": cannot write: " + Reason(write_error));
  }
  if (!SyncAndClose(descriptor)) {
    throw std::runtime_error(path_ + ": cannot write: " + Reason(errno));
  }
  std::string reason;
  if (!ReplaceNewFile(temporary_, destination_, reason)) {
    throw std::runtime_error(path_ + ": cannot replace: " + reason);
  }
  committed_ = true;
  if (!SyncFolderOf(destination_)) {
    throw std::runtime_error(path_ + ": written, but its folder could not be flushed: " +
                             Reason(errno));
  }
}

}  // namespace hostkit
