/*
 * Turns the text of a listen address into a bound, listening socket, for unix paths and for TCP.
 * ParseListenAddress splits and checks the text; ClaimListenAddress tries the address and gives it
 * up again; OpenListener opens it for good. For a unix path, a stale socket file is cleared first,
 * and the group and mode are set through process state around the bind, which creates the file. A
 * FileIdentity later tells whether the file at the path is still the same one, so that a
 * successor's socket is not removed. Refusals are thrown as SocketError.
 */
#include "service/listen_socket.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "service/peer_networks.h"

namespace qvservice {
namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string Reason(int error) { return std::strerror(error); }

[[noreturn]] void Fail(const ListenAddress& address, const std::string& reason) {
  throw SocketError("socket " + address.text + ": " + reason);
}

// A descriptor closed when it goes, unless released.
class Descriptor final {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // Taking the descriptor by release leaves -1 in the source, so only one of the two destructors
  // closes it.
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

sockaddr_un UnixAddress(const ListenAddress& address) {
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating zero, which the zeroed struct supplies: with
  // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (address.path.size() >= sizeof unix_address.sun_path) {
    Fail(address, "the path is longer than " + std::to_string(sizeof unix_address.sun_path - 1) +
                      " bytes");
  }
  std::memcpy(unix_address.sun_path, address.path.data(), address.path.size());
  return unix_address;
}

// An address `address` resolves to, as a sockaddr of its family.
struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// Every address `address` resolves to, in the resolver's order (never empty).
std::vector<ResolvedAddress> Resolve(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = address.kind == ListenAddress::Kind::kInet6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int code = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (code != 0 || found == nullptr) {
    // EAI_SYSTEM means that the real reason is in errno; other codes have their own texts.
    Fail(address, "host " + address.host + ": " +
                      (code == EAI_SYSTEM ? Reason(errno) : std::string(gai_strerror(code))));
  }
  // Frees the resolver's list on every way out, also when push_back throws.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
  std::vector<ResolvedAddress> all;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    ResolvedAddress resolved;
    std::memcpy(&resolved.storage, each->ai_addr, each->ai_addrlen);
    resolved.length = each->ai_addrlen;
    resolved.family = each->ai_family;
    all.push_back(resolved);
  }
  return all;
}

// "/run/qv/s.sock" gives "/run/qv", "/s.sock" gives "/", and a bare "s.sock" gives ".", the
// working folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Refuses a folder anyone may write that is not sticky. A missing folder is left to the bind,
// which names it.
void CheckUnixFolder(const ListenAddress& address) {
  const std::string folder = FolderOf(address.path);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return;
  // In a sticky folder only a file's owner, the folder's owner or root may remove or rename it, so
  // mode 1777 passes where 0777 is refused.
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
    Fail(address, "its folder " + folder +
                      " may be written by anyone and is not sticky, so anyone could replace the "
                      "socket (chmod o-w or +t " + folder + ")");
  }
}

// The unix socket file at the address: absent, stale (removed here), or refused.
void ClearUnixPath(const ListenAddress& address) {
  CheckUnixFolder(address);
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at the path is refused below as not a socket,
  // whatever it points to.
  if (lstat(address.path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    Fail(address, Reason(errno));
  }
  if (!S_ISSOCK(info.st_mode)) Fail(address, "the file exists and is not a socket");
  const sockaddr_un unix_address = UnixAddress(address);
  Descriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) Fail(address, Reason(errno));
  // The file alone does not tell whether its service still runs; a connection does. Success means
  // that someone listens, and ECONNREFUSED that nobody does. Any other error, such as a lack of
  // permission, proves neither, so the file is left alone.
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address) == 0) {
    Fail(address, "in use: a running service answers on it (stop it first, or choose another socket)");
  }
  const int error = errno;
  if (error != ECONNREFUSED) Fail(address, "cannot tell whether a service answers on it: " + Reason(error));
  // Nothing listens: the file was left by a service that did not stop cleanly.
  if (unlink(address.path.c_str()) != 0 && errno != ENOENT) {
    Fail(address, "cannot remove the stale socket file: " + Reason(errno));
  }
}

