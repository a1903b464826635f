/*
 * Answers metrics requests over plain sockets from one thread. The constructor settles who may
 * connect and opens the listener, Start launches the accept loop, and each allowed connection is
 * read, answered and closed before the next is accepted. The destructor wakes the loop through a
 * pipe and joins it before closing the descriptors it uses.
 */
#include "service/metrics_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "service/daemon_socket.h"

namespace qvservice {
namespace {

using Clock = std::chrono::steady_clock;

// One deadline covers both reading the request and sending the response, so a slow client holds up
// the others for a bounded time.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr size_t kMaxRequest = 8u << 10;

std::string Response(const char* status, const char* type, const std::string& body) {
  return std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace

MetricsServer::MetricsServer(const std::string& address,
                             const std::vector<std::string>& allow_networks)
    : address_text_(address) {
  const auto refuse = [&address](const std::string& why) {
    return SocketError("--metrics " + address + ": " + why);
  };
  ListenAddress parsed;
  try {
    parsed = ParseListenAddress(address);
    networks_ = PeerNetworks(allow_networks);
  } catch (const std::runtime_error& error) {
    throw refuse(error.what());
  }
  if (parsed.kind == ListenAddress::Kind::kUnix) throw refuse("give inet:PORT@HOST");
  bool beyond = false;
  try {
    // With networks given, the host is not resolved here; Serve then filters each peer by them.
    beyond = networks_.empty() && ListensBeyondHost(parsed);
  } catch (const SocketError& error) {
    throw refuse(error.what());
  }
  if (beyond) {
    throw refuse("listens beyond this host; give --metrics-allow-network with the networks "
                 "that may scrape");
  }
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw refuse(std::string("cannot make the stop pipe: ") + std::strerror(errno));
  }
  try {
    listener_ = OpenListener(parsed, 16);
  } catch (const SocketError& error) {
    // A throwing constructor runs no destructor, so the pipe is closed by hand.
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    throw refuse(error.what());
  }
  // A client may vanish between poll and accept4; a blocking accept would then keep the thread
  // from seeing the stop pipe.
  fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

MetricsServer::~MetricsServer() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stop_pipe_[1], &byte, 1);
  // The join may wait for a connection still being answered, up to its deadline.
  if (thread_.joinable()) thread_.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void MetricsServer::Start(const ServiceState& state) {
  thread_ = std::thread([this, &state] { Serve(state); });
}

void MetricsServer::Serve(const ServiceState& state) {
  for (;;) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // After EINTR both revents are still zero, so the loop polls again.
    if (poll(entries, 2, -1) < 0 && errno != EINTR) return;
    if ((entries[1].revents & POLLIN) != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &from_size,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (networks_.Allows(reinterpret_cast<const sockaddr*>(&from))) Answer(fd, state);
    close(fd);
  }
}

void MetricsServer::Answer(int fd, const ServiceState& state) {
  const Clock::time_point deadline = Clock::now() + kRequestTime;
  std::string request;
  char buffer[2048];
  while (request.find("\r\n\r\n") == std::string::npos &&
         request.find("\n\n") == std::string::npos) {
    if (request.size() > kMaxRequest || !WaitFor(fd, false, deadline)) return;
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  const std::string line = request.substr(0, request.find_first_of("\r\n"));
  const size_t method_end = line.find(' ');
  const std::string method = line.substr(0, method_end);
  // For "GET /metrics?x=1 HTTP/1.0" the spaces are at 3 and 16, so the target is the 12 characters
  // from 4, and the path loses "?x=1". Without a second space the target runs to the line's end.
  const size_t path_end = line.find(' ', method_end + 1);
  const std::string target =
      method_end == std::string::npos ? "" : line.substr(method_end + 1, path_end - method_end - 1);
  const std::string path = target.substr(0, target.find('?'));
  std::string response;
  if (method != "GET" && method != "HEAD") {
    response = Response("405 Method Not Allowed", "text/plain", "GET /metrics only\n");
  } else if (path != "/metrics") {
    response = Response("404 Not Found", "text/plain", "GET /metrics only\n");
  } else {
    response = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                        PrometheusText(state.Report()));
    // HEAD keeps the Content-Length of the body it leaves out: the cut falls just after the blank
    // line.
    if (method == "HEAD") response.resize(response.find("\r\n\r\n") + 4);
  }
  try {
    // A failed send concerns this client only; caught here, it leaves the thread running and Serve
    // closes the connection.
    SendAll(fd, response, deadline);
  } catch (const SocketError&) {
  }
}

}  // namespace qvservice
