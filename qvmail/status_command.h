// `qvmail status [ADDRESS]`: asks a running `qvmail daemon`, or `qvmail milter` on its
// --scan-socket, for its status over the scan protocol (service/daemon_client.h's AskStatus)
// and prints it: one line per fact (service/status_lines.h), or the JSON as answered.
#pragma once

#include <cstdint>
#include <string>

#include "qvmail/scan_client.h"

namespace qvmail_cmd {

// Prints the status of the service at `address` on standard output. Returns 0; 1 when no
// status came (nothing listening, a timeout, an error answer: one line on standard error
// naming the address and why); kExitUsage for a bad address, key file or user.
int RunStatusCommand(const std::string& address, uint32_t timeout,
                     const DaemonTrustOptions& trust_options, bool as_json);

}  // namespace qvmail_cmd
