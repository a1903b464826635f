#include "runtime/console.h"

namespace qv {

void UseBinaryStdio() noexcept {}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qv
