// Byte sizes on qvmail's command line and in its configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace qvmail_cmd {

// The bytes `text` names: decimal digits, optionally followed by one of the suffixes K, M, G or
// T (upper or lower case; 1024, 1024^2, 1024^3, 1024^4 bytes). nullopt for anything else: a
// sign, a blank, a fraction, an unknown suffix, or a size beyond 2^64 - 1 bytes.
std::optional<uint64_t> ParseSize(const std::string& text);

// A CLI11 transform for an option of type uint64_t that takes a size as ParseSize reads it and
// hands the option its decimal value. A bad size is refused with "a size in bytes, such as
// 1048576, 10M or 1G, not TEXT" (and with `positive`, 0 with "a size of at least 1 byte").
CLI::Validator SizeValue(bool positive);

}  // namespace qvmail_cmd
