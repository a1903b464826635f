// The milter's own command-line options, registered on the command that runs the service.
#pragma once

#include <CLI/CLI.hpp>

#include "service/milter_service.h"

namespace qvmail {

// Registers --socket, --socket-mode, --socket-group, --on-failure and --on-oversize on `command`;
// the parse writes them into `options`, which is borrowed and must outlive it. The size limit
// (`max_size`) is the command's to register: it is the message size limit of the pipeline.
// Values are checked as they are parsed (CLI::ValidationError); CheckMilterOptions checks the
// whole.
void AddMilterOptions(CLI::App& command, MilterOptions& options);

}  // namespace qvmail
