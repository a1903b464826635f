#include "qvhost/sweep.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "host/holder.h"
#include "qvhost/commands.h"
#include "qvhost/filter_outcome.h"
#include "hostkit/plugin.h"
#include "qvhost/tree_file.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace qvhost {
namespace {

// What the sweep needs from the command line, checked and converted.
struct SweepSetup {
  std::string display_name;
  // Read once and parsed again for each run, because standard input cannot be read twice.
  std::string text;  // the tree file
  std::u16string call_name;
  standin::FaultKind kind = standin::FaultKind::kHostError;
  standin::FaultMode mode = standin::FaultMode::kOnce;
  bool strict = false;
  // These call into the loaded library, so the Plugin they came from must outlive the sweep.
  hostkit::PluginEntries entries;
};

// One run's verdict: empty `problem` when it passed.
struct RunResult {
  uint64_t calls = 0;  // calls counted during the entries
  std::string operation;
  std::string problem;
};

// "error" has no branch and takes the last return. A name added to the --fault-kind check needs a
// branch here, or it would silently mean a host error.
standin::FaultKind KindNamed(const std::string& name) {
  if (name == "null") return standin::FaultKind::kNullError;
  if (name == "bad_alloc") return standin::FaultKind::kBadAlloc;
  if (name == "std") return standin::FaultKind::kStdException;
  return standin::FaultKind::kHostError;
}

// Calls the three entries; gives what left one of them, or empty text.
std::string CallEntries(const SweepSetup& setup, QVPAR::ParamNode* root, int32_t& result) {
  // A throw skips the entries after it: if initialise throws, neither the call nor deinitialise
  // runs, and `result` keeps the caller's value.
  try {
    setup.entries.initialise();
    result = setup.entries.call(nullptr, setup.call_name.c_str(), nullptr, root);
    setup.entries.deinitialise();
    return std::string();
  } catch (QVERR::Error* error) {
    // Host errors are thrown as pointers, and the "null" fault kind makes a null one possible. The
    // description is copied out before the Release below, after which the error may be gone.
    const std::string what =
        error == nullptr ? std::string("a null host error")
                         : "a host error: " + qv::ToUtf8(standin::DescribeError(error).text);
    if (error != nullptr) error->Release();
    return what + " left an entry";
  } catch (const std::bad_alloc&) {
    return "std::bad_alloc left an entry";
  } catch (const std::exception& exception) {
    return std::string("an exception left an entry: ") + exception.what();
  } catch (...) {
    return "an exception of unknown type left an entry";
  }
}

// Builds the tree afresh and runs the entries with `call` failing (0: none).
// A run that leaves objects alive fails; the next one is measured from where it left off.
RunResult RunOnce(const SweepSetup& setup, uint64_t call) {
  RunResult run;
  // Taken before the factory exists and compared after the inner block has closed, so that the
  // run's own factory and tree are released by then and do not count as leaks.
  const standin::LiveCounts at_start = standin::GetLiveCounts();
  {
    qv::Holder<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.Out());
    HostTree tree = ReadTree(setup.display_name, setup.text, factory.Get());
    factory.Reset();
    // Taking a snapshot makes counted host calls, so it has to come before the fault is armed;
    // otherwise its reads could be the ones that fail.
    const TreeSnapshot before = TakeSnapshot(tree.root);

    int32_t result = 0;
    standin::ArmFault(call, setup.mode, setup.kind);
    const std::string escaped = CallEntries(setup, tree.root, result);
    // The count and the fault report are read before the second snapshot, whose reads would add to
    // the count.
    run.calls = standin::GetCallCount();
    const standin::FaultReport report = standin::GetFaultReport();
    standin::DisarmFault();
    run.operation = report.first_operation;

    // The first problem found is the one reported. An exception outranks the rest, because the
    // entries did not all finish; a fault that never fired means the run tested nothing. Call 0
    // asks for no fault, so there an unfired one is normal.
    if (!escaped.empty()) {
      run.problem = escaped;
    } else if (call != 0 && !report.fired) {
      run.problem = "the fault never fired";
    } else {
      run.problem = CheckFilterOutcome(before, TakeSnapshot(tree.root), result);
    }
  }
  const standin::LiveCounts now = standin::GetLiveCounts();
  // Leaks are reported only if nothing else went wrong, so an earlier problem is not overwritten.
  if (run.problem.empty() && !(now == at_start)) {
    run.problem = "live host objects after the run: factories " +
                  std::to_string(now.factories - at_start.factories) + ", values " +
                  std::to_string(now.values - at_start.values) + ", errors " +
                  std::to_string(now.errors - at_start.errors) + " more than before it";
  }
  return run;
}

