/*
 * Builds each log line whole in memory, then writes it to standard error.
 */
#include "qvmail/log_line.h"

#include <cstdio>
#include <string>

#include "runtime/printable.h"

namespace qvmail_cmd {

void SayAs(std::string_view prefix, std::string_view line) {
  // `prefix` goes out as given, without qv::Printable, so it must already be printable.
  const std::string text = std::string(prefix) + qv::Printable(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void Say(std::string_view line) { SayAs("qvmail: ", line); }

}  // namespace qvmail_cmd
