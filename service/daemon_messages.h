// The meta of the scan daemon's frames (service/daemon_frame.h): what a request asks for and
// what the answer says, each a JSON object. The request's members (kind 'S', 'F' or 'Q') are
// kRequestMembers, every one optional; a member the daemon does not know, or one of the wrong
// type, refuses the request. The answer's (kind 'A') are kAnswerMembers, its statuses
// kAnswerStatuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mail/message_size.h"

namespace qvservice {

struct ScanSettings {
  std::string add_header;          // empty: no field added
  bool strip_infected = false;
  uint64_t max_message_size = qvmail::kDefaultMaxMessageSize;
  std::string on_infected = "tag";    // "tag" or "reject"
  std::string on_suspicious = "tag";  // "tag" or "reject"
  bool report = false;             // answer with the report line
  std::string nonce;               // the client's random nonce, when it has a key; at most 64
};

enum class AnswerStatus { kDone, kRejected, kFailed, kError, kBusy };

struct Answer {
  AnswerStatus status = AnswerStatus::kError;
  std::string reason;  // one line; empty for kDone
  std::string report;  // the report line, when asked
};

// The protocol's description of the meta, from which docs/protocol.md's tables are written
// (tests/daemon/protocol_tables.cpp; daemon.ProtocolDocument fails when they differ). A request
// member not in kRequestMembers is refused, and EncodeScanSettings writes only these.
struct MetaMember {
  const char* name;
  const char* type;     // as the document names it
  const char* meaning;
};
inline constexpr MetaMember kRequestMembers[] = {
    {"add_header", "string, a header field name",
     "add this field with the verdict, the one field of its name (`--add-header`)"},
    {"strip_infected", "true or false", "replace infected parts (`--strip-infected`)"},
    {"max_message_size", "positive integer",
     "bytes; a longer message is answered as too long (`--max-message-size`; the daemon's own "
     "limit applies when it is smaller)"},
    {"on_infected", "`\"tag\"` or `\"reject\"`",
     "what to do with an infected message (`--on-infected`)"},
    {"on_suspicious", "`\"tag\"` or `\"reject\"`",
     "what to do with a suspicious message (`--on-suspicious`)"},
    {"report", "true or false", "answer with the report line (`--report`)"},
    {"nonce", "string of at most 64 characters",
     "sent by a client with a key: 32 new random hexadecimal digits a request, which the "
     "answer's MAC covers"},
};

struct StatusDescription {
  AnswerStatus status;
  const char* name;
  const char* meaning;
};
// In the order of AnswerStatus.
inline constexpr StatusDescription kAnswerStatuses[] = {
    {AnswerStatus::kDone, "done", "the body is the message to write"},
    {AnswerStatus::kRejected, "rejected",
     "the verdict's action is reject and nothing is to be written; the reason names the "
     "verdict and what it found (`infected (Eicar-Test-Signature)`)"},
    {AnswerStatus::kFailed, "failed",
     "the pipeline could not process the message (a failure of ours, or too long); nothing is "
     "to be written"},
    {AnswerStatus::kError, "error",
     "the request was refused: a bad frame, a timeout, the daemon stopping, no key or another "
     "key"},
    {AnswerStatus::kBusy, "busy",
     "no connection place was free (for anyone, or for the client's user), the bytes in flight "
     "would pass their budget, or the daemon is out of descriptors; the client may try again"},
};

inline constexpr MetaMember kAnswerMembers[] = {
    {"status", "string", "one of the statuses below; always there"},
    {"reason", "string, one line", "why; there for every status but `done`"},
    {"report", "string",
     "the report line as `qvmail scan --report` writes it, line break included, when the "
     "request asked for it; without the source places of its failures"},
};

std::string EncodeScanSettings(const ScanSettings& settings);

// Reads a request's meta into `settings`. Returns what is wrong in one line, or "" when it is
// good. Never throws.
std::string ParseScanSettings(std::string_view meta, ScanSettings& settings);

std::string EncodeAnswer(const Answer& answer);

// Reads an answer's meta into `answer`. Returns what is wrong in one line, or "". Never throws.
std::string ParseAnswer(std::string_view meta, Answer& answer);

// What is wrong with `name` as a header field name (printable ASCII other than ':', at least
// one character), or "" when it is good.
std::string FieldNameProblem(std::string_view name);

}  // namespace qvservice
