#include "hostkit/host_options.h"

#include <limits>
#include <string>

namespace hostkit {

void HostOptionParser::AddCommon(CLI::App& command) {
  CLI::Option* level = command
                           .add_option("--trace-level", values_.trace_level,
                                       "start tracing at level N (default " +
                                           std::to_string(HostOptionValues{}.trace_level) + ")")
                           ->type_name("N");
  trace_level_options_.push_back(level);
  command.add_flag("--no-trace", values_.no_trace, "leave tracing off")->excludes(level);
  const CLI::Range positive(uint64_t{1}, std::numeric_limits<uint64_t>::max());
  CLI::Option* once = command
                          .add_option("--fault", values_.fault,
                                      "make the N-th parameter-service call of the plug-in throw")
                          ->type_name("N")
                          ->check(positive);
  command
      .add_option("--fault-from", values_.fault_from,
                  "make the N-th and every later parameter-service call of the plug-in throw")
      ->type_name("N")
      ->check(positive)
      ->excludes(once);
  command
      .add_option("--fault-kind", values_.fault_kind,
                  "what an injected fault throws: error, null, bad_alloc or std (default " +
                      HostOptionValues{}.fault_kind + ")")
      ->type_name("KIND")
      ->check(CLI::IsMember({"error", "null", "bad_alloc", "std"}));
  command.add_flag("--strict", values_.strict,
                   "run the stand-in host in strict mode: only what its contract promises");
  command
      .add_option("--events", values_.events,
                  "write every event as a JSON line to FILE (default: readable lines on "
                  "standard error)")
      ->type_name("FILE");
}

void HostOptionParser::AddPlugin(CLI::App& command, const std::string& help) {
  command.add_option("--plugin", values_.plugin, help)->type_name("PATH");
}

HostOptions HostOptionParser::Options() const {
  bool given = false;
  for (const CLI::Option* level : trace_level_options_) {
    if (level->count() > 0) given = true;
  }
  return HostOptionsOf(values_, given);
}

HostOptions HostOptionsOf(const HostOptionValues& values, bool trace_level_given) {
  HostOptions options;
  options.plugin = values.plugin;
  options.events = values.events;
  options.strict = values.strict;
  options.trace.started = !values.no_trace;
  options.trace.level = values.trace_level;
  options.trace_level_given = trace_level_given;
  options.fault.call = values.fault != 0 ? values.fault : values.fault_from;
  options.fault.mode = values.fault != 0 ? standin::FaultMode::kOnce : standin::FaultMode::kFrom;
  options.fault.kind = values.fault_kind == "null"        ? standin::FaultKind::kNullError
                       : values.fault_kind == "bad_alloc" ? standin::FaultKind::kBadAlloc
                       : values.fault_kind == "std"       ? standin::FaultKind::kStdException
                                                          : standin::FaultKind::kHostError;
  return options;
}

}  // namespace hostkit
