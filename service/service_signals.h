// The signals of a long-running service: SIGHUP reloads, SIGTERM and SIGINT stop, SIGUSR1,
// SIGUSR2 and SIGPIPE are ignored. No signal meant to reload ever stops the service.
//
// The signals are caught by a handler that only notes what is asked (a stop, a reload) and wakes
// the process's main thread through a pipe, and the main thread takes them there
// (WaitForServiceSignal); the handler may run on any thread that leaves them unblocked, which is
// harmless. A burst of SIGHUPs is one reload, and a stop is never kept waiting behind reloads
// nor lost, however many signals came before it.
//
// A thread that waits for a signal with sigwait counts as unblocked for it, and takes a signal
// sent to the process whenever it is the first to look: libmilter's signal thread, which waits
// for SIGHUP, SIGTERM and SIGINT and stops the milter on any of them, took a SIGHUP meant to
// reload as it began to wait, whatever the other threads' masks. So a program that runs libmilter
// links the qvmiltersigwait object (milter_signal_thread.cpp), which gives the process a sigwait
// of its own, exported ahead of the C library's: a wait that includes SIGHUP sleeps for good, so
// libmilter's signal thread never takes a signal, and the main thread alone acts on them.
// Nothing else in a service waits for these signals with sigwait.
#pragma once

#include <functional>
#include <string>

namespace qvservice {

enum class ServiceSignal {
  kReload,  // SIGHUP
  kStop,    // SIGTERM, SIGINT, or WakeServiceSignalWaiter
};

// Installs the handlers and the ignores, and unblocks the five signals in the calling thread.
// Call it once, early in the main thread. Throws std::runtime_error when the pipe cannot be made.
void PrepareServiceSignals();

// Blocks the service's signals in the calling thread, and so in the threads it starts after: a
// thread of the service that is not the main one (a server's, which starts a thread per
// connection) calls it first, so that the kernel hands the signals to the main thread, never to
// a short-lived thread whose handler a runtime that runs handlers only between calls (the thread
// sanitizer's) might hold past the thread's end.
void BlockServiceSignals();

// Waits in the main thread for the next signal. PrepareServiceSignals must have been called.
// Every SIGHUP since the last call is one kReload; a stop asked meanwhile comes first, and the
// reloads asked with it are dropped. `signal_number` receives the signal's number (that of the
// first stop; 0 after WakeServiceSignalWaiter).
ServiceSignal WaitForServiceSignal(int& signal_number);

// A service's signal loop, in the main thread: calls `reload` for each kReload, and returns at a
// stop, having given `info` "stopping on SIGTERM" (nothing after WakeServiceSignalWaiter). Never
// returns on SIGHUP. PrepareServiceSignals must have been called.
void ServeSignals(const std::function<void()>& reload,
                  const std::function<void(const std::string& line)>& info);

// Makes the waiting WaitForServiceSignal return kStop (a service's listener failed). Callable
// from any thread, and from a signal handler.
void WakeServiceSignalWaiter();

}  // namespace qvservice
