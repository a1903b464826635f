// Windows error codes as readable text, for messages that name what failed.
#pragma once

#include <string>

namespace hostkit {

// The system's message for the error `code` (a GetLastError value) without its line break, or
// "error N" when the system has none.
std::string SystemMessage(unsigned long code);

}  // namespace hostkit
