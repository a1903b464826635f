/*
 * Reduces a pipeline outcome to one FilterResult and turns that into messages, output and an exit
 * status. FilterResultOf builds the result, MarkedForPassing may prepare a failed message to be
 * passed on and records how in passed_as, and FinishFilter reads that when it reports and writes.
 * Rejection takes precedence over failure throughout.
 */
#include "qvmail/filter_form.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "mail/message_edit.h"
#include "qvmail/log_line.h"
#include "qvmail/report.h"
#include "qvmail/scan_command.h"

namespace qvmail_cmd {

int FinishFilter(const FilterResult& result, bool fail_open, const PassOriginal& pass_original,
                 const std::function<void(const std::string&)>& put_report) {
  // A rejected message is never passed on, whatever fail_open says, and neither is an unread one,
  // since its original was not obtained in full.
  const bool pass = !result.rejected && result.failed && fail_open && !result.unread;
  if (result.rejected) {
    Say("<stdin>: rejected: " + result.rejection);
  } else if (pass) {
    Say("<stdin>: " + result.reason + "; passed on " + result.passed_as + " (--fail-open)");
  } else if (result.failed) {
    Say("<stdin>: " + result.reason);
  }
  // The report goes out before the early returns, so rejected and failed messages are reported
  // too.
  put_report(result.report);
  if (result.rejected) return kExitRejected;
  if (result.failed && !pass) return kExitTempFail;
  bool written = false;
  if (pass) {
    written = pass_original();
  } else {
    written = std::fwrite(result.output.data(), 1, result.output.size(), stdout) ==
              result.output.size();
  }
  // fwrite may only have filled the buffer, so an error such as a full disk can first show up in
  // the flush.
  if (!written || std::fflush(stdout) != 0) {
    Say("<stdout>: cannot write the message");
    return kExitTempFail;
  }
  return kExitDone;
}

std::optional<std::string> MarkedForPassing(FilterResult& result, std::string_view head,
                                            const std::string& add_header, bool too_long) {
  if (!result.failed || result.unread) return std::nullopt;
  // Whether time ran out is derived from the reason text, so result.reason must still be in place
  // when this is called.
  const bool out_of_time = qvmail::PastDeadline(result.reason);
  std::optional<std::string> marked = qvmail::MarkUnscanned(head, add_header, too_long, out_of_time);
  if (marked) result.passed_as = "marked \"" + qvmail::UnscannedFieldValue(too_long, out_of_time) + "\"";
  return marked;
}

FilterResult FilterResultOf(qvmail::MessageOutcome outcome, const qvmail::VerdictActions& actions,
                            bool report) {
  FilterResult result;
  result.rejected = qvmail::ActionFor(outcome, actions) == qvmail::VerdictAction::kReject;
  if (result.rejected) {
    result.rejection = outcome.verdict + " (" + qvmail::RefusalSubject(outcome) + ")";
  }
  // The action, the rejection text and the report all read the outcome, so they come before the
  // moves below.
  if (report) result.report = FormatReportLine(ReportLine("<stdin>", outcome));
  result.failed = outcome.failed;
  result.reason = std::move(outcome.reason);
  result.output = std::move(outcome.output);
  return result;
}

uint64_t ReadLimit(uint64_t limit) {
  // A limit of 100 gives 101; the largest value stays as it is, because adding one would wrap
  // round to 0.
  return limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
}

std::string FilterTooLongReason(uint64_t limit) {
  return "the message has more than " + std::to_string(limit) +
         " bytes, the limit (--max-message-size)";
}

}  // namespace qvmail_cmd
