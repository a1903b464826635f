// The commands of qvhost, run on a request that the command line has already checked.
#pragma once

#include <cstdint>
#include <string>

#include "hostkit/host_session.h"

namespace qvhost {

// Exit statuses.
inline constexpr int kExitDone = 0;     // the command did its work (run: the call gave 100)
inline constexpr int kExitFailed = 1;   // run: the call gave another code; an operation threw
inline constexpr int kExitUsage = 2;    // a usage or input error: nothing run, nothing written
inline constexpr int kExitBroken = 3;   // live host objects after all was released, or an
                                        // exception escaped the plug-in
inline constexpr int kExitOutput = 4;   // the command ran, but its result, standard output or
                                        // the events could not be written
// When several apply, the highest wins.

// One invocation. Texts are UTF-8 as the command line gave them; which fields a command reads
// is given beside them.
struct Request {
  std::string command;      // "run", "dump", "get", "set", "add-node", "add-array", "enum", "size"
  std::string tree;         // every command: the tree file, "-" for standard input
  std::string path;         // get, set: the value path; add-*, enum, size: the container path
  std::string name;         // add-node, add-array: the new value's name
  std::string kind;         // get, set: "int", "string", "bool", "int64", "word32", "node"
  std::string value;        // set: the value; get: the default when has_default
  bool has_default = false;
  bool overwrite = false;   // set
  int32_t count = 0;        // add-array
  int32_t mask = 15;        // enum
  std::string plugin;       // run: the library; empty for QVHOST_PLUGIN or the default
  std::string call_name = "CHANGE_SUBJECT_FILTER";  // run
  std::string out;          // run, set, add-*: the output file; empty or "-" for standard output
  std::string events;       // every command: the event file; empty for standard error
  bool strict = false;      // every command: the stand-in host in strict mode
  hostkit::TraceOptions trace;
  hostkit::FaultOptions fault;
};

// Runs `request` and gives the exit status. Messages for usage and input errors go to standard
// error as one line each, prefixed "qvhost: ". Never throws.
int Execute(const Request& request) noexcept;

// Flushes standard output and gives the exit status with that flush counted: kExitOutput, with
// one line on standard error, when it or an earlier write to standard output failed (the line
// is left out when `status` is kExitOutput already: that failure was reported); else `status`.
// Call it last, with the command's status.
int FinishStandardOutput(int status) noexcept;

// Writes "qvhost: " `message` as one line to standard error.
void Report(const std::string& message) noexcept;

}  // namespace qvhost
