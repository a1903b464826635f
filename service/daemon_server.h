// The scan daemon: serves the framed protocol of service/daemon_frame.h on one socket, one
// request and one answer per connection, each message through the scanner it is given (the
// pipeline `qvmail scan` runs). It keeps no state between messages.
//
// Limits: a message longer than the service's size limit in force (the pinned settings'
// pipeline.max_message_size, or the request's own, smaller, limit) is not read and is answered as
// the pipeline answers a message too long; the whole request must arrive within read_timeout
// seconds, and the answer must be taken within as long again; a scan that takes longer than
// scan_timeout seconds is answered with an error (the scan finishes in the background, its
// connection slot held until then); beyond max_connections at once, or max_connections_per_user
// from one user of a unix socket, a connection is answered "busy" and closed; so is a request whose
// message would take the bytes of the messages held at once past max_bytes_in_flight. A request
// carries at most the one descriptor of its file: one more, and every descriptor it sent is closed
// at once and the request refused. Out of descriptors, the daemon closes the connection it cannot
// take (with a spare descriptor kept for the purpose) and logs it. A bad or slow client loses its
// own connection and nothing else; every such end is logged with the peer, the refusals of whole
// connections (busy, out of descriptors, a network not allowed) and the clients that go before
// their request is whole at most a few in ten seconds each, with a count of those not written.
//
// Each request kind is answered by its handler (DaemonHandlers: the service core gives a scan's
// and the status's), under the same key, limits and timeout; a kind without a handler is
// refused. A scan's message is the frame's body, or the file passed with a kScanFile; a kStatus
// carries neither. Every connection counts as one in use while it is served.
//
// An inet socket listens beyond loopback only with allow_networks, and takes connections only
// from loopback and those networks. With a key file, requests and answers are authenticated
// (service/frame_key.h): a request without the key's MAC is refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/daemon_frame.h"
#include "service/daemon_messages.h"
#include "service/daemon_socket.h"
#include "service/frame_key.h"
#include "service/log_rate_limit.h"
#include "service/peer_networks.h"
#include "service/service_log.h"
#include "service/service_settings.h"
#include "service/service_state.h"

namespace qvservice {

inline constexpr const char* kDefaultDaemonSocket = "unix:/run/qvmail/scan.sock";

struct DaemonOptions {
  std::string socket = kDefaultDaemonSocket;  // service/listen_socket.h's addresses
  uint32_t socket_mode = 0660;                // a unix socket's mode
  std::string socket_group;                   // a unix socket's group; empty: as created
  uint32_t max_connections = 64;
  uint32_t max_connections_per_user = 48;       // from one uid, on a unix socket
  uint64_t max_bytes_in_flight = 512u << 20;    // messages' bytes held at once, all connections
  std::vector<std::string> allow_networks;      // inet: who may connect besides loopback
  std::string key_file;                         // the shared key; empty: none
  uint32_t read_timeout = 30;    // seconds for the whole request, and for the answer
  uint32_t scan_timeout = 300;   // seconds for one scan
};

// One request to answer. `raw` is borrowed for the call.
struct DaemonJob {
  FrameKind kind = FrameKind::kScan;
  std::string_view raw;      // the message; empty when too_long is set
  uint64_t too_long = 0;     // the message's size when it was not read for being too long
  uint64_t limit = 0;        // the size limit that applied
  const ScanSettings* settings = nullptr;
  // The service's settings the request was taken with (DaemonHandlers::settings); never null.
  std::shared_ptr<const ServiceSettings> service;
};

struct DaemonResult {
  Answer answer;        // kDone, or kFailed with its reason; the report line when asked
  std::string output;   // the message to write, when done
  std::string log;      // what the log line says of the message ("verdict=clean ...")
};

// Answers one request of its kind. Called from many threads at once: it must be thread-safe.
// Whatever it throws is answered as an error (and counted as a failure).
using DaemonHandler = std::function<DaemonResult(const DaemonJob& job)>;

// What a server answers with.
struct DaemonHandlers {
  // The service's settings a request is read and answered with, pinned when its connection is
  // taken: their pipeline.max_message_size is the limit a message is read to. Never empty.
  std::function<std::shared_ptr<const ServiceSettings>()> settings;
  // The kinds served (kScan, kScanFile, kStatus); any other is refused.
  std::map<FrameKind, DaemonHandler> kinds;
};

// Receives each log line (no line break): info for a message answered, warning for a failure
// and a refusal. Never called by two threads at once.
using DaemonLog = std::function<void(LogPriority priority, const std::string& line)>;

class DaemonServer final {
 public:
  // Opens the socket (service/listen_socket.h's OpenListener: a live unix socket is refused, a
  // stale one removed; a unix one made with its mode and group) and reads the key file, so that
  // a service can open them before it gives up root and serve later. Throws SocketError (also
  // for an inet socket beyond loopback without allow_networks, a bad network or key file).
  // `log` must outlive the server.
  DaemonServer(const DaemonOptions& options, const DaemonLog& log);

  // Closes the socket and removes a unix socket's path (when it is still the one opened).
  ~DaemonServer();
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  // Serves with `handlers` (borrowed; they must outlive the call) until Stop(); then stops
  // accepting, answers requests still arriving with an error, waits for the scans in flight to
  // be answered, and returns. At most one call. `state` (borrowed, may be null) counts the
  // connections and the requests refused; the handlers count the messages.
  void Serve(const DaemonHandlers& handlers, ServiceState* state = nullptr);
  // Makes Serve return. Safe from any thread, any number of times.
  void Stop();

 private:
  class Slot;
  void Accept();
  // Out of descriptors: takes the next connection with the spare one, answers it busy and
  // closes it. False when there was none to take.
  bool AcceptWithoutDescriptors();
  void Connection(int fd, const std::string& peer, std::shared_ptr<Slot> slot);
  void Log(LogPriority priority, const std::string& line);
  // A refusal of a whole connection, rate-limited.
  void LogRefusal(const std::string& line) { LogLimited(refusals_, line); }
  void LogLimited(LogRateLimit& limit, const std::string& line);
  void FlushRefusals();
  std::string AnswerFrame(const Answer& answer, std::string_view output,
                          std::string_view nonce) const;
  // Takes `bytes` of the budget for `slot`; false when they would pass it.
  bool Reserve(Slot& slot, uint64_t bytes);

  DaemonOptions options_;
  ListenAddress address_;
  const DaemonHandlers* handlers_ = nullptr;  // while Serve runs
  ServiceState* state_ = nullptr;           // while Serve runs; may be null
  const DaemonLog& log_;
  int listener_ = -1;
  FileIdentity listener_file_;  // the unix socket file this server made
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  uint32_t active_ = 0;  // connections and scans in flight, under mutex_
  std::map<uid_t, uint32_t> per_user_;  // the same by the peer's uid, under mutex_
  uint64_t bytes_in_flight_ = 0;        // under mutex_
  PeerNetworks networks_;
  FrameKey key_;
  int spare_ = -1;  // a descriptor given up to take a connection when there are none left
  std::mutex log_mutex_;
  LogRateLimit refusals_{5, std::chrono::seconds(10)};  // under log_mutex_
  LogRateLimit early_closes_{5, std::chrono::seconds(10)};  // under log_mutex_
};

}  // namespace qvservice
