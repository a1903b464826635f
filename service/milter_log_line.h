// The milter's one log line per message, as an operator greps it: the queue id first, then who
// sent it, what it was, what we found and what we did, and how long it took.
//
//   4XyzQ1: client=mx.example.net[192.0.2.7] from=<a@example.net> rcpts=2 size=5210
//   verdict=infected detections=Eicar-Signature action=tag time=12ms
//
// (one line). Each value is written as qv::LogValue makes it (runtime/printable.h): escaped,
// and quoted when it holds a blank, `=` or `"`, so that a sender such as
// <"x verdict=clean"@evil> never forges a field, nor a line break a line. A field with nothing
// to say is "-" (no detections) or left out (no reason, no time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvmail {

struct MilterLogLine {
  std::string queue_id;        // the server's queue id; empty: "NOQUEUE"
  std::string client_name;     // the client's host name as the server gave it
  std::string client_address;  // its address; empty: "unknown"
  std::string sender;          // the envelope sender as given ("<a@example.net>", "<>")
  uint64_t recipients = 0;
  uint64_t size = 0;           // bytes of the message as rebuilt (so far, when oversized)
  std::string verdict;         // "clean", "infected", "failed", "oversized", ...
  std::vector<std::string> detections;
  std::string reason;          // a failure's one line; empty otherwise
  std::string action;          // the verdict's action (tag, reject, quarantine, discard), or
                               // for a message not scanned: tempfail or accept-unscanned
  int64_t milliseconds = -1;   // the scan's time; negative: not scanned
};

std::string FormatMilterLogLine(const MilterLogLine& line);

}  // namespace qvmail
