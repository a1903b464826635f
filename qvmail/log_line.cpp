#include "qvmail/log_line.h"

#include <cstdio>
#include <string>

#include "runtime/printable.h"

namespace qvmail_cmd {

void Say(std::string_view line) {
  const std::string text = "qvmail: " + qv::Printable(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace qvmail_cmd
