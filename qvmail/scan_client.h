// `qvmail scan --daemon ADDRESS`: the filter form as a client of the scan daemon. Light on
// purpose: no engine, no mail library (see qvmail/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qvmail/scan_command.h"
#include "service/daemon_client.h"
#include "service/listen_socket.h"

namespace qvmail_cmd {

// Seconds the client waits for the daemon's answer, connection included, by default.
inline constexpr uint32_t kDefaultDaemonTimeout = 120;
// Seconds `qvmail status` waits for its answer unless told.
inline constexpr uint32_t kStatusTimeout = 10;

// Sends standard input's message to the daemon at `address` (a regular file is passed as its
// descriptor over a unix socket; anything else is read and sent) with the per-message options
// of `request` (--add-header, --strip-infected, --max-message-size), and finishes as the filter
// form does in process: the same output, report line, lines on standard error and exit status.
// A daemon that cannot be reached, or gives no answer within `timeout` seconds, or refuses the
// request, is a failure of ours for the message (exit 75, or the original with --fail-open).
// Whom the client believes to be the daemon (--daemon-key, --daemon-user).
struct DaemonTrustOptions {
  std::string key_file;  // empty: no key
  std::string user;      // empty: root and the user running the client only
};

// The daemon at `address_text` and whom to believe as it. False, after one line through `say`
// naming the option at fault (`address_option` for the address itself), when the address, the
// key file or the user is bad.
bool ResolveDaemonTarget(const std::string& address_text, const DaemonTrustOptions& trust_options,
                         const std::string& address_option,
                         const std::function<void(const std::string&)>& say,
                         qvservice::ListenAddress& address, qvservice::DaemonTrust& trust);

// A key file that cannot be read and an unknown user are refused with one line, exit 2.
int RunScanThroughDaemon(const ScanRequest& request, const std::string& address,
                         uint32_t timeout, const DaemonTrustOptions& trust);

}  // namespace qvmail_cmd
