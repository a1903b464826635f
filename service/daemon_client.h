// The scan daemon's client side: one message sent, one answer read. Light on purpose: sockets
// and the protocol only, no mail library, so that `qvmail scan --daemon` starts fast.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "service/daemon_messages.h"
#include "service/daemon_socket.h"
#include "service/frame_key.h"

namespace qvservice {

struct DaemonReply {
  Answer answer;
  std::string output;  // the message to write, when the answer is done
};

// No answer came; what() is one line naming the daemon and the cause.
class DaemonUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whom the client believes.
struct DaemonTrust {
  FrameKey key;            // with a key, every request is authenticated and so must the answer be
  std::vector<uid_t> uids; // the user ids a unix socket's daemon may have; empty: any
};

// Tries per message: nothing listening, a connection closed before any answer, and "busy" are
// tried again this many times in all (a pause between), within the deadline.
inline constexpr int kDaemonAttempts = 3;

// Asks the daemon at `address` to scan one message: the regular file open at `file` (passed
// over a unix socket; its offset is left as it was) when `file` is not -1, else `raw`
// (borrowed for the call). Returns the daemon's answer, which may be done, failed or error.
// Throws DaemonUnavailable when no answer came by `deadline` or after kDaemonAttempts tries,
// and at once when the daemon is not one `trust` believes (a unix socket's daemon of another
// user, an answer without the key's MAC or with a wrong one).
DaemonReply AskDaemon(const ListenAddress& address, const ScanSettings& settings, int file,
                      std::string_view raw, std::chrono::steady_clock::time_point deadline,
                      const DaemonTrust& trust = {});

// Asks the service at `address` for its status (FrameKind::kStatus), tried and believed as
// AskDaemon's requests are. Returns the answer: done with the status's JSON as `output`, or an
// error. Throws DaemonUnavailable as AskDaemon does.
DaemonReply AskStatus(const ListenAddress& address, std::chrono::steady_clock::time_point deadline,
                      const DaemonTrust& trust = {});

}  // namespace qvservice
