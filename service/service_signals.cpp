#include "service/service_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qvservice {
namespace {

// What has been asked and not yet taken: the first stop's signal number (0 for a wake-up; -1:
// none), and whether a reload is asked. The pipe only wakes the waiter, so a byte it cannot
// take (the pipe full) loses nothing.
std::atomic<int> g_stop{-1};
std::atomic<bool> g_reload{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "set from a signal handler");
int g_pipe[2] = {-1, -1};

void Wake() {
  const int saved = errno;
  const unsigned char byte = 0;
  // A full pipe already holds a wake-up.
  (void)!write(g_pipe[1], &byte, 1);
  errno = saved;
}

void AskStop(int number) {
  int none = -1;
  g_stop.compare_exchange_strong(none, number);
  Wake();
}

void OnSignal(int number) {
  if (number == SIGHUP) {
    g_reload.store(true);
    Wake();
  } else {
    AskStop(number);
  }
}

}  // namespace

void PrepareServiceSignals() {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make the signal pipe: ") + std::strerror(errno));
  }
  // The reading end blocks; the handler's end never does.
  fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  struct sigaction caught {};
  caught.sa_handler = OnSignal;
  sigemptyset(&caught.sa_mask);
  caught.sa_flags = SA_RESTART;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  for (int number : {SIGHUP, SIGTERM, SIGINT}) sigaction(number, &caught, nullptr);
  for (int number : {SIGUSR1, SIGUSR2, SIGPIPE}) sigaction(number, &ignored, nullptr);
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void BlockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, number);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServiceSignal WaitForServiceSignal(int& signal_number) {
  for (;;) {
    // A stop wins over the reloads asked with it, and they are dropped; any number of SIGHUPs
    // since the last wait are one reload.
    const int stop = g_stop.exchange(-1);
    if (stop >= 0) {
      g_reload.store(false);
      signal_number = stop;
      return ServiceSignal::kStop;
    }
    if (g_reload.exchange(false)) {
      signal_number = SIGHUP;
      return ServiceSignal::kReload;
    }
    // A wait of at most a second at a time: a runtime that runs signal handlers only between
    // calls (the thread sanitizer's) gets to run them.
    pollfd readable{g_pipe[0], POLLIN, 0};
    const int ready = poll(&readable, 1, 1000);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    unsigned char wakes[256];
    const ssize_t got = ready > 0 ? read(g_pipe[0], wakes, sizeof wakes) : -1;
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    // The pipe is gone: nothing can be waited for; stop.
    signal_number = 0;
    return ServiceSignal::kStop;
  }
}

void WakeServiceSignalWaiter() { AskStop(0); }

namespace {

// The name a log line gives the stop signal `number`.
const char* StopSignalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

}  // namespace

void ServeSignals(const std::function<void()>& reload,
                  const std::function<void(const std::string& line)>& info) {
  for (;;) {
    int number = 0;
    if (WaitForServiceSignal(number) == ServiceSignal::kReload) {
      reload();
      continue;
    }
    if (number != 0) info(std::string("stopping on ") + StopSignalName(number));
    return;
  }
}

}  // namespace qvservice
