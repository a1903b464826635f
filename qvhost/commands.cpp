/*
 * Carries out one request on a parameter tree read from a file and turns what happened into an
 * exit status. Execute converts the arguments and loads the tree, then opens the events file and
 * the output, and hands over to RunOnTree. That runs the command, lets go of the tree, session and
 * plug-in, counts what is still live, and commits the text last. FinishEvents comes after all of
 * it, because a failed log write overrides the status reached so far.
 */
#include "qvhost/commands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "hostkit/atomic_output.h"
#include "qvhost/commands_internal.h"
#include "qvhost/tree_file.h"
#include "runtime/console.h"
#include "runtime/files.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace qvhost {
namespace {

template <class Number>
bool ParseDecimal(const std::string& text, Number& number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  // The whole text must be consumed: "12x" yields 12 but stops before the x and is refused. A
  // leading space or plus sign matches nothing, and a number too large for `Number` sets `error`.
  return error == std::errc() && stop == end && !text.empty();
}

// Converts just the arguments the command uses; the first bad one throws UsageError, before the
// tree file is read.
void Prepare(const Request& request, Prepared& prepared) {
  const std::string& command = request.command;
  if (command == "get" || command == "set") {
    prepared.path = WideArgument(request.path, "PATH");
  } else if (command != "run" && command != "dump") {
    prepared.path = WideArgument(request.path, "CONTAINER");
  }
  if (command == "add-node" || command == "add-array") {
    prepared.name = WideArgument(request.name, "NAME");
  }
  if (command == "set") {
    prepared.value = ParseScalar(request.kind, request.value, "VALUE");
  }
  if (command == "get" && request.has_default) {
    if (request.kind == "node") throw UsageError("get: --default does not go with --as node");
    prepared.value = ParseScalar(request.kind, request.value, "--default");
  }
  if (command == "run") {
    prepared.call_name = WideArgument(request.call_name, "--command");
    try {
      // Loaded during preparation, so a library that cannot be loaded is refused as a usage error
      // before the command starts.
      prepared.plugin =
          hostkit::Plugin::Load(hostkit::ResolvePluginPath(request.plugin, "QVHOST_PLUGIN"));
    } catch (const std::runtime_error& error) {
      throw UsageError(error.what());
    }
  }
}

// Runs the command on its tree; everything of the host is released, and the audit logged,
// before the result is written.
int RunOnTree(const Request& request, Prepared& prepared, hostkit::EventLog& log,
              hostkit::Output& output, HostTree loaded) {
  Outcome outcome;
  {
    // Moved into this inner block so that the tree is gone before the live counts are taken. The
    // session is declared after it and therefore ends first.
    HostTree tree = std::move(loaded);
    hostkit::HostSession session(log, request.trace, request.fault, request.strict);
    try {
      if (request.command == "run") {
        outcome = RunPlugin(request, prepared, log, session, tree.root);
      } else {
        outcome = RunTreeCommand(request, prepared, log, session, tree.root);
      }
    } catch (const std::exception& error) {
      // The command may have run: whatever it was, its result is lost.
      outcome = Outcome();
      outcome.refusal = std::string("cannot finish the command: ") + error.what();
      outcome.refusal_status = kExitOutput;
    }
  }
  prepared.plugin.reset();
  const standin::LiveCounts counts = standin::GetLiveCounts();
  log.Audit(counts);
  // Anything still live raises the status to at least kExitBroken; the maximum keeps a higher
  // status the command already had.
  int status = counts.AllZero() ? outcome.status : std::max(outcome.status, kExitBroken);
  // A refusal takes precedence over output: the text is not committed even if `write` is set.
  if (!outcome.refusal.empty()) {
    Report(outcome.refusal);
    status = std::max(status, outcome.refusal_status);
  } else if (outcome.write) {
    try {
      output.Commit(outcome.text);
    } catch (const std::exception& error) {
      Report(error.what());
      status = kExitOutput;
    }
  }
  return status;
}

// Closes the events file and gives `status` with the event log's writes counted.
int FinishEvents(const Request& request, std::FILE* events, const hostkit::EventLog& log,
                 int status) {
  int error = log.WriteError();
  // The close stands before the `error == 0` test so that it happens even after an earlier write
  // error, which then stays the one reported.
  if (events != nullptr && std::fclose(events) != 0 && error == 0) error = errno;
  if (error == 0) return status;
  Report((request.events.empty() ? std::string("standard error") : request.events) +
         ": cannot write: " + std::strerror(error));
  return kExitOutput;
}

}  // namespace

