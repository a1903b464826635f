// Where a service listens: the address forms it takes, the check that no live service is there
// already, and the listening socket itself (for a service that accepts connections itself; the
// milter's library opens its own, after ClaimListenAddress).
//
// A unix socket file is never taken over: before a "stale" file left by a service that died is
// removed, it is connected to, and when something answers the address is refused. Every
// failure names the address and the system's reason (errno).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qvservice {

// Thrown when an address is malformed, in use or cannot be listened on; what() is one line
// naming the address and the reason.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ListenAddress {
  enum class Kind { kUnix, kInet, kInet6 };
  Kind kind = Kind::kUnix;
  std::string text;  // as given: "unix:/run/qvmail/milter.sock", "inet:8891@127.0.0.1"
  std::string path;  // kUnix: the socket file
  std::string host;  // kInet, kInet6: a name or a numeric address (without brackets)
  uint16_t port = 0; // kInet, kInet6: 1-65535
};

// Reads "unix:PATH" or "local:PATH", "inet:PORT@HOST", "inet6:PORT@HOST" (HOST may be "[::1]").
// The host is required: without one a listener would take every interface. Throws SocketError.
ListenAddress ParseListenAddress(const std::string& text);

// Makes sure `address` can be listened on, and leaves it free for the caller's bind. A unix
// socket file where a service answers is refused ("in use"); one where nothing answers is
// removed; a file that is no socket is refused. An inet address another listener holds is
// refused. Then a trial bind tells why the address cannot be used, if it cannot (a missing or
// unwritable folder, a port below 1024 without root, an address of no interface). Throws
// SocketError.
void ClaimListenAddress(const ListenAddress& address);

// ClaimListenAddress, then a stream socket bound to `address` and listening with `backlog`;
// close-on-exec. Returns its descriptor, owned by the caller. Throws SocketError.
int OpenListener(const ListenAddress& address, int backlog);

// Gives a unix socket file `mode` (0 to 07777) and, unless `group` is empty, the group
// `group`. Throws SocketError naming the group or the file and the reason.
void SetUnixSocketAccess(const std::string& path, uint32_t mode, const std::string& group);

// Which file a path names: its device, inode and change time (an inode number alone is soon
// given to the next file made). All zero when there is none.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && changed_ns == other.changed_ns;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};
FileIdentity IdentityOf(const std::string& path);

// Removes the unix socket file at `path` if it is still `own` (another service may have its
// own there by now). Returns false, with `reason` set, when it could not be removed; true when
// it is gone or no longer ours.
bool RemoveOwnUnixSocket(const std::string& path, const FileIdentity& own, std::string& reason);

}  // namespace qvservice
