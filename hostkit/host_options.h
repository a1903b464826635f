// The command-line options that every host program of ours reads the same way: the plug-in,
// tracing, the fault plan and the event log. One parser registers them on each command that
// takes them, so that qvhost and qvmail spell, check and mean them alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "hostkit/host_session.h"

namespace hostkit {

// The options once parsed.
struct HostOptions {
  std::string plugin;             // --plugin; empty: the caller's default
  std::string events;             // --events; empty: readable lines on standard error
  TraceOptions trace;             // --trace-level N / --no-trace (default: started, level 3)
  bool trace_level_given = false; // --trace-level appeared on the command line
  FaultOptions fault;             // --fault N / --fault-from N, --fault-kind KIND
  bool strict = false;            // --strict: the stand-in host in strict mode
};

// The options as given, before they are converted; default-constructed: their defaults.
struct HostOptionValues {
  std::string plugin;
  std::string events;
  int32_t trace_level = 3;
  bool no_trace = false;
  uint64_t fault = 0;
  uint64_t fault_from = 0;
  std::string fault_kind = "error";  // error, null, bad_alloc or std
  bool strict = false;
};

// `values` converted; `trace_level_given`: --trace-level appeared on the command line.
HostOptions HostOptionsOf(const HostOptionValues& values, bool trace_level_given);

// Registers the options on commands and converts what was parsed. The parser must outlive the
// parse of every command it was added to. Adding it to several commands of one program is
// fine: only the selected command's options are parsed.
class HostOptionParser final {
 public:
  // --trace-level, --no-trace, --fault, --fault-from, --fault-kind, --strict and --events.
  void AddCommon(CLI::App& command);
  // --plugin PATH, with the caller's help text (which says what the default is).
  void AddPlugin(CLI::App& command, const std::string& help);

  // What the parse gave; defaults for options not given.
  HostOptions Options() const;

 private:
  HostOptionValues values_;
  std::vector<CLI::Option*> trace_level_options_;
};

}  // namespace hostkit
