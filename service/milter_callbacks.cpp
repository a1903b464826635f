#include "service/milter_callbacks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "mail/header_block.h"
#include "mail/message_edit.h"
#include "mail/pipeline.h"
#include "service/milter_context.h"
#include "service/milter_edits.h"
#include "service/milter_log_line.h"
#include "service/milter_replies.h"

namespace qvmail {
namespace {

// libmilter callbacks receive only the connection handle: the runtime is the service's one
// read-only configuration, set by MilterDescription before the service starts.
const MilterRuntime* g_runtime = nullptr;

char g_name[] = "qvmail";

std::mutex g_log_mutex;

// The connection whose callback runs on this thread (set by Guarded, null outside one), and the
// settings in force taken for it when its connection has no message in progress.
thread_local SMFICTX* t_connection = nullptr;
thread_local std::shared_ptr<const MilterSettings> t_in_force;

// The settings of the message in progress on the running callback's connection (pinned when it
// began); the settings in force when none is in progress.
const MilterSettings& Settings() {
  const auto* context =
      t_connection != nullptr ? static_cast<const MilterContext*>(smfi_getpriv(t_connection)) : nullptr;
  if (context != nullptr && context->message && context->settings) return *context->settings;
  if (!t_in_force) t_in_force = g_runtime->settings->Current();
  return *t_in_force;
}

const MilterOptions& Options() { return Settings().options; }

// One line at a time, whichever connection thread writes it.
void Log(qvservice::LogPriority priority, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  (*g_runtime->log)(priority, line);
}

// The connection's context, made at its first callback. Owned by libmilter's private pointer
// until Close frees it.
MilterContext& Context(SMFICTX* ctx) {
  auto* context = static_cast<MilterContext*>(smfi_getpriv(ctx));
  if (context == nullptr) {
    auto made = std::make_unique<MilterContext>(g_runtime->flight);
    if (smfi_setpriv(ctx, made.get()) != MI_SUCCESS) throw std::runtime_error("smfi_setpriv failed");
    context = made.release();
    if (g_runtime->state != nullptr) g_runtime->state->ConnectionOpened();
  }
  return *context;
}

// The message in progress, begun here when the server skipped the envelope.
MilterMessage& Message(SMFICTX* ctx) {
  MilterContext& context = Context(ctx);
  if (!context.message) context.BeginMessage(g_runtime->settings->Current());
  return *context.message;
}

std::string QueueId(SMFICTX* ctx) {
  char macro[] = "i";
  const char* id = smfi_getsymval(ctx, macro);
  return id != nullptr && *id != '\0' ? id : "NOQUEUE";
}

int64_t Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// The log line of the message in progress on `ctx`, its envelope filled in.
MilterLogLine LogLineOf(SMFICTX* ctx, const MilterContext* context) {
  MilterLogLine line;
  line.queue_id = QueueId(ctx);
  if (context != nullptr) {
    line.client_name = context->client;
    line.client_address = context->client_address;
    line.sender = context->sender;
    line.recipients = context->recipients.size();
    if (context->message) line.size = context->message->size();
  }
  return line;
}

// The answer for a message we cannot handle: temporary failure (the server keeps it), or
// accepted unchanged.
sfsistat Fallback(SMFICTX* ctx, MilterFallback fallback) {
  if (fallback == MilterFallback::kAccept) return SMFIS_ACCEPT;
  char code[] = "451";
  char status[] = "4.3.0";
  std::string text = kTempfailText;
  smfi_setreply(ctx, code, status, text.data());
  return SMFIS_TEMPFAIL;
}

// Whether a message accepted as `fallback` says without being scanned is marked so: with a
// verdict field, it is accepted with "NAME: not scanned (...)" as its one field of that name.
bool Marks(MilterFallback fallback) {
  return fallback == MilterFallback::kAccept && !Options().verdict_field.empty();
}

// The counted action of `fallback`.
qvservice::Action Counted(MilterFallback fallback) {
  return fallback == MilterFallback::kAccept ? qvservice::Action::kAccept
                                             : qvservice::Action::kTempfail;
}

// Counts a message not scanned, when the service counts.
void CountUnscanned(qvservice::Unscanned kind, qvservice::Action action) {
  if (g_runtime->state != nullptr) g_runtime->state->CountUnscanned(kind, action);
}

qvservice::Action CountedAction(VerdictAction action) {
  switch (action) {
    case VerdictAction::kReject:
      return qvservice::Action::kReject;
    case VerdictAction::kQuarantine:
      return qvservice::Action::kQuarantine;
    case VerdictAction::kDiscard:
      return qvservice::Action::kDiscard;
    case VerdictAction::kTag:
      break;
  }
  return qvservice::Action::kTag;
}

const char* Answer(MilterFallback fallback) {
  if (Marks(fallback)) return "accept-marked-unscanned";
  return fallback == MilterFallback::kAccept ? "accept-unscanned" : "tempfail";
}

void Apply(SMFICTX* ctx, MilterEdits& edits);

// The log line's reason for a message not scanned fully: "not fully scanned: " and the reasons;
// empty when it was.
std::string NotFullyScanned(const std::vector<std::string>& reasons) {
  std::string text;
  for (const std::string& reason : reasons) text += (text.empty() ? "" : ", ") + reason;
  return text.empty() ? text : "not fully scanned: " + text;
}

// At the end of a message that was not scanned: asks for the verdict field saying so (`value`,
// "not scanned (...)"), replacing every field of that name it came with.
void MarkUnscanned(SMFICTX* ctx, const MilterContext& context, const std::string& value) {
  const std::string& name = context.verdict_fields > 0 ? context.verdict_name : Options().verdict_field;
  MilterEdits edits = SetFieldEdits(name, context.verdict_fields, value);
  Apply(ctx, edits);
}

// Whether the message in progress is outbound (MilterOptions::outbound_*): never tagged.
bool Outbound(const MilterContext& context) {
  if (Options().outbound_authenticated && !context.authenticated.empty()) return true;
  return !Settings().outbound.empty() &&
         Settings().outbound.Match({context.client_address, "", {}, ""}).has_value();
}

// Of `edits`, those of the verdict field only: the Subject fields and the body stay as they
// came, so that a signature over them holds.
MilterEdits VerdictFieldEdits(MilterEdits edits) {
  MilterEdits kept;
  for (MilterEdit& edit : edits.headers) {
    if (!Options().verdict_field.empty() && SameFieldName(edit.name, Options().verdict_field)) {
      kept.headers.push_back(std::move(edit));
    }
  }
  return kept;
}

// The verdict field's value on a message a skip rule let pass unscanned.
constexpr const char* kSkippedFieldValue = "not scanned (skipped)";

// A failure of ours: logged (a warning), the message ended, answered as --on-failure says. At the
// end of the message (`at_end`) an accepted one is marked not scanned; where that cannot be
// asked for (an earlier step), or the server refuses it, the answer is a temporary failure
// instead, so that nothing unscanned passes as scanned. `milliseconds`: the scan's time, if any.
sfsistat Failure(SMFICTX* ctx, const std::string& reason, bool at_end = false,
                 int64_t milliseconds = -1) {
  auto* context = static_cast<MilterContext*>(smfi_getpriv(ctx));
  MilterFallback answer = Options().on_failure;
  bool unmarked = false;
  if (Marks(answer)) {
    try {
      if (!at_end || context == nullptr) throw std::runtime_error("not at the end of the message");
      MarkUnscanned(ctx, *context, UnscannedFieldValue(false, PastDeadline(reason)));
    } catch (...) {
      answer = MilterFallback::kTempfail;
      unmarked = true;
    }
  }
  MilterLogLine line = LogLineOf(ctx, context);
  line.verdict = "failed";
  line.reason = unmarked ? reason + "; it could not be marked not scanned" : reason;
  line.action = Answer(answer);
  line.milliseconds = milliseconds;
  CountUnscanned(qvservice::Unscanned::kFailed, Counted(answer));
  Log(qvservice::LogPriority::kWarning, FormatMilterLogLine(line));
  if (context != nullptr) context->EndMessage();
  return Fallback(ctx, answer);
}

// After a step that kept (true) or dropped (false) the message's bytes for its size. An
// oversized message stays marked until the next one begins, so that any later step of it gets
// the same answer; it is logged once.
sfsistat AfterCollecting(SMFICTX* ctx, bool kept) {
  if (kept) return SMFIS_CONTINUE;
  MilterContext& context = Context(ctx);
  const MilterMessage& message = *context.message;
  if (!context.oversize_logged) {
    context.oversize_logged = true;
    MilterLogLine line = LogLineOf(ctx, &context);
    line.size = message.size();
    line.verdict = "oversized";
    line.reason = "more than the limit of " + std::to_string(Options().max_size) + " bytes";
    line.action = Answer(Options().on_oversize);
    CountUnscanned(qvservice::Unscanned::kOversized, Counted(Options().on_oversize));
    Log(Options().on_oversize == MilterFallback::kTempfail ? qvservice::LogPriority::kWarning
                                                            : qvservice::LogPriority::kInfo,
        FormatMilterLogLine(line));
  }
  // A message to be marked goes on to its end, where the mark can be asked for.
  if (Marks(Options().on_oversize)) return SMFIS_CONTINUE;
  return Fallback(ctx, Options().on_oversize);
}

// Runs one callback's step; whatever it throws is a failure of ours on the message. Nothing
// escapes into libmilter.
template <class Step>
sfsistat Guarded(SMFICTX* ctx, Step&& step) noexcept {
  struct Running {
    explicit Running(SMFICTX* connection) { t_connection = connection; }
    ~Running() {
      t_connection = nullptr;
      t_in_force.reset();
    }
  } running(ctx);
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Failure(ctx, "out of memory");
  } catch (const std::exception& error) {
    return Failure(ctx, error.what());
  } catch (...) {
    return Failure(ctx, "an exception of unknown type");
  }
}

// Asks the server for `edits`; throws std::runtime_error naming the edit the server refused.
void Apply(SMFICTX* ctx, MilterEdits& edits) {
  for (MilterEdit& edit : edits.headers) {
    int status = MI_FAILURE;
    if (edit.kind == MilterEdit::Kind::kAdd) {
      status = smfi_addheader(ctx, edit.name.data(), edit.value.data());
    } else if (edit.kind == MilterEdit::Kind::kInsert) {
      status = smfi_insheader(ctx, edit.index, edit.name.data(), edit.value.data());
    } else {
      status = smfi_chgheader(ctx, edit.name.data(), edit.index,
                              edit.kind == MilterEdit::Kind::kDelete ? nullptr : edit.value.data());
    }
    if (status != MI_SUCCESS) throw std::runtime_error("the server refused a change of " + edit.name);
  }
  if (edits.body) {
    // smfi_replacebody takes an int length: long bodies go in pieces, which it appends.
    constexpr size_t kPiece = 1 << 20;
    std::string& body = *edits.body;
    size_t pos = 0;
    do {
      const size_t length = std::min(kPiece, body.size() - pos);
      auto* bytes = reinterpret_cast<unsigned char*>(body.data() + pos);
      if (smfi_replacebody(ctx, bytes, static_cast<int>(length)) != MI_SUCCESS) {
        throw std::runtime_error("the server refused the new body");
      }
      pos += length;
    } while (pos < body.size());
  }
}

// The address of a connecting client as text; an IPv4-mapped IPv6 address as IPv4. Empty for
// none or another family.
std::string AddressText(const _SOCK_ADDR* address) {
  if (address == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    const auto* four = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &four->sin_addr, text, sizeof text) == nullptr) return "";
  } else if (address->sa_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      if (inet_ntop(AF_INET, six->sin6_addr.s6_addr + 12, text, sizeof text) == nullptr) return "";
    } else if (inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text) == nullptr) {
      return "";
    }
  }
  return text;
}

