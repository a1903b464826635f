// The message tree as the mail host fills it, through the real plug-in loaded by hostkit: the
// filter reads what the tree holds and writes the subject, part by part; and the host events of
// each message land in the collector of the thread that processed it, also with many threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hostkit/plugin.h"
#include "mail/host_capture.h"
#include "mail/message_tree.h"

namespace {

using qvmail::MessageTree;
using qvmail::TreeObject;
using qvmail::TreePart;

TreePart Part(std::vector<int32_t> statuses) {
  TreePart part;
  part.content_type = u"application/zip";
  part.file_name = u"invoice.zip";
  part.size = 254;
  for (size_t i = 0; i < statuses.size(); ++i) {
    TreeObject object;
    object.name = i == 0 ? u"invoice.zip" : u"invoice.zip/eicar.com";
    object.status = statuses[i];
    if (statuses[i] != 0) object.detections = u"Qvmail.Test.EICAR";
    part.objects.push_back(object);
  }
  return part;
}

// Fills a tree of `parts`, calls the plug-in once per part as the host does and gives the
// subject afterwards ("-" when ParametersChanged stayed false).
std::u16string RunMessage(const hostkit::Plugin& plugin,
                          const std::vector<std::vector<int32_t>>& parts,
                          std::vector<int32_t>& codes) {
  MessageTree tree;
  qvmail::TreeAttributes attributes;
  attributes.subject = u"Hello\u00e9";
  attributes.from = u"alice@example.org";
  tree.AddMessage(attributes, static_cast<int32_t>(parts.size()));
  for (size_t p = 0; p < parts.size(); ++p) {
    tree.AddPart(static_cast<int32_t>(p + 1), Part(parts[p]));
    tree.SetCurrentPart(static_cast<int32_t>(p + 1));
    codes.push_back(plugin.Call(u"CHANGE_SUBJECT_FILTER", tree.root()));
  }
  if (!tree.ParametersChanged()) return u"-";
  return tree.Subject().value_or(u"(none)");
}

class MessageTreeTest : public testing::Test {
 protected:
  void SetUp() override { plugin_ = hostkit::Plugin::Load(QV_TEST_PLUGIN); }
  std::unique_ptr<hostkit::Plugin> plugin_;
};

TEST_F(MessageTreeTest, TheFilterReadsTheStatusesAndRewritesTheSubjectAtTheLastPart) {
  struct Case {
    std::vector<std::vector<int32_t>> parts;
    std::u16string subject;
  };
  const Case cases[] = {
      {{{0}}, u"-"},
      {{{0, 1}}, u"<Message is infected>:<Hello\u00e9>"},
      {{{0}, {0, 2}}, u"<Message has been disinfected>:<Hello\u00e9>"},
      {{{8}, {0}, {3}}, u"<Message has a suspicious part>:<Hello\u00e9>"},
  };
  qvmail::HostCapture capture(hostkit::TraceOptions{}, nullptr);
  for (const Case& c : cases) {
    qvmail::HostEvents events;
    std::vector<int32_t> codes;
    std::u16string subject;
    {
      qvmail::CollectorScope scope(events);
      subject = RunMessage(*plugin_, c.parts, codes);
    }
    EXPECT_EQ(subject, c.subject);
    EXPECT_EQ(codes, std::vector<int32_t>(c.parts.size(), 100));
    // The filter traces at every call; the rewrite's refused add of an existing subject is the
    // only failure report.
    EXPECT_FALSE(events.trace.empty());
    EXPECT_EQ(events.failures.size(), c.subject == u"-" ? 0u : 2u);
  }
}

TEST_F(MessageTreeTest, EachThreadCollectsTheEventsOfItsOwnMessages) {
  qvmail::HostCapture capture(hostkit::TraceOptions{}, nullptr);
  constexpr int kThreads = 6;
  std::vector<qvmail::HostEvents> events(kThreads);
  std::vector<std::u16string> subjects(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      qvmail::CollectorScope scope(events[static_cast<size_t>(t)]);
      std::vector<int32_t> codes;
      // Even threads: clean messages; odd: infected ones.
      for (int round = 0; round < 20; ++round) {
        subjects[static_cast<size_t>(t)] =
            RunMessage(*plugin_, {{0, t % 2 == 0 ? 0 : 1}}, codes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t) {
    bool infected_traced = false;
    for (const auto& line : events[t].trace) {
      if (line["text"] == "Message is infected\n") infected_traced = true;
    }
    EXPECT_EQ(infected_traced, t % 2 == 1) << "thread " << t;
    EXPECT_EQ(events[t].failures.size(), t % 2 == 1 ? 40u : 0u) << "thread " << t;
    EXPECT_EQ(subjects[t], t % 2 == 1 ? u"<Message is infected>:<Hello\u00e9>" : u"-");
  }
}

}  // namespace
