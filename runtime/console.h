// The process's standard streams and arguments, made the same on every platform.
#pragma once

#include <string>
#include <vector>

namespace qv {

// Puts standard input, output and error in binary mode, so that the bytes a program reads and
// writes are the bytes that arrive ("\n" stays one byte on Windows too). Call it at the start
// of main, before anything is read or written. Does nothing where the runtime never translates
// line ends.
void UseBinaryStdio() noexcept;

// The program's arguments as UTF-8, the program name first. `argc` and `argv` are main's; where
// the system hands them over in another encoding (Windows), they are read again from the
// system in UTF-16 and converted, so that no character is lost.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// The environment variable `name` (ASCII) as UTF-8; empty when it is unset. Where the system
// keeps the environment in UTF-16 (Windows), it is read in UTF-16 and converted, so that no
// character is lost to a code page (an unpaired surrogate becomes U+FFFD, as in qv::ToUtf8).
std::string EnvironmentVariable(const char* name);

}  // namespace qv
