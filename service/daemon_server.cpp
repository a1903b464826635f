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

// The answer frame: header, meta and the message.
std::string AnswerFrame(const Answer& answer, std::string_view output) {
  const std::string meta = EncodeAnswer(answer);
  std::string frame = EncodeFrameHeader(FrameKind::kAnswer, static_cast<uint32_t>(meta.size()),
                                        output.size());
  frame += meta;
  frame.append(output);
  return frame;
}

Answer ErrorAnswer(AnswerStatus status, std::string reason) {
  Answer answer;
  answer.status = status;
  answer.reason = std::move(reason);
  return answer;
}

// Reads the regular file `fd` from its offset to its end into `raw`, or sets `too_long` to its
// size when that is more than `limit`. Returns what is wrong, or "".
std::string ReadPassedFile(int fd, uint64_t limit, std::string& raw, uint64_t& too_long) {
  struct stat status{};
  if (fstat(fd, &status) != 0) return std::string("the passed file: ") + std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "the passed descriptor is not a regular file";
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return std::string("the passed file: ") + std::strerror(errno);
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(status.st_size - offset, 0));
  if (size > limit) {
    too_long = size;
    return "";
  }
  raw.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, raw.data() + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("cannot read the passed file: ") + std::strerror(errno);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  raw.resize(done);
  return "";
}

// A scan run on a thread of its own, so that its connection can answer when it takes too long.
struct ScanRun {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::string raw;
  ScanSettings settings;
  DaemonJob job;
  DaemonResult result;
};

}  // namespace

// One connection or scan in flight; the last holder's release frees its place.
class DaemonServer::Slot {
 public:
  explicit Slot(DaemonServer& server) : server_(server) {}
  ~Slot() {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    --server_.active_;
    server_.idle_.notify_all();
  }

 private:
  DaemonServer& server_;
};

DaemonServer::DaemonServer(const DaemonOptions& options, const DaemonLog& log)
    : options_(options), address_(ParseListenAddress(options.socket)), log_(log) {
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw SocketError(std::string("cannot make the stop pipe: ") + std::strerror(errno));
  }
  try {
    listener_ = OpenListener(address_, SOMAXCONN, {options_.socket_mode, options_.socket_group});
    if (address_.kind == ListenAddress::Kind::kUnix) listener_file_ = IdentityOf(address_.path);
  } catch (...) {
    std::string ignored;
    if (listener_ >= 0) close(listener_);
    if (address_.kind == ListenAddress::Kind::kUnix) {
      RemoveOwnUnixSocket(address_.path, listener_file_, ignored);
    }
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    throw;
  }
  fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

DaemonServer::~DaemonServer() {
  close(listener_);
  std::string reason;
  if (address_.kind == ListenAddress::Kind::kUnix &&
      !RemoveOwnUnixSocket(address_.path, listener_file_, reason)) {
    Log(LogPriority::kWarning, reason);
  }
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void DaemonServer::Stop() {
  stopping_ = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stop_pipe_[1], &byte, 1);
}

void DaemonServer::Log(LogPriority priority, const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_(priority, line);
}

void DaemonServer::Serve(const DaemonScanner& scanner) {
  scanner_ = &scanner;
  Log(LogPriority::kInfo, "listening on " + options_.socket);
  while (!stopping_) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) continue;
    if ((entries[0].revents & POLLIN) != 0) Accept();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return active_ == 0; });
  lock.unlock();
  Log(LogPriority::kInfo, "stopped");
}

void DaemonServer::Accept() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const std::string peer = PeerOf(fd, address_.kind == ListenAddress::Kind::kUnix);
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy = active_ >= options_.max_connections;
      if (!busy) ++active_;
    }
    if (busy) {
      const std::string frame = AnswerFrame(
          ErrorAnswer(AnswerStatus::kBusy,
                      "all " + std::to_string(options_.max_connections) + " connections are taken"),
          {});
      [[maybe_unused]] const ssize_t sent =
          send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      Log(LogPriority::kWarning, peer + " busy: all " + std::to_string(options_.max_connections) +
          " connections are taken");
      continue;
    }
    try {
      std::thread([this, fd, peer] { Connection(fd, peer); }).detach();
    } catch (const std::system_error&) {
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
      idle_.notify_all();
    }
  }
}

