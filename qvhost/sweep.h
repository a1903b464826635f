// `qvhost sweep`: the plug-in run on one tree with a fault injected at every parameter-service
// call in turn, each run checked for what a fault may leave behind.
//
// The first run has no fault and counts the calls the plug-in makes (C). Then, for each N from
// 1 to C, a fresh copy of the tree is built and the plug-in's three entries called with call N
// failing (mode "once") or call N and every later one failing (mode "from"). A run passes when
// no exception leaves an entry, the injected fault fired, the outcome is one the filter may give
// (qvhost/filter_outcome.h), and no host object is alive once the tree is released.
//
// Output, on standard output: one line per failing run, "call N (OPERATION): PROBLEM", then the
// summary "R runs, P passed, F failed" on a line of its own (R counts the counting run too).
// Exit status 0 when every run passed, 1 when one failed or the sweep could not go on, 2 for a
// usage or input error, 4 when the report could not be written to standard output.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace qvhost {

class SweepCommand final {
 public:
  // Adds the "sweep" subcommand and its options to `app` (borrowed; must outlive this).
  explicit SweepCommand(CLI::App& app);
  SweepCommand(const SweepCommand&) = delete;
  SweepCommand& operator=(const SweepCommand&) = delete;

  // True when the command line chose "sweep"; ask after parsing.
  bool Selected() const;
  // Runs the sweep as parsed and gives the exit status.
  int Run() const;

 private:
  CLI::App* command_;
  std::string tree_;
  std::string fault_kind_ = "error";
  std::string mode_ = "once";
  std::string plugin_;
  std::string call_name_ = "CHANGE_SUBJECT_FILTER";
  bool strict_ = false;
};

}  // namespace qvhost
