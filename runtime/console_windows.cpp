#include "runtime/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace qv {

void UseBinaryStdout() noexcept {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace qv
