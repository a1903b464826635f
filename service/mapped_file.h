// A passed file read in place: mapped, never copied. A file that its owner shortens while it is
// mapped would stop the process with SIGBUS at the first read past its new end; instead, the
// pages lost are read as zeros and the mapping says it was cut, so that its reader can throw
// the result away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvservice {

class MappedFile final {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps `size` bytes of the file open at `fd` from `offset` (read-only, private). Returns
  // what is wrong in one line, or "". At most one call.
  std::string Map(int fd, uint64_t offset, uint64_t size);

  std::string_view bytes() const { return {data_, size_}; }
  // True when a read found the file shorter than it was when mapped (the bytes past its end
  // read as zeros).
  bool Cut() const;

 private:
  char* base_ = nullptr;   // the mapping, page-aligned
  size_t length_ = 0;      // its length
  const char* data_ = nullptr;
  size_t size_ = 0;
  int slot_ = -1;          // its place in the SIGBUS handler's table
};

}  // namespace qvservice
