/*
 * Decides whether a connecting address is let in. The constructor turns each listed text into
 * address bytes, a family flag and a bit count; Allows passes loopback first, then brings the peer
 * to the same form and tests it against each entry. The list is filled only at construction.
 */
#include "service/peer_networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qvservice {
namespace {

// The address's bytes (4 or 16) and whether it is IPv6, a v4-mapped one read as IPv4.
bool BytesOf(const sockaddr* address, std::array<uint8_t, 16>& bytes, bool& v6) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    v6 = false;
    return true;
  }
  if (address->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr + 12, 4);
    v6 = false;
  } else {
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
    v6 = true;
  }
  return true;
}

bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (a[i] != b[i]) return false;
  }
  // Whole bytes are done. Returning here also keeps a /128 from reading byte 16, past the array.
  // For a /20, two bytes are compared, then 20 % 8 = 4 gives mask 0xf0 for the third.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
  return (a[bits / 8] & mask) == (b[bits / 8] & mask);
}

}  // namespace

PeerNetworks::PeerNetworks(const std::vector<std::string>& networks) {
  for (const std::string& text : networks) {
    const size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    Network network;
    network.v6 = host.find(':') != std::string::npos;
    if (inet_pton(network.v6 ? AF_INET6 : AF_INET, host.c_str(), network.bytes.data()) != 1) {
      throw NetworkError("network '" + text + "': not an IPv4 or IPv6 address");
    }
    const unsigned most = network.v6 ? 128 : 32;
    network.bits = most;
    if (slash != std::string::npos) {
      const std::string bits = text.substr(slash + 1);
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(bits) > most) {
        throw NetworkError("network '" + text + "': the prefix length is 0 to " +
                           std::to_string(most));
      }
      network.bits = static_cast<unsigned>(std::stoul(bits));
    }
    networks_.push_back(network);
  }
}

bool PeerNetworks::IsLoopback(const sockaddr* address) {
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;
  if (!BytesOf(address, bytes, v6)) return false;
  if (!v6) return bytes[0] == 127;
  static const std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == loopback;
}

bool PeerNetworks::Allows(const sockaddr* address) const {
  if (IsLoopback(address)) return true;
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;
  if (!BytesOf(address, bytes, v6)) return false;
  for (const Network& network : networks_) {
    if (network.v6 == v6 && SamePrefix(network.bytes, bytes, network.bits)) return true;
  }
  return false;
}

}  // namespace qvservice
