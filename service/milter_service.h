// The milter: a libmilter service that collects each message's header fields and body,
// rebuilds the raw message, hands it at end of message to the pipeline `qvmail scan` runs, and
// asks the mail server for exactly the changes the pipeline made, through the protocol:
// smfi_chgheader / smfi_addheader for header fields, smfi_replacebody (only with
// --strip-infected, the only time SMFIF_CHGBODY is registered).
//
// It never loses mail: any failure of ours on a message answers temporary failure (451 4.3.0,
// the server keeps the message and retries), or accepts it unchanged with `on_failure` kAccept;
// a message past the size limit is accepted unchanged or tempfailed, by option. A scanned message
// is answered as the action of its verdict says: tagged (the edits asked, the default), refused
// (550 5.7.1 naming what was found), tagged and quarantined (smfi_quarantine: the server's hold
// queue), or discarded. A message a skip rule names (skip_rules.h: its sender with its client's
// network or authentication, its client's network, or all its recipients) is accepted
// unscanned and logged as skipped. One log line per message
// (milter_log_line.h: queue id, client, sender, recipients, size, verdict, detections, action,
// time) and the service's start, reloads and stop go to the log. The service keeps no state
// between messages. Header fields, HELO, DATA and unknown commands are taken without a reply
// where the server can do without one (Postfix and Sendmail can), which spares a round trip per
// field; an answer a header field has (the size limit passed, a failure of ours) is given at
// the end of the header block.
//
// Its life: a MilterListener opens the socket (before the engine loads, and before root is given
// up), then Serve runs libmilter on a thread of its own while the main thread waits for the
// signals (service_signals.h): SIGHUP calls the reload step, SIGTERM or SIGINT stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mail/message_size.h"
#include "mail/verdict_action.h"
#include "service/milter_message.h"
#include "service/service_log.h"
#include "service/service_state.h"
#include "service/skip_rules.h"

