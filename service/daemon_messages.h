// The meta of the scan daemon's frames (service/daemon_frame.h): what a request asks for and
// what the answer says, each a JSON object.
//
// Request meta (kinds 'S' and 'F'), every member optional:
//   {"add_header": "X-Qvmail-Verdict", "strip_infected": false,
//    "max_message_size": 104857600, "on_infected": "tag", "on_suspicious": "reject",
//    "report": true}
// the per-message options of `qvmail scan` (the actions "tag" or "reject"); "report" asks for
// the report line; "nonce", a client with a key sends a new one with each request
// (service/frame_key.h). A member the
// daemon does not know, or one of the wrong type, refuses the request.
//
// Answer meta (kind 'A'):
//   {"status": "done" | "rejected" | "failed" | "error" | "busy", "reason": "...",
//    "report": "..."}
// done: the body is the message to write. rejected: the verdict's action is reject; the reason
// names the verdict and what it found ("infected (Eicar-Test-Signature)"). failed: the pipeline could not process the message
// (a failure of ours, or too long); nothing is to be written. error: the daemon could not take
// the request (a bad frame, a timeout, stopping, no key or another key). busy: every connection
// slot is taken (or every one the client's user may have), the bytes in flight would pass their
// budget, or the daemon is out of descriptors; the client may try again. "reason" is one line,
// for every status but done; "report" is the report line as `qvmail scan --report` writes it,
// line break included, when asked, without the source places of its failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvservice {

struct ScanSettings {
  std::string add_header;          // empty: no field added
  bool strip_infected = false;
  uint64_t max_message_size = 100u << 20;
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
