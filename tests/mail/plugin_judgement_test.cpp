/*
 * Tests how a plug-in's run over a message is judged, in three steps. Object statuses are folded
 * one by one into a verdict, a subject is checked for the tag of a verdict, and a finished run is
 * accepted or given a reason for its failure. The last step compares the verdict the statuses call
 * for with the subject the plug-in left, and also weighs reported failures, return codes and
 * exceptions. All three are driven by tables, so a new rule usually means a new row.
 */
#include "mail/plugin_judgement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/verdict.h"

namespace {

using qvmail::Verdict;

// The filter's rule as a table of the current verdict by object status; the two suspicious
// codes of the filter are one verdict here.
TEST(Verdict, FoldsEveryStatusAsTheFilterDoes) {
  const Verdict kFrom[] = {Verdict::kInfected, Verdict::kSuspicious, Verdict::kDisinfected,
                           Verdict::kNone};
  const int32_t kStatuses[] = {1, 2, 3, 8, 0};
  const Verdict I = Verdict::kInfected, S = Verdict::kSuspicious, D = Verdict::kDisinfected,
                N = Verdict::kNone;
  // Rows follow kFrom and columns follow kStatuses, so the orders must be changed together. The
  // stronger side wins, from infected over suspicious and disinfected to none: a disinfected
  // message stays so with status 2, turns suspicious with 3 or 8 and infected with 1. Status 0
  // changes nothing.
  const Verdict kTo[4][5] = {
      {I, I, I, I, I},
      {I, S, S, S, S},
      {I, D, S, S, D},
      {I, D, S, S, N},
  };
  for (int from = 0; from < 4; ++from) {
    for (int status = 0; status < 5; ++status) {
      EXPECT_EQ(qvmail::FoldStatus(kFrom[from], kStatuses[status]), kTo[from][status])
          << qvmail::VerdictName(kFrom[from]) << " with status " << kStatuses[status];
    }
  }
  // Codes outside the table do not raise a verdict.
  for (const int32_t other : {4, 5, 6, 7, 9, -1}) {
    EXPECT_EQ(qvmail::FoldStatus(Verdict::kNone, other), Verdict::kNone) << other;
  }
}

// A subject carries a verdict's tag only in the whole form TaggedSubject gives it.
TEST(Verdict, CarriesOnlyItsOwnWholeTag) {
  // The tag must open the subject, match in case and close with ">" as the last character. What
  // stands between the brackets is free: it may be empty or hold another tag. In the fourth case
  // the closing bracket is absent, so the tag is not whole.
  const struct {
    Verdict verdict;
    const char* subject;
    bool carries;
  } kCases[] = {
      {Verdict::kInfected, "<Message is infected>:<invoice>", true},
      {Verdict::kInfected, "<Message is infected>:<>", true},
      {Verdict::kInfected, "<Message is infected>:<<Message is infected>:<x>>", true},
      {Verdict::kInfected, "<Message is infected>:<", false},
      {Verdict::kInfected, "<Message is infected>:<invoice> (fwd)", false},
      {Verdict::kInfected, "Re: <Message is infected>:<invoice>", false},
      {Verdict::kInfected, "<message is infected>:<invoice>", false},
      {Verdict::kInfected, "<Message has a suspicious part>:<invoice>", false},
      {Verdict::kSuspicious, "<Message has a suspicious part>:<invoice>", true},
      {Verdict::kDisinfected, "<Message is infected>:<invoice>", false},
      {Verdict::kInfected, "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(qvmail::CarriesTag(c.verdict, c.subject), c.carries)
        << qvmail::VerdictName(c.verdict) << ": " << c.subject;
  }
}

struct JudgeCase {
  const char* name;
  Verdict called_for;
  // Without a value the message had no subject; the tag is then expected around an empty text.
  std::optional<std::string> old_subject;
  // Without a value the plug-in set no new subject.
  std::optional<std::string> new_subject;
  // Just the number of reports counts here; the entries themselves are left default-made.
  size_t failures;
  int32_t code;
  // Empty when the call returned normally; otherwise the run fails whatever the subject looks
  // like.
  std::string thrown;
  // Empty: the run did its work; else a piece of the reason.
  std::string failed_because;
};

TEST(JudgePluginRun, FailsARunThatReportedFailuresAndLeftAnotherResult) {
  const std::string kInfected = "<Message is infected>:<Hello>";
  // Reports alone do not fail a run: two of them with the right tag pass, and so does a missing
  // tag with no report. It takes both a report and a result other than the one called for. A
  // return of 99 or an exception fails the run by itself, and the reason names the part.
  const std::vector<JudgeCase> cases = {
      {"tagged, the overwrite's report", Verdict::kInfected, "Hello", kInfected, 2, 100, "", ""},
      {"untagged after a report", Verdict::kInfected, "Hello", std::nullopt, 1, 100, "",
       "left the subject untagged where the statuses call for infected"},
      {"the old subject lost", Verdict::kInfected, "Hello", "<Message is infected>:<>", 3, 100,
       "", "other than the old one tagged infected"},
      {"a milder tag", Verdict::kInfected, "Hello", "<Message has a suspicious part>:<Hello>", 3,
       100, "", "other than the old one tagged infected"},
      {"no subject: the empty one tagged", Verdict::kSuspicious, std::nullopt,
       "<Message has a suspicious part>:<>", 1, 100, "", ""},
      {"U+0000 crossed to the tree as U+FFFD", Verdict::kDisinfected, std::string("a\0b", 3),
       "<Message has been disinfected>:<a\xEF\xBF\xBD" "b>", 2, 100, "", ""},
      {"nothing to report, reports, untouched", Verdict::kNone, "Hello", std::nullopt, 4, 100, "",
       ""},
      {"nothing to report, yet rewritten", Verdict::kNone, "Hello", kInfected, 1, 100, "",
       "rewrote the subject where the statuses call for no verdict"},
      {"untagged without any report", Verdict::kInfected, "Hello", std::nullopt, 0, 100, "", ""},
      {"returned 99", Verdict::kInfected, "Hello", std::nullopt, 1, 99, "",
       "part 1: the plug-in's call returned 99"},
      {"threw, even tagged", Verdict::kInfected, "Hello", kInfected, 0, 0,
       "the plug-in's call threw std::bad_alloc", "part 1: the plug-in's call threw"},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvmail::MessageOutcome outcome;
    outcome.called_for = c.called_for;
    outcome.old_subject = c.old_subject;
    outcome.new_subject = c.new_subject;
    outcome.events.failures.resize(c.failures);
    // The leading 1 is the part's number, which comes back as "part 1:" in the reasons.
    outcome.results.push_back({1, c.code, c.thrown});
    const std::optional<std::string> why = qvmail::JudgePluginRun(outcome);
    if (c.failed_because.empty()) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      // Ends the test before an empty optional is dereferenced, so the cases after it are not run.
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.failed_because), std::string::npos) << *why;
    }
  }
}

}  // namespace
