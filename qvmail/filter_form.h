// The end of the filter form (`qvmail scan` from standard input to standard output), the same
// whether the message went through the pipeline in this process or through the scan daemon:
// what is written, what is said, and the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"

namespace qvmail_cmd {

// What became of the one message.
struct FilterResult {
  bool failed = false;
  bool unread = false;     // failed because standard input could not be read
  std::string reason;      // one line, when failed
  bool rejected = false;   // the verdict's action is reject
  std::string rejection;   // when rejected: the verdict and what it names, "infected (X)"
  std::string output;      // the message to write, when neither failed nor rejected
  std::string report;      // the report line, line break included
  // How a failed message goes on with --fail-open, as said on standard error: "unchanged", or
  // marked as not scanned (MarkedForPassing).
  std::string passed_as = "unchanged";
};

// Writes the message as it came to standard output, for --fail-open; false when it cannot.
using PassOriginal = std::function<bool()>;

// Says a rejection or a failure in one line on standard error ("qvmail: <stdin>: REASON"),
// puts the report line (`put_report`), then writes the output, or with `fail_open` the original
// for a failure (not for an unread message), to standard output. Returns kExitDone,
// kExitRejected, or kExitTempFail when nothing was written (or the writing failed).
int FinishFilter(const FilterResult& result, bool fail_open, const PassOriginal& pass_original,
                 const std::function<void(const std::string&)>& put_report);

// For --fail-open: the bytes that go on in place of `head` (what was read of a failed message:
// all of it, or its first bytes when `too_long`, the rest going on as it comes). With a verdict
// field (`add_header`) and a header block that ends within `head`, `head` with that field as
// qvmail::MarkUnscanned sets it, and result.passed_as says so; nothing otherwise (`head` goes on
// unchanged), and always for a result that did not fail.
std::optional<std::string> MarkedForPassing(FilterResult& result, std::string_view head,
                                            const std::string& add_header, bool too_long);

// The filter form's result for `outcome` under `actions` (rejected when the verdict's action is
// reject), with the report line when `report`.
FilterResult FilterResultOf(qvmail::MessageOutcome outcome, const qvmail::VerdictActions& actions,
                            bool report);

// The limit plus one byte: what the filter form reads at most, to tell a message over the
// limit without holding more of it.
uint64_t ReadLimit(uint64_t limit);

// The reason a message longer than `limit` bytes is not processed in the filter form.
std::string FilterTooLongReason(uint64_t limit);

}  // namespace qvmail_cmd
