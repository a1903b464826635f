// The tree dump: its lines on standard output, and the stream for a helper with no node.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "tests/paramhelper/paramhelper_fixture.h"

namespace phtest {
namespace {

using testing::IsEmpty;
using testing::StartsWith;

// A new value of TypeEmpty: what an array slot never stored reads as on the stand-in host.
qv::Holder<QVPAR::ParamValue> NewEmpty(qvtest::Tree& tree) {
  qv::Holder<QVPAR::ParamArray> array;
  tree.factory()->CreateArrayValue(array.Out());
  array->SetSize(1);
  qv::Holder<QVPAR::ParamValue> empty;
  array->GetAt(0, empty.Out());
  return empty;
}

// Standard output and the stream's text while `source` is dumped.
std::pair<std::string, std::wstring> Dumped(ParamHelper& source) {
  std::wostringstream stream;
  testing::internal::CaptureStdout();
  DumpTree(stream, source);
  std::fflush(stdout);
  return {testing::internal::GetCapturedStdout(), stream.str()};
}

TEST_F(ParamHelperTest, DumpPrintsOneLinePerValueIndentedByDepth) {
  struct Case {
    const char* label;
    std::function<void(qvtest::Tree&)> build;
    const char* printed;
  };
  const Case cases[] = {
      {"empty root", [](qvtest::Tree&) {}, ""},
      {"int and string",
       [](qvtest::Tree& t) { t.root().Int(u"a", 5).Str(u"b", u"x"); },
       "int: name:a,value:5\nstr: name:b,value:x\n"},
      {"nested node, then a false",
       [](qvtest::Tree& t) {
         t.root().AddNode(u"n").Int(u"c", -1);
         t.root().Bool(u"f", false);
       },
       "[n]\n\tint: name:c,value:-1\nbool: name:f,value: false\n"},
      {"skipped kinds keep the indentation",
       [](qvtest::Tree& t) {
         qvtest::Node n = t.root().AddNode(u"n");
         n.Int(u"p", 1).Int64(u"q", 2).Word32(u"r", 3).Bool(u"s", true);
         n.AddNode(u"m").Str(u"t", u"").Int64(u"u", 4);
         t.root().Word32(u"w", 5);
       },
       "[n]\n\tint: name:p,value:1\n\tbool: name:s,value: true\n\t[m]\n\t\tstr: name:t,value:\n"},
      {"empty value", [](qvtest::Tree& t) { t.root().Value(u"e", NewEmpty(t).Get()); },
       "empty\n"},
      {"array header only",
       [](qvtest::Tree& t) { t.root().AddArray(u"arr", 2).Int(0, 1).AddNode(1).Int(u"x", 2); },
       "<arr>\n"},
      {"empty name and percent signs",
       [](qvtest::Tree& t) { t.root().Str(u"", u"%d%s").AddNode(u"%ls"); },
       "str: name:,value:%d%s\n[%ls]\n"},
      {"UTF-8", [](qvtest::Tree& t) { t.root().Str(u"\u00e4", u"\U0001F600"); },
       "str: name:\xc3\xa4,value:\xf0\x9f\x98\x80\n"},
  };
  for (const Case& c : cases) {
    qvtest::Tree t;
    c.build(t);
    ParamHelper source(t.node());
    const auto [printed, streamed] = Dumped(source);
    EXPECT_EQ(printed, c.printed) << c.label;
    EXPECT_EQ(streamed, L"") << c.label;
  }
}

TEST_F(ParamHelperTest, DumpOfAHelperWithoutANodeWritesOnlyToTheStream) {
  ParamHelper source;
  const auto [printed, streamed] = Dumped(source);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(streamed, L"Not assign !\n");
}

TEST_F(ParamHelperTest, DumpPrintsAStringWithNoTextAsEmptyTextAndSkipsVanishedNames) {
  qv::Holder<QVPAR::ParamValue> textless(ForeignString::Make(ForeignString::Text::kNone));
  tree.root().Int(u"a", 1).Value(u"x", textless.Get()).Int(u"b", 2);
  GhostNameNode ghostly(tree.node(), u"Ghost", 1);
  ParamHelper source(&ghostly);
  EXPECT_EQ(Dumped(source).first, "int: name:a,value:1\nstr: name:x,value:\nint: name:b,value:2\n");
}

// Depth 0 and depth 1 both print without a tab; so do the entries nested under depth 0.
TEST_F(ParamHelperTest, DumpNodeIndentsDepthZeroAsDepthOne) {
  tree.root().AddNode(u"n").Int(u"c", 1);
  testing::internal::CaptureStdout();
  DumpNode(0, tree.node());
  DumpNode(3, tree.node());
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[n]\nint: name:c,value:1\n\t\t[n]\n\t\t\tint: name:c,value:1\n");
}

TEST_F(ParamHelperTest, AHostFailureEndsTheDumpKeepingEarlierLinesAndLeaksNothing) {
  tree.root().Int(u"a", 1);
  tree.root().AddNode(u"n").Int(u"c", 2).Str(u"d", u"x");
  tree.root().Bool(u"z", true);
  ParamHelper source(tree.node());
  const std::string whole = "int: name:a,value:1\n[n]\n\tint: name:c,value:2\n"
                            "\tstr: name:d,value:x\nbool: name:z,value: true\n";
  std::wostringstream stream;
  std::vector<std::string> printed;
  const std::vector<FailedStep> steps = FailEachCall([&] {
    testing::internal::CaptureStdout();
    struct Collect {
      std::vector<std::string>& into;
      ~Collect() {
        std::fflush(stdout);
        into.push_back(testing::internal::GetCapturedStdout());
      }
    } collect{printed};
    DumpTree(stream, source);
  });
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_THAT(steps[i].thrown, StartsWith("QVPAR 1048")) << steps[i].operation;
    EXPECT_THAT(steps[i].reports, IsEmpty()) << steps[i].operation;
    EXPECT_FALSE(steps[i].leaked) << steps[i].operation;
    EXPECT_THAT(whole, StartsWith(printed[i])) << steps[i].operation;  // whole lines only
    EXPECT_TRUE(printed[i].empty() || printed[i].back() == '\n') << steps[i].operation;
  }
  EXPECT_EQ(printed.back(), whole);
  EXPECT_EQ(stream.str(), L"");
}

// A nested node's header needs nothing read: it is printed before the node is read, so a
// failure of that read keeps it.
TEST_F(ParamHelperTest, ANestedNodesHeaderIsPrintedBeforeTheNodeIsRead) {
  tree.root().Int(u"a", 1);
  tree.root().AddNode(u"n").Str(u"b", u"x");
  tree.root().Bool(u"c", true);
  ParamHelper source(tree.node());
  // GetNames; LookupValue, GetType, GetValue of a; LookupValue, GetType, GetValue of n.
  standin::ArmFault(7, standin::FaultMode::kOnce, standin::FaultKind::kHostError);
  std::string printed;
  const std::string thrown = ThrownBy([&] { printed = Dumped(source).first; });
  const standin::FaultReport report = standin::GetFaultReport();
  standin::DisarmFault();
  if (printed.empty()) {  // the capture was left by the failure
    std::fflush(stdout);
    printed = testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(report.first_operation, "ParamValue::GetValue");
  EXPECT_THAT(thrown, StartsWith("QVPAR 1048"));
  EXPECT_EQ(printed, "int: name:a,value:1\n[n]\n");
}

// The dump writes in standard output's orientation. Each case runs in a child process whose
// standard output is a fresh file, oriented as the case says before the dump; the file must
// hold the lines either way (a wide-oriented stream on glibc drops byte writes).
TEST_F(ParamHelperTest, DumpWritesInTheOrientationOfStandardOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime has no stream orientation (fwide answers its argument)";
#else
  tree.root().Str(u"\u00e4", u"\U0001F600").AddNode(u"n").Int(u"c", -1);
  ParamHelper source(tree.node());
  const std::string expected =
      "str: name:\xc3\xa4,value:\xf0\x9f\x98\x80\n[n]\n\tint: name:c,value:-1\n";
  // One file per process: the test runs in both modes at once.
  const std::string file =
      testing::TempDir() + "dump_orientation_" + std::to_string(getpid()) + ".txt";
  struct Case {
    const char* label;
    int orientation;  // fwide's mode: > 0 wide, < 0 bytes, 0 left unoriented
    int after;        // the orientation the stream must have after the dump
  };
  const Case cases[] = {{"wide", 1, 1}, {"bytes", -1, -1}, {"unoriented", 0, -1}};
  for (const Case& c : cases) {
    std::remove(file.c_str());
    EXPECT_EXIT(
        {
          // Wide output is encoded by the locale's character set.
          if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::_Exit(3);
          if (std::freopen(file.c_str(), "w", stdout) == nullptr) std::_Exit(4);
          if (c.orientation != 0) std::fwide(stdout, c.orientation);
          DumpTree(std::wcerr, source);
          const int after = std::fwide(stdout, 0);
          std::fflush(stdout);
          std::_Exit((after > 0) == (c.after > 0) ? 0 : 5);
        },
        testing::ExitedWithCode(0), "")
        << c.label;
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, expected) << c.label;
  }
  std::remove(file.c_str());
#endif
}

}  // namespace
}  // namespace phtest
