// The service's own sigwait, linked into each program that runs libmilter and exported from it,
// so that it is the one libmilter's signal thread calls (service_signals.h).
#include <errno.h>
#include <signal.h>
#include <unistd.h>

// A wait that includes SIGHUP is libmilter's signal thread, the only caller in a service: it
// sleeps for good, so it never takes a signal the main thread is to act on. Any other wait is
// the standard one.
extern "C" int sigwait(const sigset_t* set, int* number) {
  if (sigismember(set, SIGHUP) == 1) {
    for (;;) pause();
  }
  for (;;) {
    const int got = sigwaitinfo(set, nullptr);
    if (got > 0) {
      *number = got;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}