int Sweep(const SweepSetup& setup) {
  // Traces and failure reports are expected by the thousand here; they go nowhere.
  standin::SetTraceSink([](int32_t, const std::u16string&, const std::u16string&) {});
  standin::SetFailureSink(
      [](int32_t, QVERR::Error*, const std::u16string&, const std::string&, int32_t) {});
  standin::SetTraceState(standin::TraceState{true, 3, true});
  standin::SetStrictMode(setup.strict);

  uint64_t runs = 0;
  uint64_t failed = 0;
  const auto report = [&](uint64_t call, const RunResult& run) {
    // Every run is counted, but only failed ones print a line. With 41 runs and 2 failures the
    // summary reads "41 runs, 39 passed, 2 failed".
    ++runs;
    if (run.problem.empty()) return;
    ++failed;
    const std::string line = call == 0 ? "no fault: " + run.problem + "\n"
                                       : "call " + std::to_string(call) + " (" + run.operation +
                                             "): " + run.problem + "\n";
    std::fputs(line.c_str(), stdout);
  };
  // The run without a fault sets the range: if it counts 40 calls, 40 more runs follow, 41 in all.
  // A later run reaches its call only if the plug-in repeats the same calls up to that point; if
  // not, RunOnce reports the fault as never fired.
  const RunResult counting = RunOnce(setup, 0);
  report(0, counting);
  for (uint64_t call = 1; call <= counting.calls; ++call) report(call, RunOnce(setup, call));
  const std::string summary = std::to_string(runs) + " runs, " + std::to_string(runs - failed) +
                              " passed, " + std::to_string(failed) + " failed\n";
  std::fputs(summary.c_str(), stdout);

  standin::SetStrictMode(false);
  standin::SetTraceState(standin::TraceState{});
  standin::SetFailureSink(nullptr);
  standin::SetTraceSink(nullptr);
  return failed == 0 ? 0 : 1;
}

}  // namespace

SweepCommand::SweepCommand(CLI::App& app)
    : command_(app.add_subcommand(
          "sweep", "Run the plug-in on TREE once per parameter-service call, with that call "
                   "failing, and check what each run leaves behind.")) {
  command_->add_option("TREE", tree_, "the tree file, - for standard input")->required();
  command_->add_option("--fault-kind", fault_kind_,
                       "what each injected fault throws: error, null, bad_alloc or std "
                       "(default error)")
      ->type_name("KIND")
      ->check(CLI::IsMember({"error", "null", "bad_alloc", "std"}));
  command_->add_option("--mode", mode_,
                       "once: only call N fails; from: call N and every later one "
                       "(default once)")
      ->type_name("MODE")
      ->check(CLI::IsMember({"once", "from"}));
  command_->add_option("--plugin", plugin_,
                       "the plug-in library (default: $QVHOST_PLUGIN, else the one beside "
                       "qvhost, else the installed one)")
      ->type_name("PATH");
  command_->add_option("--command", call_name_,
                       "the command passed to the call entry (default CHANGE_SUBJECT_FILTER)")
      ->type_name("NAME");
  command_->add_flag("--strict", strict_,
                     "run the stand-in host in strict mode: only what its contract promises");
}

bool SweepCommand::Selected() const { return command_->parsed(); }

int SweepCommand::Run() const {
  SweepSetup setup;
  // Declared outside the try block so that the library stays loaded until Sweep has returned.
  std::unique_ptr<hostkit::Plugin> plugin;
  try {
    setup.display_name = DisplayName(tree_);
    setup.text = ReadInputFile(tree_);
    {
      // Refused input is reported before anything runs.
      qv::Holder<QVPAR::ValuesFactory> factory;
      QVPAR_CreateValuesFactory(factory.Out());
      // A trial parse whose tree is dropped at once. Without it, a bad file would surface only
      // inside Sweep and give status 1 instead of kExitUsage.
      ReadTree(setup.display_name, setup.text, factory.Get());
    }
    try {
      // The conversion's own exception is replaced by one that names the option at fault.
      setup.call_name = qv::FromUtf8(call_name_);
    } catch (const std::invalid_argument&) {
      throw std::runtime_error("--command is not valid UTF-8");
    }
    plugin = hostkit::Plugin::Load(hostkit::ResolvePluginPath(plugin_, "QVHOST_PLUGIN"));
    setup.entries = plugin->entries();
  } catch (const std::bad_alloc&) {
    Report(setup.display_name + ": out of memory while reading the tree");
    return kExitUsage;
  } catch (const std::exception& error) {
    Report(error.what());
    return kExitUsage;
  }
  setup.kind = KindNamed(fault_kind_);
  setup.mode = mode_ == "from" ? standin::FaultMode::kFrom : standin::FaultMode::kOnce;
  setup.strict = strict_;
  // What is caught here comes from the sweep's own work, such as rebuilding the tree, since
  // CallEntries already turns whatever leaves the plug-in into a run's verdict.
  try {
    return Sweep(setup);
  } catch (const std::exception& error) {
    // A sweep that cannot go on has failed.
    Report(std::string("sweep stopped: ") + error.what());
    return 1;
  }
}

}  // namespace qvhost
