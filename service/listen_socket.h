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

// The mode and group a unix socket file is made with. They are set while the socket is bound
// (the process's umask and file-system group), never afterwards through its path: whoever may
// write the socket's folder could by then have put a link to another file there.
struct UnixSocketAccess {
  uint32_t mode = 0660;  // permission bits; those above 0777 mean nothing on a socket
  std::string group;     // a group name or number; empty: the process's own
};

// Holds the umask and the file-system group of the calling thread at `access` while it lives,
// so that a unix socket bound meanwhile (by this code or a library's) is made with them; the
// old ones come back when it goes. Only root may make a socket of another group; without root
// the group must be the process's own or the folder's, given by its set-group-ID bit. Throws
// SocketError naming the group, or the folder and why it is refused. Not for an inet address.
// The umask is the process's: hold it at start, before other threads make files.
class UnixSocketCreation final {
 public:
  UnixSocketCreation(const ListenAddress& address, const UnixSocketAccess& access);
  ~UnixSocketCreation();
  UnixSocketCreation(const UnixSocketCreation&) = delete;
  UnixSocketCreation& operator=(const UnixSocketCreation&) = delete;

 private:
  uint32_t old_umask_ = 0;
  int old_fsgid_ = -1;  // -1: unchanged
};

// Reads "unix:PATH" or "local:PATH", "inet:PORT@HOST" (an IPv4 address or a name),
// "inet6:PORT@HOST" (an IPv6 address, bracketed or not, or a name: "inet6:8891@[::1]"). An IPv6
// address under inet: is refused, naming the inet6: form. The host is required: without one a
// listener would take every interface. Throws SocketError.
ListenAddress ParseListenAddress(const std::string& text);

// True when a listener on `address` could be reached from beyond this host: an inet address
// that is not loopback (127.0.0.0/8, ::1; a v4-mapped one as its IPv4 address), the wildcard
// addresses 0.0.0.0 and :: among them, or a name any of whose addresses is not. Decided from the
// resolved addresses alone, before anything is bound, so that a service refuses such an address
// without having listened on it. False for a unix socket. Throws SocketError when the host does
// not resolve.
bool ListensBeyondHost(const ListenAddress& address);

// Makes sure `address` can be listened on, and leaves it free for the caller's bind. A unix
// socket file where a service answers is refused ("in use"); one where nothing answers is
// removed; a file that is no socket is refused. An inet address another listener holds is
// refused. Then a trial bind tells why the address cannot be used, if it cannot (a missing or
// unwritable folder, a port below 1024 without root, an address of no interface). A unix
// socket's folder that anyone may write and that is not sticky is refused, named: anyone could
// replace the socket there. Throws SocketError.
void ClaimListenAddress(const ListenAddress& address);

// ClaimListenAddress, then a stream socket bound to `address` and listening with `backlog`;
// close-on-exec. A unix socket is made with `access` (UnixSocketCreation). Returns its
// descriptor, owned by the caller. Throws SocketError.
int OpenListener(const ListenAddress& address, int backlog, const UnixSocketAccess& access = {});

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
