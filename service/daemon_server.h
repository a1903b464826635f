// The scan daemon: serves the framed protocol of service/daemon_frame.h on one socket, one
// request and one answer per connection, each message through the scanner it is given (the
// pipeline `qvmail scan` runs). It keeps no state between messages.
//
// Limits, each a setting of DaemonOptions: a message longer than max_message_size (or the
// request's own, smaller, limit) is not read and is answered as the pipeline answers a message
// too long; the whole request must arrive within read_timeout seconds, and the answer must be
// taken within as long again; a scan that takes longer than scan_timeout seconds is answered
// with an error (the scan finishes in the background, its connection slot held until then);
// beyond max_connections at once a connection is answered "busy" and closed. A bad or slow
// client loses its own connection and nothing else; every such end is logged with the peer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "service/daemon_messages.h"
#include "service/daemon_socket.h"
#include "service/service_log.h"

namespace qvservice {

inline constexpr const char* kDefaultDaemonSocket = "unix:/run/qvmail/scan.sock";

struct DaemonOptions {
  std::string socket = kDefaultDaemonSocket;  // service/listen_socket.h's addresses
  uint32_t socket_mode = 0660;                // a unix socket's mode
  std::string socket_group;                   // a unix socket's group; empty: as created
  uint64_t max_message_size = 100u << 20;
  uint32_t max_connections = 64;
  uint32_t read_timeout = 30;    // seconds for the whole request, and for the answer
  uint32_t scan_timeout = 300;   // seconds for one scan
};

// One message to scan. `raw` is borrowed for the call.
struct DaemonJob {
  std::string_view raw;      // the message; empty when too_long is set
  uint64_t too_long = 0;     // the message's size when it was not read for being too long
  uint64_t limit = 0;        // the size limit that applied
  const ScanSettings* settings = nullptr;
};

struct DaemonResult {
  Answer answer;        // kDone, or kFailed with its reason; the report line when asked
  std::string output;   // the message to write, when done
  std::string log;      // what the log line says of the message ("verdict=clean ...")
};

// Runs the pipeline on one message. Called from many threads at once: it must be thread-safe.
// Whatever it throws is answered as an error.
using DaemonScanner = std::function<DaemonResult(const DaemonJob& job)>;

// Receives each log line (no line break): info for a message answered, warning for a failure
// and a refusal. Never called by two threads at once.
using DaemonLog = std::function<void(LogPriority priority, const std::string& line)>;

class DaemonServer final {
 public:
  // Opens the socket (service/listen_socket.h's OpenListener: a live unix socket is refused, a
  // stale one removed) and gives a unix one its mode and group, so that a service can open it
  // before it gives up root and serve later. Throws SocketError. `log` must outlive the server.
  DaemonServer(const DaemonOptions& options, const DaemonLog& log);

  // Closes the socket and removes a unix socket's path (when it is still the one opened).
  ~DaemonServer();
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  // Serves with `scanner` (borrowed; it must outlive the call) until Stop(); then stops
  // accepting, answers requests still arriving with an error, waits for the scans in flight to
  // be answered, and returns. At most one call.
  void Serve(const DaemonScanner& scanner);
  // Makes Serve return. Safe from any thread, any number of times.
  void Stop();

 private:
  class Slot;
  void Accept();
  void Connection(int fd, const std::string& peer);
  void Log(LogPriority priority, const std::string& line);

  DaemonOptions options_;
  ListenAddress address_;
  const DaemonScanner* scanner_ = nullptr;  // while Serve runs
  const DaemonLog& log_;
  int listener_ = -1;
  FileIdentity listener_file_;  // the unix socket file this server made
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  uint32_t active_ = 0;  // connections and scans in flight, under mutex_
  std::mutex log_mutex_;
};

}  // namespace qvservice
