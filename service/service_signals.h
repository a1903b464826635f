// The signals of a long-running service: SIGHUP reloads, SIGTERM and SIGINT stop, SIGUSR1,
// SIGUSR2 and SIGPIPE are ignored. No signal meant to reload ever stops the service.
//
// The signals are caught by a handler that only writes their number to a pipe, and the
// process's main thread reads them there (WaitForServiceSignal). They are left unblocked in the
// main thread: the kernel then hands a signal sent to the process to the main thread, not to a
// thread of a library that waits for signals of its own (libmilter's stops the milter on SIGHUP).
#pragma once

namespace qvservice {

enum class ServiceSignal {
  kReload,  // SIGHUP
  kStop,    // SIGTERM, SIGINT, or WakeServiceSignalWaiter
};

// Installs the handlers and the ignores, and unblocks the five signals in the calling thread.
// Call it once, early in the main thread. Throws std::runtime_error when the pipe cannot be made.
void PrepareServiceSignals();

// Waits in the main thread for the next signal. PrepareServiceSignals must have been called.
// `signal_number` receives the signal's number (0 after WakeServiceSignalWaiter).
ServiceSignal WaitForServiceSignal(int& signal_number);

// Makes the waiting WaitForServiceSignal return kStop (a service's listener failed). Callable
// from any thread, and from a signal handler.
void WakeServiceSignalWaiter();

}  // namespace qvservice
