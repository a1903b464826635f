// The milter's state for one connection of the mail server, and within it for the message in
// progress. libmilter calls a connection's callbacks one at a time on one thread, so a context
// needs no lock. It is made at the connection's negotiation (or its first callback, when that
// failed) and freed at close.
#pragma once

#include <libmilter/mfapi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "service/milter_message.h"
#include "service/milter_service.h"

namespace qvmail {

// The messages in progress on every connection, and whether the service is stopping: it then
// begins no new message, and waits for those in progress to end.
struct MilterFlight {
  std::atomic<long> messages{0};
  std::atomic<bool> stopping{false};
};

struct MilterContext {
  // Counts this connection's message in progress while there is one; null: nothing counts.
  explicit MilterContext(MilterFlight* counted = nullptr) : flight(counted) {}
  MilterContext(const MilterContext&) = delete;
  MilterContext& operator=(const MilterContext&) = delete;
  ~MilterContext() {
    if (settings && flight != nullptr) --flight->messages;
  }

  MilterFlight* flight;
  std::string client;                      // the client's host name as the server gave it
  std::string client_address;              // its address as text ("192.0.2.7"); empty: unknown
  std::string sender;                      // the message's envelope sender, as given
  std::vector<std::string> recipients;     // its envelope recipients, as given
  std::string authenticated;               // the name its client authenticated as ({auth_authen})
  std::optional<MilterMessage> message;    // the message in progress; empty between messages
  // The settings the message in progress began with; null between messages.
  std::shared_ptr<const MilterSettings> settings;
  bool oversize_logged = false;            // the message in progress was logged as too large
  int verdict_fields = 0;                  // its fields named as the verdict field, so far
  std::string verdict_name;                // the first one's name as the server gave it
  // Header, HELO, DATA and unknown-command steps get no reply (negotiated for the connection:
  // SMFIP_NR_HDR, _HELO, _DATA, _UNKN). An answer a header step has other than "continue" is
  // held here and given at the next step the server waits on (the end of the header block, a
  // body chunk or the end of the message), which then does nothing else. Cleared when a
  // message begins or is aborted.
  bool steps_unanswered = false;
  std::optional<sfsistat> held_answer;

  // Begins a new message with `pinned` (not null), dropping any unfinished one.
  void BeginMessage(std::shared_ptr<const MilterSettings> pinned) {
    if (!settings && flight != nullptr) ++flight->messages;
    settings = std::move(pinned);
    message.emplace(settings->options.max_size);
    held_answer.reset();
    sender.clear();
    recipients.clear();
    authenticated.clear();
    oversize_logged = false;
    verdict_fields = 0;
    verdict_name.clear();
  }
  void EndMessage() {
    if (settings && flight != nullptr) --flight->messages;
    message.reset();
    settings.reset();
    sender.clear();
    recipients.clear();
    authenticated.clear();
    oversize_logged = false;
    verdict_fields = 0;
    verdict_name.clear();
  }
};

}  // namespace qvmail
