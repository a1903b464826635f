// One line of qvmail's log on standard error, whatever the names in it hold.
#pragma once

#include <string_view>

namespace qvmail_cmd {

// Writes `prefix` + qv::Printable(line) and a line feed to standard error in one write.
void SayAs(std::string_view prefix, std::string_view line);

// SayAs("qvmail: ", line).
void Say(std::string_view line);

}  // namespace qvmail_cmd
