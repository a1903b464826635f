/*
 * Fetches a service's status and prints it, keeping standard output for the status alone while
 * every complaint goes through Say to standard error.
 */
#include "qvmail/status_command.h"

#include <chrono>
#include <cstdio>

#include "qvmail/scan_command.h"
#include "service/daemon_client.h"
#include "service/status_lines.h"

namespace qvmail_cmd {
namespace {

void Say(const std::string& line) { std::fprintf(stderr, "qvmail status: %s\n", line.c_str()); }

}  // namespace

int RunStatusCommand(const std::string& address_text, uint32_t timeout,
                     const DaemonTrustOptions& trust_options, bool as_json) {
  qvservice::ListenAddress address;
  qvservice::DaemonTrust trust;
  if (!ResolveDaemonTarget(address_text, trust_options, "ADDRESS", Say, address, trust)) {
    return kExitUsage;
  }
  qvservice::DaemonReply reply;
  try {
    // The seconds become one fixed deadline on the steady clock, which changes to the system time
    // do not move.
    reply = qvservice::AskStatus(
        address, std::chrono::steady_clock::now() + std::chrono::seconds(timeout), trust);
  } catch (const qvservice::DaemonUnavailable& error) {
    Say(error.what());
    return 1;
  }
  if (reply.answer.status != qvservice::AnswerStatus::kDone) {
    Say(address_text + ": " + reply.answer.reason);
    return 1;
  }
  // With `as_json` this raw reply is what gets printed.
  std::string text = reply.output + "\n";
  if (!as_json) {
    if (const std::string problem = qvservice::StatusLines(reply.output, text); !problem.empty()) {
      Say(address_text + ": " + problem);
      return 1;
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output is buffered, so a failed write, say to a full disk, may show only at the flush.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qvmail_cmd
