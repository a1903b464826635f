// The command-line options of the services' sockets and of the scan daemon, registered on the
// commands that take them (`qvmail daemon`, and `qvmail milter` for its scan socket).
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "service/daemon_server.h"

namespace qvservice {

// Registers --socket-mode (octal, checked as parsed) and --socket-group, written into `mode` and
// `group` (borrowed; they must outlive the parse).
void AddSocketAccessOptions(CLI::App& command, uint32_t& mode, std::string& group);

// Registers --scan-socket, --max-connections, --max-connections-per-user,
// --max-bytes-in-flight, --allow-network, --scan-key, --read-timeout and --scan-timeout, written
// into
// `options` (borrowed). With `socket_required`, --scan-socket defaults to kDefaultDaemonSocket
// (the daemon's own command); else it is empty unless given (the milter serves it besides).
// `sizes` reads --max-bytes-in-flight (the command line's sizes: 512M, 1G).
void AddDaemonOptions(CLI::App& command, DaemonOptions& options, bool socket_required,
                      const CLI::Validator& sizes);

}  // namespace qvservice
