// The networks an inet listener lets connect: loopback always, others only when listed.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvservice {

class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PeerNetworks final {
 public:
  // Reads each of `networks`: "ADDRESS/BITS" or "ADDRESS" (all its bits), IPv4 or IPv6. Throws
  // NetworkError naming the first bad one.
  explicit PeerNetworks(const std::vector<std::string>& networks = {});

  // True when `address` (an AF_INET or AF_INET6 sockaddr; a v4-mapped v6 address is its v4
  // address) is loopback or in one of the networks.
  bool Allows(const sockaddr* address) const;
  bool empty() const { return networks_.empty(); }

  // True when `address` is a loopback address (127.0.0.0/8, ::1).
  static bool IsLoopback(const sockaddr* address);

 private:
  struct Network {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    unsigned bits = 0;
  };
  std::vector<Network> networks_;
};

}  // namespace qvservice