sfsistat OnConnect(SMFICTX* ctx, char* hostname, _SOCK_ADDR* address) {
  return Guarded(ctx, [&] {
    MilterContext& context = Context(ctx);
    context.client = hostname != nullptr ? hostname : "";
    context.client_address = AddressText(address);
    return SMFIS_CONTINUE;
  });
}

// The steps taken without a reply: each header field, HELO, DATA, unknown commands.
constexpr unsigned long kUnansweredSteps = SMFIP_NR_HDR | SMFIP_NR_HELO | SMFIP_NR_DATA |
                                           SMFIP_NR_UNKN;

// Whether the connection's steps of kUnansweredSteps get no reply (OnNegotiate).
bool Unanswered(SMFICTX* ctx) {
  const auto* context = static_cast<const MilterContext*>(smfi_getpriv(ctx));
  return context != nullptr && context->steps_unanswered;
}

// HELO, DATA and unknown commands carry nothing the milter uses.
sfsistat OnUnanswered(SMFICTX* ctx) { return Unanswered(ctx) ? SMFIS_NOREPLY : SMFIS_CONTINUE; }
sfsistat OnHelo(SMFICTX* ctx, char*) { return OnUnanswered(ctx); }
sfsistat OnUnknown(SMFICTX* ctx, const char*) { return OnUnanswered(ctx); }

