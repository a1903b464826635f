// A batch of independent items spread over worker processes forked from this one.
//
// Each worker takes the next item no worker has taken yet (a counter in memory the processes
// share) and sends one result per item back through a pipe of its own; this process gathers
// the results as they come. Forked once the engine and the plug-in are loaded, the workers share
// that memory until they write to it, and each has its own allocator, GLib state and page
// tables: they do not wait on one another's locks, or on one another's unmapping, as threads of
// one process do.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail_cmd {

// In a worker: the index of the next item to process, or nullopt when none is left.
using TakeItem = std::function<std::optional<size_t>()>;
// In a worker: sends the result of item `index`. Throws std::runtime_error when it cannot (this
// process is gone).
using SendResult = std::function<void(size_t index, std::string_view result)>;
// Runs in each worker: processes the items `take` gives, sending the result of each with `send`
// (at most once per item, at any time after taking it). Returns the worker's exit status, 0
// when all went well.
using WorkerBody = std::function<int(const TakeItem& take, const SendResult& send)>;
// In this process: one item's result, as a worker sent it.
using ResultReceived = std::function<void(size_t index, std::string_view result)>;

struct WorkerRun {
  // Items no result came back for, in index order.
  struct Missing {
    size_t index = 0;
    // True: a worker took it and ended before sending its result; false: no worker took it,
    // because every one had ended before.
    bool taken = false;
  };
  std::vector<Missing> missing;
  // One line for each worker that did not exit with status 0 ("worker process 2 (pid 1234)
  // was killed by signal 9", "... exited with status 3", "... stopped: REASON").
  std::vector<std::string> failures;
  // The worst exit status of a worker that exited (0 when all exited with 0).
  int worst_status = 0;
};

// Forks `workers` processes (1 or more) that run `body` over the items 0 to count-1, and calls
// `received` here with each result, in the order they arrive; returns once every worker has
// ended. The calling process must have no other thread (a forked child holds only the calling
// thread) and should have flushed its standard streams. A worker ends with this process: it is
// killed if this process dies first. When a worker cannot be forked the others do its share;
// throws std::runtime_error, one line, when none can be. `received` must not throw.
WorkerRun RunInWorkers(size_t count, size_t workers, const WorkerBody& body,
                       const ResultReceived& received);

}  // namespace qvmail_cmd
