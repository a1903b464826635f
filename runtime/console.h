// The process's standard streams, made the same on every platform.
#pragma once

namespace qv {

// Puts standard output in binary mode, so that the bytes a program writes are the bytes that
// arrive ("\n" stays one byte on Windows too). Call it at the start of main, before anything
// is written. Does nothing where the runtime never translates line ends.
void UseBinaryStdout() noexcept;

}  // namespace qv
