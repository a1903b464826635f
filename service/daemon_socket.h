// The scan daemon's connections: a client's connect, the peer's credentials, and sending and
// receiving with a deadline and passed descriptors. Plain POSIX sockets, no state; the
// addresses and the listener are service/listen_socket.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "service/listen_socket.h"

namespace qvservice {

// Connects to `address` by `deadline`. Returns the connected socket (close-on-exec). Throws
// SocketError; `refused` is set when nothing listens there (no socket file, connection refused),
// the case in which another try may find a daemon started meanwhile.
int Connect(const ListenAddress& address, std::chrono::steady_clock::time_point deadline,
            bool& refused);

// Who is at the other end of accepted socket `fd`: "pid=P uid=U gid=G" for a unix socket
// (SO_PEERCRED), "addr=HOST:PORT" for an inet one.
std::string PeerOf(int fd, bool unix_socket);

// The user id of the process at the other end of unix socket `fd` (SO_PEERCRED: for a
// listening peer, the one it had when it listened). False when it cannot be told.
bool PeerUid(int fd, uid_t& uid);

// Waits until `fd` is readable (or writable) or `deadline` passes. Returns false on timeout.
bool WaitFor(int fd, bool writable, std::chrono::steady_clock::time_point deadline);

// Sends all of `bytes` by `deadline`, with `pass_fd` (when not -1) passed along with the first
// of them (SCM_RIGHTS). Throws SocketError naming the cause, or the timeout.
void SendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
             int pass_fd = -1);

// One non-blocking receive of at most `size` bytes into `buffer` (recvmsg); descriptors passed
// with them are appended to `passed` (close-on-exec), at most two a call: the kernel closes the
// rest at once, and a -1 marks that it did. Returns what recvmsg returns.
ssize_t Receive(int fd, char* buffer, size_t size, std::vector<int>& passed);

}  // namespace qvservice
