/*
 * Accepts scan-protocol connections and gives each a detached thread that reads one framed
 * request, has a handler process it on a second thread and sends one answer. A place is counted
 * under mutex_ at accept and then owned by a shared Slot, held by both threads, whose destructor
 * gives back the place and its reserved bytes. Serve returns only when that count is zero, so the
 * handlers and state it borrows must live until then. Stop ends the accept loop through a flag and
 * a pipe, and connections still reading look at the same flag.
 */
#include "service/daemon_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "service/daemon_frame.h"
#include "service/mapped_file.h"
#include "service/service_signals.h"

namespace qvservice {
namespace {

using Clock = std::chrono::steady_clock;

// How often a connection waiting for its client looks whether the daemon is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(200);

std::string Milliseconds(Clock::time_point since) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) +
         "ms";
}

Answer ErrorAnswer(AnswerStatus status, std::string reason) {
  Answer answer;
  answer.status = status;
  answer.reason = std::move(reason);
  return answer;
}

// The size of the regular file `fd` from its offset to its end. Returns what is wrong, or "".
std::string PassedFileSize(int fd, uint64_t& offset, uint64_t& size) {
  struct stat status{};
  if (fstat(fd, &status) != 0) return std::string("the passed file: ") + std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "the passed descriptor is not a regular file";
  // The message starts at the descriptor's current offset, not at byte 0: a file of 1000 bytes
  // with the offset at 200 has a size of 800, and an offset past the end gives 0.
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::string("the passed file: ") + std::strerror(errno);
  offset = static_cast<uint64_t>(at);
  size = static_cast<uint64_t>(std::max<off_t>(status.st_size - at, 0));
  return "";
}

std::string BudgetFull(uint64_t budget) {
  return "the messages in flight hold " + std::to_string(budget) +
         " bytes, the most they may (--max-bytes-in-flight)";
}

// An entry can be -1, which Connection tests for, so only real descriptors are closed. Clearing
// the list leaves a second call nothing to close twice.
void CloseAll(std::vector<int>& passed) {
  for (const int descriptor : passed) {
    if (descriptor >= 0) close(descriptor);
  }
  passed.clear();
}

// A scan run on a thread of its own, so that its connection can answer when it takes too long.
struct ScanRun {
  // Guards done and result, which the scan's thread writes and the connection reads. The
  // connection fills in the job and its input before that thread starts.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // job.raw is a view into this string or into the mapping, so the whole struct has to live until
  // the handler returns.
  std::string raw;
  MappedFile mapped;  // a passed file's bytes, in place of raw
  ScanSettings settings;
  DaemonJob job;
  DaemonResult result;
};

}  // namespace

