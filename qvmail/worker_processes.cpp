#include "qvmail/worker_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace qvmail_cmd {
namespace {

static_assert(std::atomic<size_t>::is_always_lock_free,
              "the item counter is shared between processes");

// A record on a worker's pipe: the item's index and the result's length (native order: both ends
// are one program on one machine), then the result. The index kStopped carries the reason a
// worker stopped early instead of a result.
constexpr size_t kHeader = 2 * sizeof(uint64_t);
constexpr uint64_t kStopped = UINT64_MAX;
// A worker's status when its body threw.
constexpr int kWorkerThrew = 70;

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The next-item counter in memory shared with the workers; unmapped when it goes.
class SharedCounter final {
 public:
  SharedCounter() {
    void* memory = mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      throw std::runtime_error(ErrnoText("cannot share memory with worker processes"));
    }
    counter_ = new (memory) std::atomic<size_t>(0);
  }
  ~SharedCounter() { munmap(counter_, sizeof(std::atomic<size_t>)); }
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  std::atomic<size_t>& operator*() const { return *counter_; }

 private:
  std::atomic<size_t>* counter_;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void SendRecord(int fd, uint64_t index, std::string_view payload) {
  std::string record(kHeader + payload.size(), '\0');
  const uint64_t length = payload.size();
  std::memcpy(record.data(), &index, sizeof index);
  std::memcpy(record.data() + sizeof index, &length, sizeof length);
  std::memcpy(record.data() + kHeader, payload.data(), payload.size());
  if (!WriteAll(fd, record.data(), record.size())) {
    throw std::runtime_error(ErrnoText("cannot hand a result to the batch"));
  }
}

// The worker's side, in the forked child: never returns.
[[noreturn]] void RunWorker(int fd, pid_t parent, std::atomic<size_t>& next, size_t count,
                            const WorkerBody& body) {
  // Ends with the batch: a worker left alone would go on changing mail nobody reports.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(kWorkerThrew);
  // The engine names the folder of each scan from the C library's generator, which every
  // worker inherited in one state: each draws its own sequence, so no two make the same name.
  std::srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  int status = kWorkerThrew;
  try {
    status = body(
        [&next, count]() -> std::optional<size_t> {
          const size_t index = next.fetch_add(1);
          if (index >= count) return std::nullopt;
          return index;
        },
        [fd](size_t index, std::string_view result) { SendRecord(fd, index, result); });
  } catch (const std::exception& error) {
    try {
      SendRecord(fd, kStopped, error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      SendRecord(fd, kStopped, "an exception of unknown type");
    } catch (...) {
    }
  }
  std::fflush(nullptr);
  _exit(status);
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // bytes read and not yet a whole record
  std::string stopped;  // the reason the worker sent for stopping early
};

// Hands on each whole record in `worker.pending`; keeps the rest.
void TakeRecords(Worker& worker, size_t count, std::vector<bool>& got,
                 const ResultReceived& received) {
  size_t at = 0;
  while (worker.pending.size() - at >= kHeader) {
    uint64_t index = 0;
    uint64_t length = 0;
    std::memcpy(&index, worker.pending.data() + at, sizeof index);
    std::memcpy(&length, worker.pending.data() + at + sizeof index, sizeof length);
    if (worker.pending.size() - at - kHeader < length) break;
    const std::string_view payload(worker.pending.data() + at + kHeader, length);
    if (index == kStopped) {
      worker.stopped = std::string(payload);
    } else if (index < count && !got[index]) {
      got[index] = true;
      received(index, payload);
    }
    at += kHeader + length;
  }
  worker.pending.erase(0, at);
}

// Reads what the workers send until every pipe is closed.
void Gather(std::vector<Worker>& workers, size_t count, std::vector<bool>& got,
            const ResultReceived& received) {
  std::vector<pollfd> polled;
  std::vector<size_t> which;
  char buffer[65536];
  for (;;) {
    polled.clear();
    which.clear();
    for (size_t w = 0; w < workers.size(); ++w) {
      if (workers[w].fd < 0) continue;
      polled.push_back(pollfd{workers[w].fd, POLLIN, 0});
      which.push_back(w);
    }
    if (polled.empty()) return;
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(ErrnoText("cannot wait for the worker processes"));
    }
    for (size_t p = 0; p < polled.size(); ++p) {
      if (polled[p].revents == 0) continue;
      Worker& worker = workers[which[p]];
      const ssize_t got_bytes = read(worker.fd, buffer, sizeof buffer);
      if (got_bytes < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got_bytes <= 0) {
        close(worker.fd);
        worker.fd = -1;
        continue;
      }
      worker.pending.append(buffer, static_cast<size_t>(got_bytes));
      TakeRecords(worker, count, got, received);
    }
  }
}

std::string Ending(size_t number, const Worker& worker, int status) {
  const std::string who =
      "worker process " + std::to_string(number) + " (pid " + std::to_string(worker.pid) + ")";
  if (WIFSIGNALED(status)) {
    return who + " was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  if (!worker.stopped.empty()) return who + " stopped: " + worker.stopped;
  return who + " exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

WorkerRun RunInWorkers(size_t count, size_t workers, const WorkerBody& body,
                       const ResultReceived& received) {
  SharedCounter next;
  const pid_t parent = getpid();
  std::vector<Worker> started;
  std::string unstarted;
  for (size_t w = 0; w < std::max<size_t>(workers, 1); ++w) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      unstarted = ErrnoText("cannot make a pipe for a worker process");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (const Worker& earlier : started) close(earlier.fd);
      RunWorker(fds[1], parent, *next, count, body);
    }
    close(fds[1]);
    if (pid < 0) {
      unstarted = ErrnoText("cannot start a worker process");
      close(fds[0]);
      break;
    }
    started.push_back(Worker{pid, fds[0], {}, {}});
  }
  if (started.empty()) throw std::runtime_error(unstarted);

  std::vector<bool> got(count, false);
  WorkerRun run;
  try {
    Gather(started, count, got, received);
  } catch (...) {
    for (Worker& worker : started) {
      if (worker.fd >= 0) close(worker.fd);
      kill(worker.pid, SIGKILL);
      while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    throw;
  }
  for (size_t w = 0; w < started.size(); ++w) {
    int status = 0;
    while (waitpid(started[w].pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && started[w].stopped.empty();
    if (!clean) run.failures.push_back(Ending(w + 1, started[w], status));
    if (WIFEXITED(status)) run.worst_status = std::max(run.worst_status, WEXITSTATUS(status));
  }
  const size_t taken = std::min((*next).load(), count);
  for (size_t index = 0; index < count; ++index) {
    if (!got[index]) run.missing.push_back(WorkerRun::Missing{index, index < taken});
  }
  return run;
}

}  // namespace qvmail_cmd
