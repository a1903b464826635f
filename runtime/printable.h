// Text from outside (file names, header values, envelope addresses) made safe to write into one
// line of a log, and a value made safe to write as one `key=value` field of such a line.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` made safe to write as (part of) one log line: valid UTF-8 stays as it is, but for the
// control characters (C0, DEL and C1), the bidirectional and invisible format characters
// (U+00AD, U+061C, U+180E, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+206F, U+FEFF,
// U+FFF9 to U+FFFB, U+E0000 to U+E007F) and the backslash, which become `\n`, `\r`, `\t`, `\\`
// or `\xHH` (a character of several bytes as the escapes of its bytes); every byte that is no
// part of valid UTF-8 becomes `\xHH`. A name holding a line break therefore never splits a line
// or forges one, nor sends a terminal an escape sequence, nor turns the rest of a line around.
std::string Printable(std::string_view text);

// As Printable, but a backslash stays as it is: for a whole line whose values from outside were
// already made printable (Printable, LogValue), so that their escapes are not escaped twice,
// while anything that would break or turn the line is still escaped.
std::string PrintableLine(std::string_view line);

// `value` as the value of one `key=value` field: Printable(value), and when that is empty or
// holds a blank, `=` or `"`, in double quotes with each `"` written `\"`. No value, whatever it
// holds, reads as more than one field.
std::string LogValue(std::string_view value);

}  // namespace qv