// One connection or scan in flight; the last holder's release frees its place.
// Counted in Accept; holds the connection's bytes of the budget too.
class DaemonServer::Slot {
 public:
  // Counts nothing itself: Accept has already raised active_ and, for a known user, per_user_. The
  // destructor lowers both, so a Slot made without that step would upset the counts.
  Slot(DaemonServer& server, bool by_user, uid_t uid) : server_(server), by_user_(by_user), uid_(uid) {}
  ~Slot() {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    --server_.active_;
    // The entry is erased when it reaches zero, so that the map does not grow with each user ever
    // seen.
    if (by_user_ && --server_.per_user_[uid_] == 0) server_.per_user_.erase(uid_);
    server_.bytes_in_flight_ -= reserved_;
    // Notified with the mutex still held, so Serve cannot wake, find no one active and let the
    // server be destroyed while idle_ is in use here.
    server_.idle_.notify_all();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  friend class DaemonServer;
  DaemonServer& server_;
  bool by_user_;
  uid_t uid_;
  // The sum of this connection's successful Reserve calls.
  uint64_t reserved_ = 0;  // under the server's mutex_
};

DaemonServer::DaemonServer(const DaemonOptions& options, const DaemonLog& log)
    : options_(options), address_(ParseListenAddress(options.socket)), log_(log) {
  // Non-blocking, so that the write in Stop cannot hang on a full pipe.
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw SocketError(std::string("cannot make the stop pipe: ") + std::strerror(errno));
  }
  try {
    // The inner try puts the socket's address before a problem with the networks or the key file.
    try {
      networks_ = PeerNetworks(options_.allow_networks);
      if (!options_.key_file.empty()) key_ = FrameKey::Load(options_.key_file);
    } catch (const std::runtime_error& error) {
      throw SocketError(std::string("socket ") + options_.socket + ": " + error.what());
    }
    // Tested before OpenListener, so that no port is open, even briefly, without a list of
    // networks.
    if (networks_.empty() && ListensBeyondHost(address_)) {
      throw SocketError("socket " + options_.socket +
                        ": listens beyond this host; give --allow-network with the networks "
                        "that may connect (and a key, --scan-key)");
    }
    // A descriptor kept in reserve for AcceptWithoutDescriptors to give up when the process has
    // run out. If this open fails, it is tried again there.
    spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    listener_ = OpenListener(address_, SOMAXCONN, {options_.socket_mode, options_.socket_group});
    // Kept for RemoveOwnUnixSocket, which the destructor and the handler below call with it.
    if (address_.kind == ListenAddress::Kind::kUnix) listener_file_ = IdentityOf(address_.path);
  } catch (...) {
    // The destructor does not run when a constructor throws, so what was opened so far is released
    // here. The throw may come before either descriptor exists, hence the tests.
    std::string ignored;
    if (listener_ >= 0) close(listener_);
    if (spare_ >= 0) close(spare_);
    if (address_.kind == ListenAddress::Kind::kUnix) {
      RemoveOwnUnixSocket(address_.path, listener_file_, ignored);
    }
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    throw;
  }
  // Accept loops until nothing is waiting; on a blocking listener its last accept4 would hang, and
  // Stop would go unnoticed.
  fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

// If Serve was started it must have returned first, since connection and scan threads use these
// members until then.
DaemonServer::~DaemonServer() {
  close(listener_);
  if (spare_ >= 0) close(spare_);
  std::string reason;
  if (address_.kind == ListenAddress::Kind::kUnix &&
      !RemoveOwnUnixSocket(address_.path, listener_file_, reason)) {
    Log(LogPriority::kWarning, reason);
  }
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void DaemonServer::Stop() {
  // Set before the byte is written, so that the loop finds it true when the pipe wakes poll.
  // Should the write fail, poll's limit of one second brings the loop round to the flag anyway.
  stopping_ = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stop_pipe_[1], &byte, 1);
}

void DaemonServer::Log(LogPriority priority, const std::string& line) {
  // Connection threads log at the same time; the mutex lets one at a time into log_.
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_(priority, line);
}

void DaemonServer::LogLimited(LogRateLimit& limit, const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::string note;
  if (limit.Admit(Clock::now(), note)) log_(LogPriority::kWarning, line + note);
}

// Called after each poll, which ends within a second even when idle, so a limit's pending line
// comes out without another refusal to trigger it.
void DaemonServer::FlushRefusals() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  for (LogRateLimit* limit : {&refusals_, &early_closes_}) {
    const std::string line = limit->Flush(Clock::now());
    if (!line.empty()) log_(LogPriority::kWarning, line);
  }
}

std::string DaemonServer::AnswerFrame(const Answer& answer, std::string_view output,
                                      std::string_view nonce) const {
  const std::string meta = EncodeAnswer(answer);
  // The header says whether a MAC follows, so it depends on the key as the MAC itself does.
  std::string frame = EncodeFrameHeader(FrameKind::kAnswer, static_cast<uint32_t>(meta.size()),
                                        output.size(), !key_.empty());
  // Computed while frame holds the header alone, since the MAC takes header, meta and output as
  // separate parts. Appending the meta first would put it into the MAC twice.
  const std::string mac =
      key_.empty() ? std::string() : key_.Mac(nonce, frame, meta, output);
  frame += meta;
  frame.append(output);
  frame += mac;
  return frame;
}

bool DaemonServer::Reserve(Slot& slot, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares with what is left instead of adding, so that a huge size cannot wrap round: with a
  // budget of 100 and 70 in flight, 30 fits and 31 does not. The min keeps the subtraction from
  // going below zero.
  if (bytes > options_.max_bytes_in_flight - std::min(bytes_in_flight_, options_.max_bytes_in_flight)) {
    return false;
  }
  bytes_in_flight_ += bytes;
  // Recorded in the slot too, whose destructor gives the bytes back; no other code has to.
  slot.reserved_ += bytes;
  return true;
}