void DaemonServer::Connection(int fd, const std::string& peer) {
  auto slot = std::make_shared<Slot>(*this);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + std::chrono::seconds(options_.read_timeout);
  FrameReader reader({{FrameKind::kScan, FrameKind::kScanFile}, 64u << 10,
                      options_.max_message_size});
  std::vector<int> passed;
  std::vector<char> buffer(64u << 10);
  std::string refusal;
  bool closed = false;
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
    if (!WaitFor(fd, false, std::min(deadline, now + kStopCheck))) continue;
    const ssize_t got = Receive(fd, buffer.data(), std::min(buffer.size(), reader.Wanted()), passed);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      closed = true;
      break;
    }
    reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }

  auto run = std::make_shared<ScanRun>();
  if (refusal.empty() && !closed && reader.state() == FrameReader::State::kRefused) {
    refusal = reader.error();
  }
  if (refusal.empty() && !closed) {
    refusal = ParseScanSettings(reader.meta(), run->settings);
  }
  const bool by_file = reader.kind() == FrameKind::kScanFile;
  const uint64_t limit = std::min(run->settings.max_message_size, options_.max_message_size);
  run->job.limit = limit;
  if (refusal.empty() && !closed) {
    const size_t valid = static_cast<size_t>(
        std::count_if(passed.begin(), passed.end(), [](int d) { return d >= 0; }));
    if (by_file && (passed.size() != 1 || valid != 1)) {
      refusal = "a request with a passed file needs exactly one descriptor";
    } else if (!by_file && !passed.empty()) {
      refusal = "a request with its message in the frame passes no descriptor";
    } else if (by_file) {
      refusal = ReadPassedFile(passed.front(), limit, run->raw, run->job.too_long);
    } else if (reader.state() == FrameReader::State::kTooLong || reader.body_size() > limit) {
      run->job.too_long = reader.body_size();
    } else {
      run->raw = std::move(reader.body());
    }
  }
  for (const int descriptor : passed) {
    if (descriptor >= 0) close(descriptor);
  }
  if (closed) {
    Log(LogPriority::kWarning, peer + " closed the connection before its request was whole");
    close(fd);
    return;
  }

  DaemonResult result;
  if (!refusal.empty()) {
    result.answer = ErrorAnswer(AnswerStatus::kError, refusal);
    result.log = "refused: " + refusal;
  } else {
    run->job.raw = run->raw;
    run->job.settings = &run->settings;
    bool finished = false;
    try {
      std::thread([this, run, slot] {
        DaemonResult scanned;
        try {
          scanned = (*scanner_)(run->job);
        } catch (const std::exception& error) {
          scanned.answer = ErrorAnswer(AnswerStatus::kError, std::string("the scan failed: ") +
                                                                 error.what());
          scanned.log = "error: " + scanned.answer.reason;
        } catch (...) {
          scanned.answer = ErrorAnswer(AnswerStatus::kError, "the scan failed");
          scanned.log = "error: the scan failed";
        }
        std::lock_guard<std::mutex> lock(run->mutex);
        run->result = std::move(scanned);
        run->done = true;
        run->finished.notify_all();
      }).detach();
      std::unique_lock<std::mutex> lock(run->mutex);
      finished = run->finished.wait_for(lock, std::chrono::seconds(options_.scan_timeout),
                                        [&run] { return run->done; });
      if (finished) result = std::move(run->result);
    } catch (const std::system_error&) {
      result.answer = ErrorAnswer(AnswerStatus::kError, "no thread for the scan");
      result.log = "error: no thread for the scan";
      finished = true;
    }
    if (!finished) {
      result.answer = ErrorAnswer(AnswerStatus::kError,
                                  "the scan took longer than " +
                                      std::to_string(options_.scan_timeout) + " seconds");
      result.log = "error: " + result.answer.reason;
    }
  }

  const uint64_t size = run->job.too_long != 0 ? run->job.too_long : run->raw.size();
  std::string ending;
  try {
    SendAll(fd, AnswerFrame(result.answer, result.output),
            Clock::now() + std::chrono::seconds(options_.read_timeout));
  } catch (const SocketError& error) {
    ending = " (the answer was not taken: " + std::string(error.what()) + ")";
  }
  const bool answered = result.answer.status == AnswerStatus::kDone ||
                        result.answer.status == AnswerStatus::kRejected;
  Log(answered && ending.empty() ? LogPriority::kInfo : LogPriority::kWarning,
      peer + " size=" + std::to_string(size) + " " + result.log + " time=" +
          Milliseconds(started) + ending);
  // A message not read for its size may still be on its way: take it and drop it, so that the
  // client reads the answer rather than a reset connection.
  if (reader.state() == FrameReader::State::kTooLong && ending.empty()) {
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