namespace qvmail {

// What the pipeline made of one message, as the milter needs it.
struct MilterScan {
  bool failed = false;
  std::string reason;                   // failed: one line naming what went wrong
  std::string output;                   // the message the pipeline wrote
  bool changed = false;                 // output differs from the input
  std::optional<qvservice::Verdict> verdict;  // when scanned: for the log line and the counts
  std::vector<std::string> detections;  // for the log line
  // For the log line: why objects could not be scanned fully (IncompleteReasons in
  // mail/pipeline.h: "Heuristics.Encrypted.Zip", a limit passed); empty when none.
  std::vector<std::string> incomplete;
  VerdictAction action = VerdictAction::kTag;  // what the administrator chose for the verdict
  std::string named;  // what a refusal or quarantine names: the detections, or why the message
                      // was not scanned fully (set whatever the action, for an outbound refusal)
};

struct MilterOptions;

// Runs the pipeline on one rebuilt message (borrowed for the call); with `keep_body` (outbound
// mail, MilterOptions::outbound_*) nothing is stripped from it. `settings` are those the message
// started with (its actions, its size limit), borrowed for the call. Called from many connection
// threads at once: it must be thread-safe. Whatever it throws counts as a failure of ours.
using MessageScanner =
    std::function<MilterScan(std::string_view raw, bool keep_body, const MilterOptions& settings)>;

// Receives each log line (no line break) with its priority: info per message, warning for a
// tempfail or a failure of ours; called from any connection thread, but never by two at once.
using MilterLog = std::function<void(qvservice::LogPriority priority, const std::string& line)>;

enum class MilterFallback { kTempfail, kAccept };

// The default socket: a unix socket, much faster with a local server than loopback TCP.
inline constexpr const char* kDefaultMilterSocket = "unix:/run/qvmail/milter.sock";

struct MilterOptions {
  // "unix:PATH" (or "local:PATH"), "inet:PORT@HOST", "inet6:PORT@HOST", as libmilter reads it;
  // an inet socket must name its host (127.0.0.1 unless servers elsewhere must reach it).
  std::string socket = kDefaultMilterSocket;
  // An inet socket beyond loopback (ListensBeyondHost: 0.0.0.0, an external address, a name
  // with such an address) is refused without it: anyone who reaches the socket may have mail
  // scanned and answered, the protocol having no authentication.
  bool listen_beyond_host = false;
  // A unix socket's mode and group once opened (the server's user must be able to write it);
  // an empty group leaves it as created.
  uint32_t socket_mode = 0660;
  std::string socket_group;
  // Registers SMFIF_CHGBODY; without it a changed body is a failure of ours.
  bool strip_infected = false;
  MilterFallback on_failure = MilterFallback::kTempfail;
  uint64_t max_size = kDefaultMaxMessageSize;
  MilterFallback on_oversize = MilterFallback::kAccept;
  // The verdict field's name (--add-header); empty: none. A message accepted without being
  // scanned (over the size limit, or a failure of ours at its end, with `accept`) gets it as
  // "NAME: not scanned (size)" or "(error)", the one field of that name, as the filter form with
  // --fail-open writes it.
  std::string verdict_field;
  // The skip-rules file (SkipRules); empty: every message is scanned.
  std::string skip_rules;
  // The actions per verdict: the scanner sets MilterScan::action from them; with any of them
  // kQuarantine, SMFIF_QUARANTINE is registered.
  VerdictActions actions;
  // Outbound mail, which a DKIM signer signs after the milter or which comes signed: from a
  // client that authenticated ({auth_authen}; with `outbound_authenticated`) or from one of
  // `outbound_networks` (ADDRESS[/BITS], separated by commas or blanks). It is scanned as any
  // other message but never tagged: neither its Subject nor its body is changed. Infected or
  // suspicious, it is refused (550 5.7.1) with `on_outbound` kReject, or delivered marked by
  // the verdict field alone with kMark (the default), which needs `verdict_field`.
  bool outbound_authenticated = false;
  std::string outbound_networks;
  enum class OutboundAction { kMark, kReject };
  OutboundAction on_outbound = OutboundAction::kMark;
};

// The settings a message is handled with from its first step to its last: pinned when it begins,
// so that a reload meanwhile changes only the messages after it.
struct MilterSettings {
  MilterOptions options;
  SkipRules skip;      // LoadSkipRules(options)
  SkipRules outbound;  // OutboundNetworks(options)
};

// The rules (Net: lines, skip_rules.h) that tell outbound mail by its client's network, from
// `options.outbound_networks`. Throws MilterError, "--outbound-networks: ..." naming the item.
SkipRules OutboundNetworks(const MilterOptions& options);

// Thrown when the service cannot start; what() is one line naming the socket or setting.
class MilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks `options`, the skip-rules file read and parsed but nothing opened: an inet socket
// beyond loopback is refused here, before anything is bound, unless `listen_beyond_host`.
// Throws MilterError.
void CheckMilterOptions(const MilterOptions& options);

// The rules of the skip-rules file `options` names (none when it names none). Throws
// MilterError, "--skip-rules: FILE:LINE: what is wrong".
SkipRules LoadSkipRules(const MilterOptions& options);

// The milter's listening socket, opened by libmilter. One per process.
class MilterListener final {
 public:
  // Checks `options`, refuses a socket where a live service answers (a stale one is replaced),
  // has libmilter open it and gives a unix socket its mode and group. Logs nothing. Throws
  // MilterError, one line naming the socket and the reason (errno), with nothing left open.
  // `options` and `log` are borrowed and must outlive the listener.
  MilterListener(const MilterOptions& options, const MilterLog& log);
  // Closes the socket and removes a unix socket file that is still its own, unless Serve did.
  ~MilterListener();
  MilterListener(const MilterListener&) = delete;
  MilterListener& operator=(const MilterListener&) = delete;

  // Serves while `signals` runs in the calling thread (the service's signal loop: it returns
  // at SIGTERM or SIGINT, or when the listener fails and wakes it; empty: a loop that logs and
  // ignores SIGHUP); then answers a message begun afterwards with a temporary failure, lets the
  // messages in progress finish (up to a minute), stops accepting at once, removes its unix
  // socket, and returns 0, or 1 after a failure of the listener (logged). Call it once, in the
  // main thread, after PrepareServiceSignals. `scanner` and `signals` must outlive the call.
  // `state` (borrowed; may be null) counts each message's outcome where the milter answers it,
  // and the connections in use.
  int Serve(const MessageScanner& scanner, const std::function<void()>& signals,
            qvservice::ServiceState* state = nullptr);

  // Puts `next` in force for the messages that begin from now on; a message in progress keeps
  // the settings it began with. Its socket, socket mode and group, body stripping and the
  // actions registered with the server stay those the listener opened with: the caller keeps
  // them as they were. Logs the skip rules' count and warnings. Throws MilterError, nothing
  // changed, when CheckMilterOptions refuses `next` (a bad skip-rules file:
  // "--skip-rules: FILE:LINE: ..."). Returns how many messages were in progress with the
  // settings replaced. Callable from any thread.
  long Reconfigure(const MilterOptions& next);

 private:
  struct Private;
  std::unique_ptr<Private> impl_;
};

// MilterListener and Serve without reloads, for a service with nothing to reload.
int RunMilter(const MilterOptions& options, const MessageScanner& scanner, const MilterLog& log);

}  // namespace qvmail