// A socket bound to the address, not yet listening. Throws SocketError with the bind's reason.
Descriptor Bind(const ListenAddress& address) {
  if (address.kind == ListenAddress::Kind::kUnix) {
    const sockaddr_un unix_address = UnixAddress(address);
    Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) Fail(address, Reason(errno));
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address) != 0) {
      const int error = errno;
      Fail(address, error == ENOENT ? "its folder does not exist" : Reason(error));
    }
    return fd;
  }
  // Only the first address is bound, whereas ListensBeyondHost looks at all of them. Resolve
  // throws rather than return an empty list, so front() is valid.
  const ResolvedAddress resolved = Resolve(address).front();
  Descriptor fd(socket(resolved.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) Fail(address, Reason(errno));
  const int yes = 1;
  // Lets a restarted service bind while connections of the previous one are still in TIME_WAIT;
  // without it the bind could fail with EADDRINUSE.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&resolved.storage), resolved.length) != 0) {
    const int error = errno;
    Fail(address, error == EADDRINUSE ? "in use: another service listens on it" : Reason(error));
  }
  return fd;
}

}  // namespace

// Works on the text alone: nothing is resolved or opened. For "inet6:8080@[::1]" the rest is
// "8080@[::1]", the port "8080", and the host "::1" once its brackets are stripped.
ListenAddress ParseListenAddress(const std::string& text) {
  ListenAddress address;
  address.text = text;
  for (const char* prefix : {"unix:", "local:"}) {
    if (StartsWith(text, prefix)) {
      address.kind = ListenAddress::Kind::kUnix;
      address.path = text.substr(std::strlen(prefix));
      if (address.path.empty()) throw SocketError("socket " + text + ": no path");
      return address;
    }
  }
  const bool inet6 = StartsWith(text, "inet6:");
  if (!inet6 && !StartsWith(text, "inet:")) {
    throw SocketError("socket " + text +
                      ": expected unix:PATH, inet:PORT@HOST or inet6:PORT@[ADDRESS]");
  }
  address.kind = inet6 ? ListenAddress::Kind::kInet6 : ListenAddress::Kind::kInet;
  const std::string rest = text.substr(text.find(':') + 1);
  const size_t at = rest.find('@');
  // Without an '@', substr takes the whole rest as the port and the host stays empty, which is
  // refused below.
  const std::string port = rest.substr(0, at);
  std::string host = at == std::string::npos ? "" : rest.substr(at + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The order matters: stoul runs only on one to five digits, so it can neither throw nor
  // overflow. "70000" gets that far and fails the range.
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoul(port) >= 1 && std::stoul(port) <= 65535;
  if (!port_ok || host.empty()) {
    throw SocketError("socket " + text + ": expected " + (inet6 ? "inet6" : "inet") +
                      ":PORT@HOST with a port 1-65535 and a host");
  }
  // An IPv6 address under inet: would fail later as "not resolvable"; libmilter would take it
  // for an IPv4 one.
  if (!inet6 && host.find(':') != std::string::npos) {
    throw SocketError("socket " + text + ": an IPv6 address is given as inet6:" + port + "@[" +
                      host + "]");
  }
  address.port = static_cast<uint16_t>(std::stoul(port));
  address.host = host;
  return address;
}

// One address outside loopback is enough for true, since a name may resolve to several. Resolving
// can fail, so this throws SocketError as Bind does.
bool ListensBeyondHost(const ListenAddress& address) {
  if (address.kind == ListenAddress::Kind::kUnix) return false;
  for (const ResolvedAddress& resolved : Resolve(address)) {
    if (!PeerNetworks::IsLoopback(reinterpret_cast<const sockaddr*>(&resolved.storage))) {
      return true;
    }
  }
  return false;
}

// Finds out early whether the address can be had. Nothing stays reserved: the trial socket closes
// on return, so OpenListener goes through the same steps again.
void ClaimListenAddress(const ListenAddress& address) {
  // Must come before the bind, which fails on a path that exists, even when its socket is stale.
  if (address.kind == ListenAddress::Kind::kUnix) ClearUnixPath(address);
  // The trial bind; the socket file it made goes again.
  Descriptor trial = Bind(address);
  if (address.kind == ListenAddress::Kind::kUnix) unlink(address.path.c_str());
}

int OpenListener(const ListenAddress& address, int backlog, const UnixSocketAccess& access) {
  // Lives only around the bind, because the file gets its group and mode at that moment. The
  // optional also restores both when Bind throws.
  std::optional<UnixSocketCreation> creation;
  if (address.kind == ListenAddress::Kind::kUnix) {
    ClearUnixPath(address);
    creation.emplace(address, access);
  }
  Descriptor fd = Bind(address);
  creation.reset();
  if (listen(fd.get(), backlog) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    if (address.kind == ListenAddress::Kind::kUnix) unlink(address.path.c_str());
    Fail(address, "cannot listen: " + Reason(error));
  }
  // From here the caller owns the descriptor and has to close it.
  return fd.release();
}

// Prepares the group and mode that the next socket file will be created with. A constructor that
// throws gets no destructor call, so the umask is changed last, after everything that can fail.
UnixSocketCreation::UnixSocketCreation(const ListenAddress& address,
                                       const UnixSocketAccess& access) {
  if (!access.group.empty()) {
    const struct group* entry = getgrnam(access.group.c_str());
    // The name is looked up first, so a group whose name is all digits wins over the group with
    // that number.
    if (entry == nullptr && access.group.find_first_not_of("0123456789") == std::string::npos) {
      entry = getgrgid(static_cast<gid_t>(std::stoul(access.group)));
    }
    if (entry == nullptr) throw SocketError("socket group '" + access.group + "': no such group");
    const gid_t gid = entry->gr_gid;
    struct stat folder {};
    // In a folder with the set-group-ID bit, new files take the folder's group, so no privilege is
    // needed to give the socket that group.
    const bool folder_gives_it = stat(FolderOf(address.path).c_str(), &folder) == 0 &&
                                 (folder.st_mode & S_ISGID) != 0 && folder.st_gid == gid;
    if (gid != getegid() && !folder_gives_it) {
      // setfsgid answers with the old value whether or not it took; a second call tells.
      const int previous = setfsgid(gid);
      if (static_cast<gid_t>(setfsgid(gid)) != gid) {
        setfsgid(static_cast<gid_t>(previous));
        throw SocketError("socket group '" + access.group +
                          "': only root can make the socket in another group (or give the "
                          "folder " + FolderOf(address.path) +
                          " that group and its set-group-ID bit)");
      }
      old_fsgid_ = previous;
    }
  }
  // bind creates the file with 0777 less the umask: for mode 0660 the mask is 0117, which leaves
  // 0660. The umask is shared by the whole process, so files that other threads create meanwhile
  // are affected too.
  old_umask_ = umask(static_cast<mode_t>(~access.mode & 0777));
}

UnixSocketCreation::~UnixSocketCreation() {
  umask(static_cast<mode_t>(old_umask_));
  // A negative value means that the group was never switched.
  if (old_fsgid_ >= 0) setfsgid(static_cast<gid_t>(old_fsgid_));
}

// The change time is included because an inode number can be reused for a new file. It also moves
// on a chmod, chown or rename, so an identity has to be taken after such changes. A path that
// cannot be examined gives the empty identity.
FileIdentity IdentityOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return {};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

// True also covers the cases with nothing to remove: no identity was recorded, or the path is gone
// or now holds another file. `reason` is set only when the result is false.
bool RemoveOwnUnixSocket(const std::string& path, const FileIdentity& own, std::string& reason) {
  if (own == FileIdentity{} || IdentityOf(path) != own) return true;
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  reason = "cannot remove socket " + path + ": " + Reason(errno);
  return false;
}

}  // namespace qvservice