void DaemonServer::Serve(const DaemonHandlers& handlers, ServiceState* state) {
  // Its connections' threads, started from this one, leave the signals to the main thread.
  BlockServiceSignals();
  // Set before the first Accept, because the connection threads read both without a lock.
  handlers_ = &handlers;
  state_ = state;
  Log(LogPriority::kInfo, "listening on " + options_.socket);
  while (!stopping_) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int ready = poll(entries, 2, 1000);
    FlushRefusals();
    // Covers the timeout and a poll interrupted by a signal; both go back to the test of
    // stopping_.
    if (ready <= 0) continue;
    if ((entries[0].revents & POLLIN) != 0) Accept();
  }
  // A scan that outlived its timeout still holds its Slot, so this also waits for scans whose
  // clients have been answered.
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return active_ == 0; });
  lock.unlock();
  Log(LogPriority::kInfo, "stopped listening on " + options_.socket);
}

// Returns true when a connection was taken off the queue, which tells Accept to try the next one,
// and false to end its round.
bool DaemonServer::AcceptWithoutDescriptors() {
  if (spare_ < 0) spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_ < 0) {
    // Not even the spare came back: a pause, not a spin, until a descriptor is free.
    LogRefusal("busy: out of descriptors, and the spare one is taken (LimitNOFILE)");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }
  // Frees one descriptor for accept4 to use. Another thread may take it first; the accept then
  // fails and the client stays in the queue.
  close(spare_);
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    const std::string frame = AnswerFrame(
        ErrorAnswer(AnswerStatus::kBusy, "the daemon is out of descriptors"), {}, {});
    [[maybe_unused]] const ssize_t sent =
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
  }
  // Reopened after the connection is closed, as only then is its descriptor free again.
  spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  LogRefusal("busy: out of descriptors, a connection was answered busy and closed (LimitNOFILE, "
             "--max-connections)");
  return fd >= 0;
}

void DaemonServer::Accept() {
  const bool unix_socket = address_.kind == ListenAddress::Kind::kUnix;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &from_size,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        if (AcceptWithoutDescriptors()) continue;
        return;
      }
      // These errors concern one connection or a signal, so the loop goes on; others, such as
      // EAGAIN for an empty queue, end the round.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;
    }
    const std::string peer = PeerOf(fd, unix_socket);
    if (!unix_socket && !networks_.Allows(reinterpret_cast<const sockaddr*>(&from))) {
      close(fd);
      LogRefusal(peer + " refused: not in the networks allowed (--allow-network)");
      continue;
    }
    uid_t uid = 0;
    // False on an inet socket or when the uid cannot be read; such a connection counts against
    // max_connections alone.
    const bool by_user = unix_socket && PeerUid(fd, uid);
    std::string busy;
    {
      // The limits are tested and the counts raised under one lock, in step with the Slots that
      // connection and scan threads release meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      if (active_ >= options_.max_connections) {
        busy = "all " + std::to_string(options_.max_connections) + " connections are taken";
      } else if (by_user && per_user_[uid] >= options_.max_connections_per_user) {
        busy = "user " + std::to_string(uid) + " has " +
               std::to_string(options_.max_connections_per_user) +
               " connections, the most one user may";
        // The indexing in the test above creates a zero entry for a user not seen before; if that
        // user is refused all the same, which takes a limit of 0, the entry goes again.
        if (per_user_[uid] == 0) per_user_.erase(uid);
      } else {
        ++active_;
        if (by_user) ++per_user_[uid];
      }
    }
    if (!busy.empty()) {
      const std::string frame = AnswerFrame(ErrorAnswer(AnswerStatus::kBusy, busy), {}, {});
      // One attempt without blocking: this thread accepts for everyone and must not wait for a
      // client to read.
      [[maybe_unused]] const ssize_t sent =
          send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      LogRefusal(peer + " busy: " + busy);
      continue;
    }
    std::shared_ptr<Slot> slot;
    try {
      slot = std::make_shared<Slot>(*this, by_user, uid);
      std::thread([this, fd, peer, slot] { Connection(fd, peer, slot); }).detach();
    } catch (const std::exception&) {
      close(fd);
      // Without a Slot no destructor will lower the counts, so it is done by hand. When the Slot
      // exists and only the thread failed, its release does this, and doing it here as well would
      // count twice.
      if (!slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        if (by_user && --per_user_[uid] == 0) per_user_.erase(uid);
        idle_.notify_all();
      }
    }
  }
}