sfsistat OnEnvelopeFrom(SMFICTX* ctx, char** arguments) {
  return Guarded(ctx, [&] {
    MilterContext& context = Context(ctx);
    if (g_runtime->flight != nullptr && g_runtime->flight->stopping) {
      context.EndMessage();
      return SMFIS_TEMPFAIL;  // the server tries again once the service is back
    }
    context.BeginMessage(g_runtime->settings->Current());
    if (arguments != nullptr && arguments[0] != nullptr) context.sender = arguments[0];
    char macro[] = "{auth_authen}";
    const char* authenticated = smfi_getsymval(ctx, macro);
    if (authenticated != nullptr) context.authenticated = authenticated;
    return SMFIS_CONTINUE;
  });
}

sfsistat OnEnvelopeRecipient(SMFICTX* ctx, char** arguments) {
  return Guarded(ctx, [&] {
    if (arguments != nullptr && arguments[0] != nullptr) {
      Context(ctx).recipients.emplace_back(arguments[0]);
    }
    return SMFIS_CONTINUE;
  });
}

// The answer a header step held back (MilterContext::held_answer), taken: the reply text of a
// temporary failure set again. Empty when none is held.
std::optional<sfsistat> TakeHeldAnswer(SMFICTX* ctx) {
  auto* context = static_cast<MilterContext*>(smfi_getpriv(ctx));
  if (context == nullptr || !context->held_answer) return std::nullopt;
  const sfsistat answer = *context->held_answer;
  context->held_answer.reset();
  if (answer == SMFIS_ACCEPT) return Fallback(ctx, MilterFallback::kAccept);
  // Anything else a header step answers is a temporary failure.
  return Fallback(ctx, MilterFallback::kTempfail);
}

