/*
 * Moves bytes and descriptors over stream sockets against an absolute deadline, so that one
 * deadline handed to several calls bounds their total. Connect puts its socket in non-blocking
 * mode, and both it and SendAll wait for the socket in WaitFor. Receive does not wait, so a caller
 * that wants to block calls WaitFor first. Connect and SendAll throw SocketError on failure, while
 * Receive leaves errno to its caller. No state is kept between calls, and the descriptors that
 * Connect and Receive hand out belong to the caller.
 */
#include "service/daemon_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvservice {
namespace {

std::string Errno(int error) { return std::strerror(error); }

sockaddr_un UnixAddress(const ListenAddress& address) {
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  // One byte less than sun_path is copied at most (107 of 108 on Linux), so the zero from the
  // initialiser still ends the path.
  std::memcpy(unix_address.sun_path, address.path.data(),
              std::min(address.path.size(), sizeof unix_address.sun_path - 1));
  return unix_address;
}

// The inet address of `address`, resolved numerically or by name.
sockaddr_storage InetAddress(const ListenAddress& address, socklen_t& size) {
  addrinfo hints{};
  hints.ai_family = address.kind == ListenAddress::Kind::kInet6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int code = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (code != 0 || found == nullptr) {
    throw SocketError(address.text + ": cannot resolve " + address.host + ": " +
                      gai_strerror(code));
  }
  sockaddr_storage storage{};
  // The first result is taken; the hints allow one family only, so it matches the kind of address
  // asked for. It must be copied before freeaddrinfo, which owns it.
  std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
  size = found->ai_addrlen;
  freeaddrinfo(found);
  return storage;
}

}  // namespace

int Connect(const ListenAddress& address, std::chrono::steady_clock::time_point deadline,
            bool& refused) {
  refused = false;
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (address.kind == ListenAddress::Kind::kUnix) {
    const sockaddr_un unix_address = UnixAddress(address);
    std::memcpy(&storage, &unix_address, sizeof unix_address);
    size = sizeof unix_address;
  } else {
    storage = InetAddress(address, size);
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(address.text + ": cannot make a socket: " + Errno(errno));
  // Without O_NONBLOCK connect could block past the deadline; with it, a TCP connect returns
  // EINPROGRESS and WaitFor does the waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      if (!WaitFor(fd, true, deadline)) {
        close(fd);
        throw SocketError(address.text + ": no connection within the timeout");
      }
      // Writable means only that the attempt ended. SO_ERROR tells how, and replaces the
      // EINPROGRESS in `error`: 0 when connected, else the cause.
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  if (error != 0) {
    close(fd);
    // EAGAIN is what a unix listener with a full backlog gives, so it counts as worth another try.
    // The flag is set before the throw because the caller reads it after catching; a timeout
    // leaves it false.
    refused = error == ECONNREFUSED || error == ENOENT || error == EAGAIN;
    throw SocketError(address.text + ": cannot connect: " + Errno(error));
  }
  return fd;
}

std::string PeerOf(int fd, bool unix_socket) {
  if (unix_socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return "peer=unknown";
    return "pid=" + std::to_string(credentials.pid) + " uid=" + std::to_string(credentials.uid) +
           " gid=" + std::to_string(credentials.gid);
  }
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return "addr=unknown";
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  // Numeric flags keep a log line from waiting on a name lookup. An IPv6 host gets no brackets:
  // port 5000 on ::1 gives "addr=::1:5000".
  getnameinfo(reinterpret_cast<const sockaddr*>(&storage), size, host, sizeof host, port,
              sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string("addr=") + host + ":" + port;
}

bool PeerUid(int fd, uid_t& uid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  uid = credentials.uid;
  return true;
}

bool WaitFor(int fd, bool writable, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so 0.4 ms counts as passed.
    if (left.count() <= 0) return false;
    pollfd entry{fd, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
    // The cap keeps the value within poll's int; the loop waits again for the rest, so 150 s
    // become waits of 60, 60 and 30.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    // An error or hang-up on the socket also makes poll return above 0: true means that the next
    // call will not block, not that it will succeed.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the following call reports the error
  }
}

void SendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
             int pass_fd) {
  while (!bytes.empty() || pass_fd >= 0) {
    if (!WaitFor(fd, true, deadline)) throw SocketError("no progress within the timeout");
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &pass_fd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    // MSG_DONTWAIT keeps a blocking socket from outlasting the deadline.
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw SocketError(Errno(errno));
    }
    // The first send that succeeds has passed the descriptor, so it is cleared lest the remaining
    // bytes pass it again. After EAGAIN it is still set and goes with the retry. The caller's own
    // descriptor stays open.
    pass_fd = -1;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

ssize_t Receive(int fd, char* buffer, size_t size, std::vector<int>& passed) {
  iovec piece{buffer, size};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (received < 0) return received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The payload is the length less the header. On 64-bit Linux the padded buffer is 24 bytes and
    // the header 16, so 8 bytes are left: room for two descriptors, though it is sized for one.
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      passed.push_back(descriptor);
    }
  }
  // The mark is an entry of `passed` but not a descriptor, so a caller closing the entries must
  // skip it.
  if ((message.msg_flags & MSG_CTRUNC) != 0) passed.push_back(-1);
  return received;
}

}  // namespace qvservice
