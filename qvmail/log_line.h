// One line of qvmail's log on standard error, whatever the names in it hold.
#pragma once

#include <string>
#include <string_view>

namespace qvmail_cmd {

// `text` made safe to write as (part of) one log line: valid UTF-8 stays as it is, but for the
// control characters (C0, DEL and C1) and the backslash, which become `\n`, `\r`, `\t`, `\\` or
// `\xHH` (a C1 character as the escapes of its two bytes); every byte that is no part of valid
// UTF-8 becomes `\xHH`. A file name holding a line break therefore never splits a line or
// forges one.
std::string Printable(std::string_view text);

// Writes "qvmail: " + Printable(line) and a line feed to standard error in one write.
void Say(std::string_view line);

}  // namespace qvmail_cmd
