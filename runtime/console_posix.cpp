#include "runtime/console.h"

namespace qv {

void UseBinaryStdout() noexcept {}

}  // namespace qv
