// Text from outside (file names, header values) made safe to write into one line of a log.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` made safe to write as (part of) one log line: valid UTF-8 stays as it is, but for the
// control characters (C0, DEL and C1) and the backslash, which become `\n`, `\r`, `\t`, `\\` or
// `\xHH` (a C1 character as the escapes of its two bytes); every byte that is no part of valid
// UTF-8 becomes `\xHH`. A name holding a line break therefore never splits a line or forges one,
// nor sends a terminal an escape sequence.
std::string Printable(std::string_view text);

}  // namespace qv
