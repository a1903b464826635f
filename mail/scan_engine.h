// The anti-virus engine of the mail host: libclamav, in process, loaded and compiled once and
// shared by every thread that scans.
//
// One Scan call examines one MIME part's decoded content and reports every object the engine
// looked at: the part itself first, then each file it unpacked, in inspection order, each with
// its own status. An alert is charged to the innermost object open when it fires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

// The status codes the host's anti-virus filter records per object.
enum class ObjectStatus : int32_t {
  kClean = 0,
  kInfected = 1,     // a signature matched
  kDisinfected = 2,  // infected, and the content was removed (set by the caller, never by Scan)
  kSuspicious = 3,   // a heuristic or potentially-unwanted detection ("Heuristics.", "PUA.")
  kIncomplete = 8,   // could not be scanned fully: encrypted, a limit exceeded, an engine error
};

struct ScannedObject {
  // UTF-8. Object 1 carries the name given to Scan; an unpacked file is a path of its
  // ancestors' names and its own, "invoice.zip/inner.zip/eicar.com".
  std::string name;
  ObjectStatus status = ObjectStatus::kClean;
  // The engine's names for what it found in this object, in the order found.
  std::vector<std::string> detections;
  // Why the object could not be scanned fully (status kIncomplete); empty otherwise.
  std::string incomplete;
};

// Thrown when the engine cannot be set up; what() is one line naming the database or setting
// and the reason.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives each message the engine itself prints (one line, no line break). May be called
// from any scanning thread at once.
using EngineLog = std::function<void(const std::string& line)>;

}  // namespace qvmail