// Collects one field. Without a reply to the step, an answer other than "continue" is held for
// the next step that has one, and the rest of the header block is passed over.
sfsistat OnHeader(SMFICTX* ctx, char* name, char* value) {
  auto* known = static_cast<MilterContext*>(smfi_getpriv(ctx));
  const bool unanswered = Unanswered(ctx);
  // The message already has its answer: the rest of its header block is not looked at.
  if (unanswered && known->held_answer) return SMFIS_NOREPLY;
  const sfsistat answer = Guarded(ctx, [&] {
    if (name != nullptr && !Options().verdict_field.empty() &&
        SameFieldName(name, Options().verdict_field)) {
      MilterContext& context = Context(ctx);
      if (context.verdict_fields++ == 0) context.verdict_name = name;
    }
    return AfterCollecting(ctx, Message(ctx).AddHeader(name != nullptr ? name : "",
                                                        value != nullptr ? value : ""));
  });
  if (!unanswered) return answer;
  if (answer != SMFIS_CONTINUE) known->held_answer = answer;
  return SMFIS_NOREPLY;
}

sfsistat OnEndOfHeaders(SMFICTX* ctx) {
  if (const std::optional<sfsistat> held = TakeHeldAnswer(ctx)) return *held;
  return Guarded(ctx, [&] { return AfterCollecting(ctx, Message(ctx).EndHeaders()); });
}

