// `qvmail sweep`: every parameter-service call of a whole message failing in turn, for each
// message named. Each message first runs without a fault, which counts its calls (the host
// building the tree, each part's plug-in call, the host reading the result); then once per call
// with that call failing (--mode once) or that call and every later one (--mode from). Every
// run must end in a sound message and leave no host object alive.
#pragma once

#include <string>
#include <vector>

#include "hostkit/host_options.h"
#include "mail/scan_engine.h"

namespace qvmail_cmd {

struct SweepRequest {
  std::vector<std::string> messages;  // message files
  std::string database;
  std::string report;       // one JSON line per run; empty: none
  std::string add_header;   // the verdict header, as scan's --add-header; empty: none
  std::string fault_kind = "error";  // error, null, bad_alloc or std
  bool from = false;        // --mode from
  hostkit::HostOptions host;  // the plug-in, tracing, strict mode; its fault plan is ignored
};

// Runs the sweep; prints one line per run that failed a check ("FILE call N (operation): what")
// and a summary line per message ("FILE: R runs, P passed, F failed") on standard output.
// Returns 0 when every run passed, 1 when one failed, 2 for a bad option, message, database or
// plug-in (before any run).
int RunSweep(const SweepRequest& request);

}  // namespace qvmail_cmd
