// `qvhost sweep` over trees that take every path of the filter, for every fault kind and both
// modes; and the sweep's own failures, shown with a plug-in that misbehaves.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/qvhost/qvhost_runner.h"

namespace {

using qvhost_test::Outcome;
using qvhost_test::QvhostTest;
using qvhost_test::SourcePath;

// Each verdict, an existing and a missing subject, no MESSAGE_ATTRIBUTES, several parts, a
// part that is not the last, and values of the wrong kinds.
const char* const kTrees[] = {
    "examples/clean.json",
    "examples/infected.json",
    "examples/suspicious.json",
    "examples/disinfected.json",
    "examples/several-parts.json",
    "examples/not-last-part.json",
    "examples/no-message-attributes.json",
    "tests/reliability/trees/missing-subject.json",
    "tests/reliability/trees/suspicious-8.json",
    "tests/reliability/trees/wrong-kinds.json",
};
const char* const kKinds[] = {"error", "null", "bad_alloc", "std"};
const char* const kModes[] = {"once", "from"};

// The runs of a summary line "R runs, R passed, 0 failed"; -1 when the output has none.
long PassedRuns(const std::string& out) {
  static const std::regex summary("(^|\n)([0-9]+) runs, ([0-9]+) passed, 0 failed\n$");
  std::smatch match;
  if (!std::regex_search(out, match, summary) || match[2] != match[3]) return -1;
  return std::stol(match[2]);
}

using SweepTest = QvhostTest;

TEST_F(SweepTest, EveryTreeKindAndModePasses) {
  long total = 0;
  for (const char* tree : kTrees) {
    for (const char* kind : kKinds) {
      for (const char* mode : kModes) {
        SCOPED_TRACE(std::string(tree) + " --fault-kind " + kind + " --mode " + mode);
        const Outcome run =
            Qvhost({"sweep", SourcePath(tree), "--fault-kind", kind, "--mode", mode});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const long runs = PassedRuns(run.out);
        // The filter reads at least NumParts and CurrentPart: the counting run and two more.
        EXPECT_GE(runs, 3) << run.out;
        total += runs;
      }
    }
  }
  std::printf("sweep: %ld runs in all\n", total);
}

TEST_F(SweepTest, CountsEveryCallOfALongerMessage) {
  // Traced with the events of a plain run: the sweep injects at each of those calls.
  const Outcome run = Qvhost({"sweep", SourcePath("examples/several-parts.json")});
  EXPECT_EQ(run.status, 0) << run.out;
  const long runs = PassedRuns(run.out);
  const Outcome last = Qvhost({"run", SourcePath("examples/several-parts.json"), "--fault",
                               std::to_string(runs - 1), "--events", "events.jsonl"});
  EXPECT_NE(qvhost_test::ReadFile(Scratch("events.jsonl")).find("\"event\":\"fault\""),
            std::string::npos)
      << "the last swept call is not a call of a plain run";
  const Outcome beyond = Qvhost({"run", SourcePath("examples/several-parts.json"), "--fault",
                                 std::to_string(runs), "--events", "beyond.jsonl"});
  EXPECT_EQ(qvhost_test::ReadFile(Scratch("beyond.jsonl")).find("\"event\":\"fault\""),
            std::string::npos)
      << "a plain run makes more calls than the sweep counted";
}

TEST_F(SweepTest, ReportsEachFailingRunAndExitsOne) {
  const std::string fake = qvhost_test::LibraryPath("qvhost_fake_plugin");
  const std::string tree = SourcePath("examples/infected.json");
  struct Case {
    const char* command;
    const char* line;  // the start of the first failure line
  };
  const Case cases[] = {
      {"LEAK", "no fault: live host objects after the run: factories 1"},
      {"THROW", "no fault: an exception of unknown type left an entry"},
      {"THROW_ERROR", "no fault: a host error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome run = Qvhost({"sweep", tree, "--plugin", fake, "--command", c.command},
                               "", {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind(c.line, 0), 0u) << run.out;
    EXPECT_EQ(PassedRuns(run.out), -1) << run.out;
  }
  // The fake plug-in's LEAK makes one call: its one fault run fails at the entry.
  const Outcome leak = Qvhost({"sweep", tree, "--plugin", fake, "--command", "LEAK"}, "",
                              {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_NE(leak.out.find("call 1 (QVPAR_CreateValuesFactory): a host error: "),
            std::string::npos)
      << leak.out;
  EXPECT_NE(leak.out.find("\n2 runs, 0 passed, 2 failed\n"), std::string::npos) << leak.out;
}

TEST_F(SweepTest, RefusesBadInputBeforeRunning) {
  qvhost_test::WriteFile(Scratch("bad.json"), "{\"NumParts\": 1,}");
  const std::vector<std::vector<std::string>> usages = {
      {"sweep", Scratch("bad.json")},
      {"sweep", Scratch("missing.json")},
      {"sweep", SourcePath("examples/clean.json"), "--mode", "twice"},
      {"sweep", SourcePath("examples/clean.json"), "--fault-kind", "oops"},
      {"sweep", SourcePath("examples/clean.json"), "--plugin", Scratch("none.so")},
  };
  for (const auto& args : usages) {
    SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] : ""));
    const Outcome run = Qvhost(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
}

}  // namespace