sfsistat OnBody(SMFICTX* ctx, unsigned char* chunk, size_t length) {
  if (const std::optional<sfsistat> held = TakeHeldAnswer(ctx)) return *held;
  return Guarded(ctx, [&] {
    const std::string_view bytes(reinterpret_cast<const char*>(chunk), chunk != nullptr ? length : 0);
    return AfterCollecting(ctx, Message(ctx).AddBody(bytes));
  });
}

sfsistat OnEndOfMessage(SMFICTX* ctx) {
  if (const std::optional<sfsistat> held = TakeHeldAnswer(ctx)) return *held;
  return Guarded(ctx, [&] {
    MilterContext& context = Context(ctx);
    MilterMessage& message = Message(ctx);
    if (message.oversized()) {
      const sfsistat answer = AfterCollecting(ctx, false);
      if (!Marks(Options().on_oversize)) return answer;
      MarkUnscanned(ctx, context, UnscannedFieldValue(true));
      context.EndMessage();
      return SMFIS_CONTINUE;
    }
    if (const std::optional<std::string> rule = Settings().skip.Match(
            {context.client_address, context.sender, context.recipients, context.authenticated})) {
      // With a verdict field it says so, so that a skipped message never looks scanned.
      if (!Options().verdict_field.empty()) MarkUnscanned(ctx, context, kSkippedFieldValue);
      MilterLogLine line = LogLineOf(ctx, &context);
      line.verdict = "skipped";
      line.reason = "rule " + *rule;
      line.action = "accept";
      CountUnscanned(qvservice::Unscanned::kSkipped, qvservice::Action::kAccept);
      Log(qvservice::LogPriority::kInfo, FormatMilterLogLine(line));
      context.EndMessage();
      return SMFIS_ACCEPT;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string& raw = message.raw();
    const bool outbound = Outbound(context);
    MilterScan scan = (**g_runtime->scanner)(raw, outbound, Options());
    if (scan.failed) return Failure(ctx, scan.reason, true, Milliseconds(started));
    if (!scan.verdict) {
      return Failure(ctx, "the scan gave no verdict", true, Milliseconds(started));
    }
    const qvservice::Verdict verdict = *scan.verdict;
    const std::string verdict_name = qvservice::VerdictName(verdict);
    if (outbound && verdict != qvservice::Verdict::kClean) {
      scan.action = Options().on_outbound == MilterOptions::OutboundAction::kReject
                        ? VerdictAction::kReject
                        : VerdictAction::kTag;
    }
    MilterEdits edits;
    const bool delivered =
        scan.action == VerdictAction::kTag || scan.action == VerdictAction::kQuarantine;
    if (scan.changed && delivered) edits = DiffForMilter(raw, scan.output);
    if (outbound) edits = VerdictFieldEdits(std::move(edits));
    if (edits.body && !Options().strip_infected) {
      return Failure(ctx, "the pipeline changed the body without --strip-infected", true,
                     Milliseconds(started));
    }
    Apply(ctx, edits);
    if (scan.action == VerdictAction::kQuarantine) {
      std::string reason = QuarantineReason(verdict_name, scan.named);
      if (smfi_quarantine(ctx, reason.data()) != MI_SUCCESS) {
        throw std::runtime_error("the server refused to quarantine the message");
      }
    }
    MilterLogLine line = LogLineOf(ctx, &context);
    line.verdict = verdict_name;
    line.detections = std::move(scan.detections);
    line.reason = NotFullyScanned(scan.incomplete);
    line.action = outbound && delivered ? "mark" : ActionName(scan.action);
    line.milliseconds = Milliseconds(started);
    if (g_runtime->state != nullptr) {
      g_runtime->state->CountScanned(verdict, outbound && delivered ? qvservice::Action::kMark
                                                                   : CountedAction(scan.action));
    }
    Log(qvservice::LogPriority::kInfo, FormatMilterLogLine(line));
    context.EndMessage();
    if (scan.action == VerdictAction::kReject) {
      char code[] = "550";
      char status[] = "5.7.1";
      std::string text = RefusalText(verdict_name, scan.named);
      smfi_setreply(ctx, code, status, text.data());
      return SMFIS_REJECT;
    }
    if (scan.action == VerdictAction::kDiscard) return SMFIS_DISCARD;
    return SMFIS_CONTINUE;
  });
}

sfsistat OnAbort(SMFICTX* ctx) {
  auto* context = static_cast<MilterContext*>(smfi_getpriv(ctx));
  if (context != nullptr) {
    context->EndMessage();
    context->held_answer.reset();
  }
  return SMFIS_CONTINUE;
}

// The actions registered (MilterDescription), asked for again at each negotiation.
unsigned long g_actions = 0;

// Asks for the registered actions, every step, and no reply to kUnansweredSteps (libmilter
// answers them itself for a server that cannot do without). Makes the connection's context,
// which records that those steps go unanswered; when it cannot be made, every step is
// answered.
sfsistat OnNegotiate(SMFICTX* ctx, unsigned long, unsigned long, unsigned long, unsigned long,
                     unsigned long* actions, unsigned long* steps, unsigned long* more,
                     unsigned long* further) {
  try {
    Context(ctx).steps_unanswered = true;
  } catch (...) {
    return SMFIS_ALL_OPTS;
  }
  *actions = g_actions;
  *steps = kUnansweredSteps;
  *more = 0;
  *further = 0;
  return SMFIS_CONTINUE;
}

sfsistat OnClose(SMFICTX* ctx) {
  std::unique_ptr<MilterContext> context(static_cast<MilterContext*>(smfi_getpriv(ctx)));
  smfi_setpriv(ctx, nullptr);
  if (context && g_runtime->state != nullptr) g_runtime->state->ConnectionClosed();
  return SMFIS_CONTINUE;
}

}  // namespace

