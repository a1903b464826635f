// The service's metrics over HTTP: a tiny HTTP/1.0 responder on a thread of its own, answering
// `GET /metrics` with PrometheusText of the service's state (service/service_state.h), one
// connection at a time, each given at most a few seconds. Any other path is 404, any other
// method 405, a request that does not arrive whole in time or passes 8 KiB is closed unanswered.
//
// It listens on inet or inet6 only (`--metrics inet:9367@127.0.0.1`). As the scan daemon's inet
// socket, it listens beyond loopback only with allow_networks, and answers only loopback and
// those networks.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/listen_socket.h"
#include "service/peer_networks.h"
#include "service/service_state.h"

namespace qvservice {

class MetricsServer final {
 public:
  // Opens the listening socket at `address`, so that a service opens it before it gives up
  // root. Throws SocketError naming `--metrics` and the address: a unix address, one in use,
  // beyond loopback without `allow_networks`, a bad network.
  MetricsServer(const std::string& address, const std::vector<std::string>& allow_networks);
  // Stops the thread, if started, and closes the socket.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Serves `state` (borrowed; it must outlive this object) on a thread of its own. At most once.
  void Start(const ServiceState& state);

 private:
  void Serve(const ServiceState& state);
  void Answer(int fd, const ServiceState& state);

  std::string address_text_;
  PeerNetworks networks_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qvservice
