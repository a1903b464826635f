// The milter's own command-line options, registered on the command that runs the service.
#pragma once

#include <CLI/CLI.hpp>

#include "qvmail/milter_service.h"

namespace qvmail {

// Registers --socket, --socket-mode, --socket-group, --on-failure, --max-size and --on-oversize
// on `command`; the parse writes them into `options`, which is borrowed and must outlive it.
// Values are checked as they are parsed (CLI::ValidationError); CheckMilterOptions checks the
// whole.
void AddMilterOptions(CLI::App& command, MilterOptions& options);

}  // namespace qvmail
