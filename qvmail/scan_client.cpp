/*
 * Has the message on standard input scanned by a daemon and finishes it through FinishFilter. The
 * address, the trust settings and the report file are dealt with first, so a mistake there ends
 * the run before any input is read. Ask then passes the descriptor or the bytes and turns a
 * missing or refused answer into a failed result. `raw`, `raw_read` and `too_long` record what has
 * already been taken from standard input, and the later steps rely on them to pass the message on.
 */
#include "qvmail/scan_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"
#include "qvmail/filter_form.h"
#include "qvmail/log_line.h"
#include "qvmail/report.h"
#include "qvmail/whole_file.h"
#include "runtime/files.h"
#include "service/daemon_client.h"
#include "service/privileges.h"

namespace qvmail_cmd {
namespace {

// The result for a failure of ours found on this side (no daemon, no answer, too long).
FilterResult Failure(std::string reason, bool unread = false) {
  qvmail::MessageOutcome outcome;
  outcome.Fail(std::move(reason));
  // The report line is always made here, since this function does not know whether one is wanted;
  // the callback in RunScanThroughDaemon drops it when no report is open.
  FilterResult result = FilterResultOf(std::move(outcome), {}, true);
  result.unread = unread;
  return result;
}

// When fstat fails the answer is false, so the input is read and sent as bytes.
bool StandardInputIsAFile() {
  struct stat status{};
  return fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

// When the descriptor is passed, `raw` stays empty and `raw_read` false. Otherwise `raw_read` is
// set before reading, so that even a failed read counts as input already consumed.
FilterResult Ask(const ScanRequest& request, const qvservice::ListenAddress& address,
                 uint32_t timeout, const qvservice::DaemonTrust& trust, std::string& raw,
                 bool& raw_read, bool& too_long) {
  qvservice::ScanSettings settings;
  settings.add_header = request.add_header;
  settings.strip_infected = request.strip_infected;
  settings.max_message_size = request.max_message_size;
  settings.on_infected = qvmail::ActionName(request.actions.on_infected);
  settings.on_suspicious = qvmail::ActionName(request.actions.on_suspicious);
  settings.report = !request.report.empty();
  const bool pass_file =
      address.kind == qvservice::ListenAddress::Kind::kUnix && StandardInputIsAFile();
  if (!pass_file) {
    raw_read = true;
    if (!ReadAll(stdin, raw, ReadLimit(request.max_message_size))) {
      return Failure("cannot read standard input", true);
    }
    // This works only because ReadLimit lets more than the maximum through; a message over it
    // fails here and is never sent.
    too_long = raw.size() > request.max_message_size;
    if (too_long) return Failure(FilterTooLongReason(request.max_message_size));
  }
  qvservice::DaemonReply reply;
  try {
    // The deadline is fixed once, before the call, so with a timeout of 120 the whole exchange
    // shares those 120 seconds. The steady clock keeps changes of the system time out of it.
    reply = qvservice::AskDaemon(address, settings, pass_file ? STDIN_FILENO : -1, raw,
                               std::chrono::steady_clock::now() + std::chrono::seconds(timeout),
                               trust);
  } catch (const qvservice::DaemonUnavailable& error) {
    return Failure(error.what());
  }
  if (reply.answer.status == qvservice::AnswerStatus::kError) {
    return Failure("daemon " + address.text + ": " + reply.answer.reason);
  }
  FilterResult result;
  // The daemon's reason goes to `rejection` for a refused message and to `reason` otherwise, so at
  // most one of the two is filled.
  result.rejected = reply.answer.status == qvservice::AnswerStatus::kRejected;
  result.failed = reply.answer.status == qvservice::AnswerStatus::kFailed;
  (result.rejected ? result.rejection : result.reason) = reply.answer.reason;
  result.output = std::move(reply.output);
  result.report = std::move(reply.answer.report);
  return result;
}

}  // namespace

// On false, `address` and `trust` may be partly filled and must not be used.
bool ResolveDaemonTarget(const std::string& address_text, const DaemonTrustOptions& trust_options,
                         const std::string& address_option,
                         const std::function<void(const std::string&)>& say,
                         qvservice::ListenAddress& address, qvservice::DaemonTrust& trust) {
  try {
    address = qvservice::ParseListenAddress(address_text);
    if (!trust_options.key_file.empty()) {
      trust.key = qvservice::FrameKey::Load(trust_options.key_file);
    }
    // Root and the real user of this process are accepted whatever the options say; a named user
    // is added to them, not put in their place.
    trust.uids = {0, getuid()};
    if (!trust_options.user.empty()) {
      trust.uids.push_back(qvservice::LookUpUser(trust_options.user).uid);
    }
  } catch (const qvservice::SocketError& error) {
    say(address_option + ": " + error.what());
    return false;
  } catch (const qvservice::KeyError& error) {
    say(std::string("--daemon-key: ") + error.what());
    return false;
  } catch (const qvservice::PrivilegeError& error) {
    // LookUpUser names the option it serves most: "--user NAME: why".
    const std::string what = error.what();
    // "--user" is six characters, so "--user bob: why" leaves " bob: why" and becomes
    // "--daemon-user bob: why". Any other text is put after a colon.
    say("--daemon-user" + (what.rfind("--user", 0) == 0 ? what.substr(6) : ": " + what));
    return false;
  }
  return true;
}

int RunScanThroughDaemon(const ScanRequest& request, const std::string& address_text,
                         uint32_t timeout, const DaemonTrustOptions& trust_options) {
  qvservice::ListenAddress address;
  qvservice::DaemonTrust trust;
  if (!ResolveDaemonTarget(address_text, trust_options, "--daemon", Say, address, trust)) {
    return kExitUsage;
  }
  std::FILE* report = nullptr;
  if (!request.report.empty()) {
    // Opening with "wb" empties an existing report, even if the daemon then cannot be reached.
    report = qv::OpenFile(request.report, "wb");
    if (report == nullptr) {
      Say(request.report + ": cannot write: " + std::strerror(errno));
      return kExitUsage;
    }
  }
  std::string raw;
  bool raw_read = false;
  bool too_long = false;
  FilterResult result = Ask(request, address, timeout, trust, raw, raw_read, too_long);
  // A passed file the daemon could not process goes on as in process: read here (as much as the
  // filter form reads) to be marked, the rest copied as it comes.
  if (!raw_read && result.failed && request.fail_open) {
    // `raw` may be incomplete when this read fails, which `unread` records for FinishFilter.
    result.unread = !ReadAll(stdin, raw, ReadLimit(request.max_message_size));
    too_long = raw.size() > request.max_message_size;
    raw_read = true;
  }
  // With nothing read here there is no message text to mark.
  const std::optional<std::string> marked =
      raw_read ? MarkedForPassing(result, raw, request.add_header, too_long) : std::nullopt;
  bool report_failed = false;
  const int status = FinishFilter(
      result, request.fail_open,
      [&] {
        // What was read (marked, if it is), then the rest as it comes.
        const std::string& head = marked ? *marked : raw;
        // A short write skips CopyRest, so the tail never follows a broken head.
        const bool written = std::fwrite(head.data(), 1, head.size(), stdout) == head.size();
        return written && (!too_long || CopyRest(stdin, stdout));
      },
      [&](const std::string& line) {
        if (report == nullptr) return;
        // The failure is only noted here and reported after the file is closed.
        report_failed = std::fwrite(line.data(), 1, line.size(), report) != line.size() ||
                        std::fflush(report) != 0;
      });
  // fclose has to stay the first operand: with `report_failed` first, a failed write would skip
  // closing the file. A bad report gives a line on standard error but leaves the exit status as
  // the message earned it.
  if (report != nullptr && (std::fclose(report) != 0 || report_failed)) {
    Say(request.report + ": cannot write the whole report");
  }
  return status;
}

}  // namespace qvmail_cmd
