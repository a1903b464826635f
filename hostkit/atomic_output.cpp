#include "hostkit/atomic_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "runtime/files.h"
namespace hostkit {
namespace {

std::string TemporaryName(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string name = path + ".tmp-";
  for (int i = 0; i < 12; ++i) name += kHex[random() % 16];
  return name;
}

}  // namespace

Output::Output(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  for (int attempt = 0; attempt < 8 && temporary_.empty(); ++attempt) {
    const std::string name = TemporaryName(path_);
    std::FILE* file = qv::OpenFile(name, "wbx");
    if (file != nullptr) {
      std::fclose(file);
      temporary_ = name;
    } else if (errno != EEXIST) {
      throw std::runtime_error(path_ + ": cannot write: " + std::strerror(errno));
    }
  }
  if (temporary_.empty()) throw std::runtime_error(path_ + ": cannot make a temporary file");
}

Output::~Output() {
  if (!temporary_.empty() && !committed_) {
    std::error_code ignored;
    std::filesystem::remove(qv::FilePath(temporary_), ignored);
  }
}

void Output::Commit(std::string_view text) {
  if (path_.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    committed_ = true;
    return;
  }
  std::FILE* file = qv::OpenFile(temporary_, "wb");
  if (file == nullptr) throw std::runtime_error(path_ + ": cannot write: " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) throw std::runtime_error(path_ + ": cannot write the whole file");
  std::error_code error;
  std::filesystem::rename(qv::FilePath(temporary_), qv::FilePath(path_), error);
  if (error) throw std::runtime_error(path_ + ": cannot replace: " + error.message());
  committed_ = true;
}

}  // namespace hostkit