// Goes through reading, checking, finding the message, scanning and answering. At most one of
// refusal, busy and closed gets set, and the first one set turns off the checks and steps that
// follow it.
void DaemonServer::Connection(int fd, const std::string& peer, std::shared_ptr<Slot> slot) {
  // Pairs ConnectionOpened with ConnectionClosed on every way out of the function, the early
  // returns included.
  struct InUse {
    ServiceState* state;
    explicit InUse(ServiceState* s) : state(s) {
      if (state != nullptr) state->ConnectionOpened();
    }
    ~InUse() {
      if (state != nullptr) state->ConnectionClosed();
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
  } in_use(state_);
  const Clock::time_point started = Clock::now();
  // One deadline for the whole request, not renewed by each read, so a client that trickles its
  // bytes holds its place no longer than one that sends nothing.
  const Clock::time_point deadline = started + std::chrono::seconds(options_.read_timeout);
  // The service's settings this request is answered with, whatever reload comes meanwhile.
  const std::shared_ptr<const ServiceSettings> pinned = handlers_->settings();
  const uint64_t max_size = pinned->pipeline.max_message_size;
  std::vector<FrameKind> kinds;
  for (const auto& [kind, handler] : handlers_->kinds) kinds.push_back(kind);
  FrameReader reader({kinds, 64u << 10, max_size});
  std::vector<int> passed;
  std::vector<char> buffer(64u << 10);
  std::string refusal;
  std::string busy;
  bool closed = false;
  bool header_checked = false;
  bool unread = false;  // refused with the rest of its frame still to come
  while (reader.state() == FrameReader::State::kReading) {
    if (stopping_) {
      refusal = "the daemon is stopping";
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      refusal = "the request did not arrive within " + std::to_string(options_.read_timeout) +
                " seconds";
      break;
    }
    // Waits until the deadline or the next stop check, whichever is sooner. A false result does
    // not say which it was; the tests at the top of the loop find out.
    if (!WaitFor(fd, false, std::min(deadline, now + kStopCheck))) continue;
    const ssize_t got = Receive(fd, buffer.data(), std::min(buffer.size(), reader.Wanted()), passed);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Tested before got, so that unwanted descriptors are closed and refused whatever the read
    // itself returned.
    if (passed.size() > 1 || std::count(passed.begin(), passed.end(), -1) != 0) {
      CloseAll(passed);
      refusal = "a request passes at most one descriptor";
      break;
    }
    if (got <= 0) {
      closed = true;
      break;
    }
    reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(got)));
    // Runs once, in the first round that has the whole header, so that the body is not reserved
    // twice.
    if (!header_checked && reader.HasHeader() && reader.state() != FrameReader::State::kRefused) {
      header_checked = true;
      if (reader.kind() != FrameKind::kScanFile && !passed.empty()) {
        CloseAll(passed);
        refusal = "a request with its message in the frame passes no descriptor";
        break;
      }
      // A request without the key's MAC, or with one for a daemon without a key, is refused
      // before its meta and body are read.
      if (key_.empty() == reader.has_mac()) {
        refusal = key_.empty()
                      ? "the request is authenticated, and this daemon has no key (--scan-key)"
                      : "the request is not authenticated, and this daemon has a key (--scan-key)";
        unread = true;
        break;
      }
      // The body's bytes are taken from the budget before they come.
      if (reader.body_size() != 0 && reader.body_size() <= max_size &&
          !Reserve(*slot, reader.body_size())) {
        busy = BudgetFull(options_.max_bytes_in_flight);
        break;
      }
    }
  }

  // Shared with the scan's thread, which after a timeout outlives this function and still uses the
  // job, its settings and its bytes.
  auto run = std::make_shared<ScanRun>();
  if (refusal.empty() && busy.empty() && !closed && reader.state() == FrameReader::State::kRefused) {
    refusal = reader.error();
  }
  if (refusal.empty() && busy.empty() && !closed) {
    // The meta is parsed before the MAC is verified, because the MAC covers the nonce that the
    // meta carries.
    refusal = ParseScanSettings(reader.meta(), run->settings);
  }
  if (refusal.empty() && busy.empty() && !closed && !key_.empty() &&
      reader.state() == FrameReader::State::kComplete &&
      !key_.Verify(reader.mac(), run->settings.nonce, reader.header(), reader.meta(),
                   reader.body())) {
    refusal = "the request's MAC is not this daemon's key's";
  }
  const bool by_file = reader.kind() == FrameKind::kScanFile;
  // A request that brings no message (a status) passes no file either.
  const bool no_message = !by_file && !CarriesBody(reader.kind());
  // The smaller limit wins: with 20 MB allowed by the service, a client asking for 50 MB gets 20,
  // and one asking for 10 MB gets 10.
  const uint64_t limit = std::min(run->settings.max_message_size, max_size);
  run->job.limit = limit;
  bool mapped = false;
  if (refusal.empty() && busy.empty() && !closed) {
    if (no_message) {
      if (!passed.empty()) refusal = "a request without a message passes no descriptor";
    } else if (by_file && passed.size() != 1) {
      refusal = "a request with a passed file needs exactly one descriptor";
    } else if (!by_file && !passed.empty()) {
      refusal = "a request with its message in the frame passes no descriptor";
    } else if (by_file) {
      uint64_t offset = 0;
      uint64_t size = 0;
      refusal = PassedFileSize(passed.front(), offset, size);
      // Too long is not a refusal: the handler is still called, with an empty message and the size
      // in too_long.
      if (refusal.empty() && size > limit) {
        run->job.too_long = size;
      } else if (refusal.empty() && !Reserve(*slot, size)) {
        busy = BudgetFull(options_.max_bytes_in_flight);
      } else if (refusal.empty()) {
        // Mapped, not copied: a sparse file costs no memory until the scan reads it.
        refusal = run->mapped.Map(passed.front(), offset, size);
        mapped = refusal.empty();
      }
    } else if (reader.state() == FrameReader::State::kTooLong || reader.body_size() > limit) {
      // Covers a body that was not read for the service's limit, and one that was read whole but
      // passes the client's own lower limit. Neither is handed on as raw.
      run->job.too_long = reader.body_size();
    } else {
      run->raw = std::move(reader.body());
    }
  }
  // Every path out of the reading loop comes through here. A memory mapping stays valid after the
  // descriptor it was made from is closed.
  CloseAll(passed);
  if (closed) {
    LogLimited(early_closes_, peer + " closed the connection before its request was whole");
    close(fd);
    return;
  }
  if (!busy.empty()) {
    LogRefusal(peer + " busy: " + busy);
    const std::string frame =
        AnswerFrame(ErrorAnswer(AnswerStatus::kBusy, busy), {}, run->settings.nonce);
    try {
      SendAll(fd, frame, Clock::now() + std::chrono::seconds(options_.read_timeout));
    } catch (const SocketError&) {
    }
    // The body the client is sending is taken and dropped, so that it reads the answer rather
    // than a reset connection.
    shutdown(fd, SHUT_WR);
    const Clock::time_point drain_end = Clock::now() + std::chrono::seconds(options_.read_timeout);
    // Ends when the client closes, on a real receive error, on Stop, or when WaitFor reports
    // nothing to read, which here ends the loop instead of trying again.
    while (!stopping_ && WaitFor(fd, false, std::min(drain_end, Clock::now() + kStopCheck))) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    close(fd);
    return;
  }

  DaemonResult result;
  if (!refusal.empty()) {
    result.answer = ErrorAnswer(AnswerStatus::kError, refusal);
    result.log = "refused: " + refusal;
    // Counted here because no handler sees this request.
    if (state_ != nullptr) state_->CountUnscanned(Unscanned::kRefused, Action::kFail);
  } else {
    run->job.raw = mapped ? run->mapped.bytes() : std::string_view(run->raw);
    run->job.settings = &run->settings;
    run->job.kind = reader.kind();
    // The job shares the pinned settings, so they last as long as the scan, even past the end of
    // this function.
    run->job.service = std::move(pinned);
    // The reader was given the keys of this same map as the kinds it takes, which is what the
    // lookup relies on.
    const DaemonHandler& handler = handlers_->kinds.at(reader.kind());
    bool finished = false;
    try {
      // Capturing slot keeps the place and the reserved bytes taken until the scan really ends;
      // otherwise scans that timed out would pile up beyond the limits. The handler is borrowed,
      // and Serve's wait for the last Slot keeps it valid.
      std::thread([this, run, slot, &handler] {
        DaemonResult scanned;
        // An exception that left this thread would end the whole process, so each one becomes an
        // error answer.
        try {
          scanned = handler(run->job);
        } catch (const std::exception& error) {
          scanned.answer = ErrorAnswer(AnswerStatus::kError, std::string("the scan failed: ") +
                                                                 error.what());
          scanned.log = "error: " + scanned.answer.reason;
          if (state_ != nullptr) state_->CountUnscanned(Unscanned::kFailed, Action::kFail);
        } catch (...) {
          scanned.answer = ErrorAnswer(AnswerStatus::kError, "the scan failed");
          scanned.log = "error: the scan failed";
          if (state_ != nullptr) state_->CountUnscanned(Unscanned::kFailed, Action::kFail);
        }
        // Asked after the handler, since the file can shrink at any time during the scan. The
        // result is replaced whole, so that no output made from the cut file is sent.
        if (run->mapped.Cut()) {
          scanned = DaemonResult();
          scanned.answer = ErrorAnswer(AnswerStatus::kError,
                                       "the passed file was shortened while it was scanned");
          scanned.log = "error: " + scanned.answer.reason;
        }
        std::lock_guard<std::mutex> lock(run->mutex);
        run->result = std::move(scanned);
        run->done = true;
        run->finished.notify_all();
      }).detach();
      std::unique_lock<std::mutex> lock(run->mutex);
      // The predicate covers a scan that finished before the wait began as well as spurious
      // wake-ups.
      finished = run->finished.wait_for(lock, std::chrono::seconds(options_.scan_timeout),
                                        [&run] { return run->done; });
      if (finished) result = std::move(run->result);
    } catch (const std::system_error&) {
      result.answer = ErrorAnswer(AnswerStatus::kError, "no thread for the scan");
      result.log = "error: no thread for the scan";
      // Keeps the timeout answer below from replacing this one.
      finished = true;
    }
    // The scan is not cancelled: it runs on, and its result stays in run and goes with it.
    if (!finished) {
      result.answer = ErrorAnswer(AnswerStatus::kError,
                                  "the scan took longer than " +
                                      std::to_string(options_.scan_timeout) + " seconds");
      result.log = "error: " + result.answer.reason;
    }
  }

  // A message that was too long has an empty raw, so the log takes its announced size; a refused
  // request is logged with size 0.
  const uint64_t size = run->job.too_long != 0 ? run->job.too_long : run->job.raw.size();
  std::string ending;
  try {
    // The client gets a fresh period to take the answer, however long the scan took.
    SendAll(fd, AnswerFrame(result.answer, result.output, run->settings.nonce),
            Clock::now() + std::chrono::seconds(options_.read_timeout));
  } catch (const SocketError& error) {
    ending = " (the answer was not taken: " + std::string(error.what()) + ")";
  }
  // A rejected message is an ordinary verdict and is logged at info like a done one; failures,
  // refusals and answers not taken are warnings.
  const bool answered = result.answer.status == AnswerStatus::kDone ||
                        result.answer.status == AnswerStatus::kRejected;
  Log(answered && ending.empty() ? LogPriority::kInfo : LogPriority::kWarning,
      peer + " size=" + std::to_string(size) + " " + result.log + " time=" +
          Milliseconds(started) + ending);
  // A message not read (for its size, or refused before it came) may still be on its way: take
  // it and drop it, so that the client reads the answer rather than a reset connection.
  if ((reader.state() == FrameReader::State::kTooLong || unread) && ending.empty()) {
    // Closes the sending side alone: the client sees the end of the answer while its own bytes are
    // still received.
    shutdown(fd, SHUT_WR);
    const Clock::time_point drain_end = Clock::now() + std::chrono::seconds(options_.read_timeout);
    while (!stopping_ && WaitFor(fd, false, std::min(drain_end, Clock::now() + kStopCheck))) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  close(fd);
}

}  // namespace qvservice
