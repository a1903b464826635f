/*
 * Hands the system's bytes through as they are: arguments and environment values are copied
 * without conversion.
 */
#include "runtime/console.h"

#include <cstdlib>

namespace qv {

void UseBinaryStdio() noexcept {}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace qv