std::u16string WideArgument(const std::string& text, const char* what) {
  try {
    return qv::FromUtf8(text);
  } catch (const std::invalid_argument&) {
    throw UsageError(std::string(what) + " is not valid UTF-8");
  }
}

ScalarArgument ParseScalar(const std::string& kind, const std::string& text, const char* what) {
  ScalarArgument value;
  // Stays true for strings, which have no format to fail beyond the UTF-8 check.
  bool fits = true;
  if (kind == "int") {
    fits = ParseDecimal(text, value.int_value);
  } else if (kind == "int64") {
    fits = ParseDecimal(text, value.int64_value);
  } else if (kind == "word32") {
    fits = ParseDecimal(text, value.word32_value);
  } else if (kind == "bool") {
    fits = text == "true" || text == "false";
    // A bool shares the int field as 1 or 0. Text such as "yes" also gives 0 here, but `fits` is
    // already false and the throw below discards it.
    value.int_value = text == "true" ? 1 : 0;
  } else if (kind == "string") {
    value.text = WideArgument(text, what);
  } else {
    throw UsageError("unknown kind " + kind);
  }
  if (!fits) {
    throw UsageError(std::string(what) + " \"" + text + "\" is not " +
                     (kind == "bool" ? "true or false" : "a decimal " + kind));
  }
  return value;
}

void Report(const std::string& message) noexcept {
  std::fprintf(stderr, "qvhost: %s\n", message.c_str());
  std::fflush(stderr);
}

int FinishStandardOutput(int status) noexcept {
  // Cleared so that an errno left by some earlier call is not given as the reason for a failed
  // flush.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && std::ferror(stdout) == 0) return status;
  // A failed write already reported (by Commit) is not reported twice.
  if (status >= kExitOutput) return status;
  // A write that failed earlier leaves no reason behind, only the stream's error flag.
  const int error = errno;
  Report(std::string("standard output: cannot write") +
         (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  return kExitOutput;
}

int Execute(const Request& request) noexcept {
  Prepared prepared;
  HostTree tree;
  // Nothing has run yet: every failure here is a usage or input error.
  try {
    Prepare(request, prepared);
    const std::string text = ReadInputFile(request.tree);
    // The tree is read in full before anything is opened for writing.
    qv::Holder<QVPAR::ValuesFactory> factory;
    // The factory's holder ends with this try block, so its reference is dropped before RunOnTree
    // takes the live counts.
    QVPAR_CreateValuesFactory(factory.Out());
    tree = ReadTree(DisplayName(request.tree), text, factory.Get());
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, to name the tree being read.
    Report(DisplayName(request.tree) + ": out of memory while reading the tree");
    return kExitUsage;
  } catch (const std::exception& error) {
    Report(error.what());
    return kExitUsage;
  }

  std::FILE* events = nullptr;
  if (!request.events.empty()) {
    // Binary mode keeps line ends as written on every platform. A failure here returns before the
    // command has run.
    events = qv::OpenFile(request.events, "wb");
    if (events == nullptr) {
      Report(request.events + ": cannot write: " + std::strerror(errno));
      return kExitUsage;
    }
  }
  hostkit::EventLog log(events);
  int status = kExitUsage;
  try {
    std::unique_ptr<hostkit::Output> output;
    try {
      // A request for "-" is passed on as an empty name, just as an empty `out` is.
      output = std::make_unique<hostkit::Output>(request.out == "-" ? std::string() : request.out);
    } catch (const std::exception& error) {
      // Still nothing run.
      Report(error.what());
      // This return bypasses FinishEvents, so the events file has to be closed here.
      if (events != nullptr) std::fclose(events);
      return kExitUsage;
    }
    status = RunOnTree(request, prepared, log, *output, std::move(tree));
  } catch (const std::exception& error) {
    Report(error.what());
    status = kExitOutput;
  }
  // Reached after success and after a caught failure alike, so the events file is closed either
  // way.
  return FinishEvents(request, events, log, status);
}

}  // namespace qvhost
