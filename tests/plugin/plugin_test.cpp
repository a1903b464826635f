// The plug-in library loaded as the mail host loads it, driven through its three entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/filter/message_tree.h"
#include "tests/plugin/plugin_loader.h"
#include "tests/support/recorder.h"

namespace {

using qvtest::Recorder;
using qvtest::Tree;

class PluginTest : public testing::Test {
 protected:
  // The library is loaded once for the whole suite, so anything it keeps in its own globals
  // carries over from one test to the next.
  static void SetUpTestSuite() { plugin_ = new qvtest::LoadedPlugin(qvtest::LoadedPlugin::DefaultPath()); }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
  }

  static const qvtest::PluginEntries& entries() { return plugin_->entries(); }

  // Passes the address of a local as both host arguments. It is valid only during the call, so the
  // plug-in must not keep it.
  static int32_t Call(const char16_t* command, QVPAR::ParamNode* tree) {
    // The host's first and third arguments carry something of its own; they must be ignored.
    int host_data = 0;
    return entries().call(&host_data, command, &host_data, tree);
  }

  static qvtest::LoadedPlugin* plugin_;
};

qvtest::LoadedPlugin* PluginTest::plugin_ = nullptr;

TEST_F(PluginTest, InitialiseAndDeinitialiseTraceAndReturnZero) {
  qvtest::StartTrace(3);
  Recorder recorder;
  // The second round shows that the library can be initialised again after it was deinitialised.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entries().initialise(), 0);
    EXPECT_EQ(entries().deinitialise(), 0);
  }
  EXPECT_EQ(recorder.trace_texts(),
            (std::vector<std::string>{"Plugin initialization\n", "Mail Plugin deinitialization\n",
                                      "Plugin initialization\n", "Mail Plugin deinitialization\n"}));
  for (const auto& trace : recorder.traces()) {
    EXPECT_EQ(trace.module, "ZN_Subject_Plugin");
    EXPECT_EQ(trace.level, 3);
  }
}

TEST_F(PluginTest, RunsTheFilterEndToEnd) {
  Tree tree;
  BuildMessage(tree, qvtest::MessageOf({{0, 2}, {3, 1}}));
  qvtest::StartTrace(3);
  Recorder recorder;
  EXPECT_EQ(Call(u"CHANGE_SUBJECT_FILTER", tree.node()), 100);
  qvtest::Node attributes = tree.root().NodeAt(u"MESSAGE_ATTRIBUTES");
  EXPECT_EQ(qv::ToUtf8(attributes.StrAt(u"SUBJECT")), "<Message is infected>:<Hello>");
  EXPECT_EQ(attributes.IntAt(u"ParametersChanged"), 1);
  // Only the first and last lines are pinned, which leaves the lines between them free to change.
  const auto texts = recorder.trace_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "This is Subject Plug-in\n");
  EXPECT_EQ(texts.back(), "New subject is \"<Message is infected>:<Hello>\"\n");
}

