// The filter, called through the loaded plug-in from eight threads at once, each on trees of
// its own, gives what one thread alone gives: the same results, trees, traces and failure
// reports. Under the thread sanitizer this also shows that the host and the plug-in share no
// unguarded state between calls on separate trees.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/filter/message_tree.h"
#include "tests/plugin/plugin_loader.h"
#include "tests/support/recorder.h"

namespace {

using qvtest::Message;
using qvtest::Tree;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 40;

// What one call of the filter left behind, in a form that compares as a whole.
struct FilterRun {
  int32_t result = 0;
  std::string tree;
  std::vector<std::string> events;  // trace lines and failure reports, in order

  bool operator==(const FilterRun& other) const {
    return result == other.result && tree == other.tree && events == other.events;
  }
};

// The events of the calling thread. The host's sinks are process-wide; each thread appends to
// its own buffer, so a thread's events stay in its own order without a lock.
thread_local std::vector<std::string>* t_events = nullptr;

// Installs sinks that record into the calling thread's buffer, for its lifetime.
class PerThreadSinks final {
 public:
  PerThreadSinks() {
    standin::SetTraceSink(
        [](int32_t level, const std::u16string& module, const std::u16string& text) {
          if (t_events != nullptr) {
            t_events->push_back("trace " + std::to_string(level) + " " + qv::ToUtf8(module) +
                                " " + qv::ToUtf8(text));
          }
        });
    standin::SetFailureSink([](int32_t level, QVERR::Error* error, const std::u16string& module,
                               const std::string& file, int32_t line) {
      if (t_events == nullptr) return;
      std::string text = "failure " + std::to_string(level) + " " + qv::ToUtf8(module) + " " +
                         file + ":" + std::to_string(line);
      if (error != nullptr) {
        const standin::ErrorInfo info = standin::DescribeError(error);
        text += " " + qv::ToUtf8(info.module) + " " + std::to_string(info.code) + " " +
                qv::ToUtf8(info.text);
      }
      t_events->push_back(std::move(text));
    });
  }
  ~PerThreadSinks() {
    standin::SetTraceSink(nullptr);
    standin::SetFailureSink(nullptr);
  }
  PerThreadSinks(const PerThreadSinks&) = delete;
  PerThreadSinks& operator=(const PerThreadSinks&) = delete;
};

// Messages that take every path of the filter: each verdict, a missing subject, no
// MESSAGE_ATTRIBUTES, a part that is not the last, and values of the wrong kind, which the
// filter reports as failures.
std::vector<Message> Messages() {
  std::vector<Message> messages;
  messages.push_back(qvtest::MessageOf({{0, 2}, {3, 1}}));  // infected
  messages.push_back(qvtest::MessageOf({{3}, {0}}));       // suspicious (3)
  messages.push_back(qvtest::MessageOf({{8, 2}}));          // suspicious (8)
  messages.push_back(qvtest::MessageOf({{2}, {2, 0}}));    // disinfected
  messages.push_back(qvtest::MessageOf({{0, 0, 0}}));       // nothing to report
  Message no_subject = qvtest::MessageOf({{1}});
  no_subject.subject.reset();
  messages.push_back(no_subject);
  Message no_attributes = qvtest::MessageOf({{1}});
  no_attributes.has_attributes = false;
  messages.push_back(no_attributes);
  Message not_last = qvtest::MessageOf({{1}, {1}});
  not_last.current_part = 1;
  messages.push_back(not_last);
  Message accents = qvtest::MessageOf({{3}});
  accents.subject = u"Caf\u00e9 \u6f22\u5b57 \U0001F600";
  messages.push_back(accents);
  return messages;
}

// A message whose values have the wrong kinds: a string object count, a string status and an
// integer subject.
void BuildWrongKinds(Tree& tree) {
  qvtest::Node root = tree.root();
  root.Int(u"NumParts", 2).Int(u"CurrentPart", 2);
  root.AddNode(u"PART_ATTRIBUTE1").AddNode(u"AV_FILTER").Str(u"ObjectCount", u"2");
  qvtest::Node av = root.AddNode(u"PART_ATTRIBUTE2").AddNode(u"AV_FILTER");
  av.Int(u"ObjectCount", 2);
  av.AddNode(u"OBJECT1").Str(u"ObjectStatus", u"1");
  av.AddNode(u"OBJECT2").Int(u"ObjectStatus", 3);
  root.AddNode(u"MESSAGE_ATTRIBUTES").Int(u"SUBJECT", 7);
}

constexpr std::size_t kWrongKinds = 9;  // the index after Messages()

std::size_t CaseCount() { return Messages().size() + 1; }

// Builds case `index` on a fresh tree, calls the filter and records what it did. Every event
// the calling thread's sinks receive lands in the run.
FilterRun RunCase(const qvtest::PluginEntries& entries, const std::vector<Message>& messages,
            std::size_t index) {
  FilterRun run;
  Tree tree;
  if (index < messages.size()) {
    BuildMessage(tree, messages[index]);
  } else {
    BuildWrongKinds(tree);
  }
  std::vector<std::string> events;
  t_events = &events;
  run.result = entries.call(nullptr, u"CHANGE_SUBJECT_FILTER", nullptr, tree.node());
  t_events = nullptr;
  run.events = std::move(events);
  run.tree = tree.Render();
  return run;
}

TEST(Concurrency, EightThreadsGiveWhatOneThreadGives) {
  const qvtest::LoadedPlugin plugin(qvtest::LoadedPlugin::DefaultPath());
  const qvtest::PluginEntries& entries = plugin.entries();
  const std::vector<Message> messages = Messages();
  ASSERT_EQ(messages.size(), kWrongKinds);
  qvtest::StartTrace(3);
  const PerThreadSinks sinks;

  std::vector<FilterRun> expected;
  for (std::size_t index = 0; index < CaseCount(); ++index) {
    expected.push_back(RunCase(entries, messages, index));
  }
  // The reference itself must show the paths: traces everywhere, failures for the wrong kinds.
  EXPECT_EQ(expected[0].result, 100);
  EXPECT_FALSE(expected[0].events.empty());
  EXPECT_EQ(expected[kWrongKinds].result, 100);
  bool reported = false;
  for (const std::string& event : expected[kWrongKinds].events) {
    reported = reported || event.rfind("failure", 0) == 0;
  }
  EXPECT_TRUE(reported) << "the wrong-kind message reported no failure";

  // Each thread walks every case, starting at a case of its own so that different cases run at
  // the same moment, and keeps the runs that differ from the reference.
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRoundsPerThread; ++round) {
        for (std::size_t step = 0; step < CaseCount(); ++step) {
          const std::size_t index = (step + static_cast<std::size_t>(t)) % CaseCount();
          const FilterRun run = RunCase(entries, messages, index);
          if (!(run == expected[index])) {
            mismatches[static_cast<std::size_t>(t)].push_back(
                "round " + std::to_string(round) + ", case " + std::to_string(index) +
                ": result " + std::to_string(run.result) + ", tree " + run.tree + ", " +
                std::to_string(run.events.size()) + " events");
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    const auto& list = mismatches[static_cast<std::size_t>(t)];
    EXPECT_TRUE(list.empty()) << "thread " << t << ": " << list.size()
                              << " runs differ, first: " << (list.empty() ? "" : list.front());
  }
  EXPECT_TRUE(standin::GetLiveCounts().AllZero());
}

}  // namespace
