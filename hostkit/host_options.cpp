/*
 * Binds command-line options to the parser's own fields and turns those fields into a HostOptions.
 * AddCommon and AddPlugin give CLI11 references to the members, the parse writes through them, and
 * Options reads them afterwards, so it must be called after the parse. Commands registered on one
 * parser share the same fields.
 */
#include "hostkit/host_options.h"

#include <limits>

namespace hostkit {

void HostOptionParser::AddCommon(CLI::App& command) {
  CLI::Option* level = command
                           .add_option("--trace-level", trace_level_,
                                       "start tracing at level N (default 3)")
                           ->type_name("N");
  // Each command gets its own option object, so all are kept for Options to ask which one was
  // used.
  trace_level_options_.push_back(level);
  command.add_flag("--no-trace", no_trace_, "leave tracing off")->excludes(level);
  // Zero is refused on the command line because the fields use 0 for "not given".
  const CLI::Range positive(uint64_t{1}, std::numeric_limits<uint64_t>::max());
  CLI::Option* once = command
                          .add_option("--fault", fault_,
                                      "make the N-th parameter-service call of the plug-in throw")
                          ->type_name("N")
                          ->check(positive);
  command
      .add_option("--fault-from", fault_from_,
                  "make the N-th and every later parameter-service call of the plug-in throw")
      ->type_name("N")
      ->check(positive)
      ->excludes(once);
  command
      .add_option("--fault-kind", fault_kind_,
                  "what an injected fault throws: error, null, bad_alloc or std (default error)")
      ->type_name("KIND")
      ->check(CLI::IsMember({"error", "null", "bad_alloc", "std"}));
  command.add_flag("--strict", strict_,
                   "run the stand-in host in strict mode: only what its contract promises");
  command
      .add_option("--events", events_,
                  "write every event as a JSON line to FILE (default: readable lines on "
                  "standard error)")
      ->type_name("FILE");
}

void HostOptionParser::AddPlugin(CLI::App& command, const std::string& help) {
  command.add_option("--plugin", plugin_, help)->type_name("PATH");
}

HostOptions HostOptionParser::Options() const {
  HostOptions options;
  options.plugin = plugin_;
  options.events = events_;
  options.strict = strict_;
  options.trace.started = !no_trace_;
  options.trace.level = trace_level_;
  for (const CLI::Option* level : trace_level_options_) {
    // The count is needed because a typed "--trace-level 3" leaves the same value as the default.
    if (level->count() > 0) options.trace_level_given = true;
  }
  // The two options exclude each other, so at most one is nonzero: "--fault-from 5" gives call 5
  // with kFrom. With neither, call is 0 and the mode has no effect.
  options.fault.call = fault_ != 0 ? fault_ : fault_from_;
  options.fault.mode = fault_ != 0 ? standin::FaultMode::kOnce : standin::FaultMode::kFrom;
  // IsMember has already refused other words, so the last branch stands for "error".
  options.fault.kind = fault_kind_ == "null"        ? standin::FaultKind::kNullError
                       : fault_kind_ == "bad_alloc" ? standin::FaultKind::kBadAlloc
                       : fault_kind_ == "std"       ? standin::FaultKind::kStdException
                                                    : standin::FaultKind::kHostError;
  return options;
}

}  // namespace hostkit