// Makes no initialise call of its own. The second call takes the subject written by the first as
// its input, so the prefix is added again and the result nests; the filter does not recognise its
// own work.
TEST_F(PluginTest, BehavesTheSameBeforeInitialisationAndOnASecondCall) {
  Tree tree;
  BuildMessage(tree, qvtest::MessageOf({{1}}));
  EXPECT_EQ(Call(u"CHANGE_SUBJECT_FILTER", tree.node()), 100);
  EXPECT_EQ(Call(u"CHANGE_SUBJECT_FILTER", tree.node()), 100);
  EXPECT_EQ(qv::ToUtf8(tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").StrAt(u"SUBJECT")),
            "<Message is infected>:<<Message is infected>:<Hello>>");
}

TEST_F(PluginTest, AnyOtherCommandLeavesTheTreeUnread) {
  // Near misses in case, spaces and length, then an empty and a null command: the name has to
  // match exactly.
  const char16_t* commands[] = {u"change_subject_filter", u"CHANGE_SUBJECT_FILTER ",
                                u"CHANGE_SUBJECT", u"", u" CHANGE_SUBJECT_FILTER",
                                u"CHANGE_SUBJECT_FILTERS", nullptr};
  for (const char16_t* command : commands) {
    Tree tree;
    BuildMessage(tree, qvtest::MessageOf({{1}}));
    const std::string before = tree.Render();
    qvtest::StartTrace(3);
    Recorder recorder;
    // Reset after the message is built and rendered, and read before it is rendered again, so the
    // count covers the call alone.
    standin::ResetCallCount();
    EXPECT_EQ(Call(command, tree.node()), 100);
    EXPECT_EQ(standin::GetCallCount(), 0u);
    // Comparing the whole list also shows that the filter's greeting line is not traced for an
    // unknown command.
    EXPECT_EQ(recorder.trace_texts(), std::vector<std::string>{"Unknown plug-in call\n"});
    EXPECT_EQ(recorder.traces()[0].module, "ZN_Subject_Plugin");
    EXPECT_EQ(tree.Render(), before);
  }
}

TEST_F(PluginTest, ANullTreeGives99AndAReport) {
  Recorder recorder;
  EXPECT_EQ(Call(u"CHANGE_SUBJECT_FILTER", nullptr), 99);
  ASSERT_EQ(recorder.failures().size(), 1u);
  // Failures are reported under a different module name from the one that the trace lines carry.
  EXPECT_EQ(recorder.failures()[0].module, "ZN_Change_Subject_Plugin");
}

TEST_F(PluginTest, AClosedGateWritesNoLineAndChangesNoResult) {
  struct Gate {
    bool started;
    int32_t level;
  };
  // Tracing that is not started, or started at a level above 3, must silence the plug-in's lines.
  // Return codes and the new subject have to stay as they are with tracing on.
  for (const Gate gate : {Gate{false, 3}, Gate{true, 4}, Gate{true, 5}}) {
    Tree tree;
    BuildMessage(tree, qvtest::MessageOf({{8}}));
    if (gate.started) {
      qvtest::StartTrace(gate.level);
    } else {
      qvtest::StopTrace(gate.level);
    }
    Recorder recorder;
    EXPECT_EQ(entries().initialise(), 0);
    EXPECT_EQ(Call(u"CHANGE_SUBJECT_FILTER", tree.node()), 100);
    EXPECT_EQ(Call(u"OTHER", tree.node()), 100);
    // The failing path is included because it must stay out of the trace as well.
    EXPECT_EQ(Call(u"CHANGE_SUBJECT_FILTER", nullptr), 99);
    EXPECT_EQ(entries().deinitialise(), 0);
    EXPECT_TRUE(recorder.traces().empty());
    EXPECT_EQ(qv::ToUtf8(tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").StrAt(u"SUBJECT")),
              "<Message has a suspicious part>:<Hello>");
  }
}

TEST_F(PluginTest, NoExceptionLeavesTheCallEntryUnderFaults) {
  uint64_t calls = 0;
  {
    Tree tree;
    BuildMessage(tree, qvtest::MessageOf({{2, 8}}));
    // The fault-free run counts the host calls of one filter run, not those that build the
    // message; the count bounds the loop below.
    standin::ResetCallCount();
    Call(u"CHANGE_SUBJECT_FILTER", tree.node());
    calls = standin::GetCallCount();
  }
  for (auto kind : {standin::FaultKind::kHostError, standin::FaultKind::kNullError,
                    standin::FaultKind::kBadAlloc, standin::FaultKind::kStdException}) {
    for (uint64_t n = 1; n <= calls; ++n) {
      Tree tree;
      BuildMessage(tree, qvtest::MessageOf({{2, 8}}));
      Recorder recorder;
      // Armed after the message is built and disarmed before the tree is destroyed, so that faults
      // strike only inside the entry.
      standin::ArmFault(n, standin::FaultMode::kFrom, kind);
      // Neither accepted result, so a call that throws and never assigns it fails the last check
      // as well.
      int32_t result = 0;
      EXPECT_NO_THROW(result = Call(u"CHANGE_SUBJECT_FILTER", tree.node())) << n;
      standin::DisarmFault();
      EXPECT_TRUE(result == 100 || result == 99) << n;
    }
  }
}

}  // namespace
