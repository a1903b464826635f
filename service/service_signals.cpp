#include "service/service_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qvservice {
namespace {

int g_pipe[2] = {-1, -1};

void Post(unsigned char number) {
  const int saved = errno;
  // A full pipe already holds a signal to act on; this one may go.
  (void)!write(g_pipe[1], &number, 1);
  errno = saved;
}

void OnSignal(int number) { Post(static_cast<unsigned char>(number)); }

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
  unsigned char number = 0;
  for (;;) {
    // A wait of at most a second at a time: a runtime that runs signal handlers only between
    // calls (the thread sanitizer's) gets to run them.
    pollfd readable{g_pipe[0], POLLIN, 0};
    const int ready = poll(&readable, 1, 1000);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t got = ready > 0 ? read(g_pipe[0], &number, 1) : -1;
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    // The pipe is gone: nothing can be waited for; stop.
    signal_number = 0;
    return ServiceSignal::kStop;
  }
  signal_number = number;
  return number == SIGHUP ? ServiceSignal::kReload : ServiceSignal::kStop;
}

void WakeServiceSignalWaiter() { Post(0); }

}  // namespace qvservice