smfiDesc MilterDescription(const MilterRuntime& runtime) {
  g_runtime = &runtime;
  unsigned long flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
  if (runtime.options->strip_infected) flags |= SMFIF_CHGBODY;
  const VerdictActions& actions = runtime.options->actions;
  if (actions.on_infected == VerdictAction::kQuarantine ||
      actions.on_suspicious == VerdictAction::kQuarantine) {
    flags |= SMFIF_QUARANTINE;
  }
  g_actions = flags;
  smfiDesc description{};
  description.xxfi_name = g_name;
  description.xxfi_version = SMFI_VERSION;
  description.xxfi_flags = flags;
  description.xxfi_connect = OnConnect;
  description.xxfi_helo = OnHelo;
  description.xxfi_envfrom = OnEnvelopeFrom;
  description.xxfi_envrcpt = OnEnvelopeRecipient;
  description.xxfi_header = OnHeader;
  description.xxfi_eoh = OnEndOfHeaders;
  description.xxfi_body = OnBody;
  description.xxfi_eom = OnEndOfMessage;
  description.xxfi_abort = OnAbort;
  description.xxfi_close = OnClose;
  description.xxfi_unknown = OnUnknown;
  description.xxfi_data = OnUnanswered;
  description.xxfi_negotiate = OnNegotiate;
  return description;
}

}  // namespace qvmail
