// The objects of one scan, as the engine's callbacks reveal them: the part itself, then every
// file the engine inspects, each charged with the alerts that fire while it is the innermost
// open object. Internal to the scan engine; one ScanObjects per Scan call, used by the thread
// running that scan only.
//
// The engine opens an object when it inspects a file (Open, with its recursion level: the part
// is level 0) and closes it after scanning it (Close). An alert (Alert) belongs to the innermost
// open object; with none open (the engine refused the part before inspecting it, say for its
// size) it belongs to the part. A container's own bytes are scanned after its files: an alert
// then is the container's, because its bytes hold the match (a file stored uncompressed in a
// zip is also in the zip's bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/allow_list.h"
#include "mail/scan_engine.h"

namespace qvmail {

// What an alert name means for the status of the object it is charged to.
enum class AlertKind {
  kSignature,   // an ordinary signature: kInfected
  kSuspicious,  // "Heuristics.", "BC.Heuristics." or "PUA.": kSuspicious
  kIncomplete,  // "Heuristics.Encrypted." or "Heuristics.Limits.Exceeded": kIncomplete
};
AlertKind ClassifyAlert(std::string_view name) noexcept;

// Whether an engine result (cl_error_t) means our own resources failed: memory, or the engine's
// temporary files (a scan from memory opens, writes and removes no other files).
bool IsResourceFailure(int result) noexcept;

// Why a RAR archive is incomplete when the engine cannot unpack RAR.
inline constexpr const char* kRarNotUnpacked = "RAR archive not unpacked (no unrar support)";

class ScanObjects final {
 public:
  // `part_name` is object 1's name. `temp_dir` is the engine's temporary folder: a file name
  // inside it, or of the engine's own "clamav-<hex>.tmp" form, is no name. Without
  // `unpacks_rar`, every RAR archive is incomplete (kRarNotUnpacked): its files go unseen.
  // `alerts` says which kIncomplete alerts mark their object incomplete; one turned off is still
  // named in the object's `incomplete`.
  ScanObjects(const std::string& part_name, std::string temp_dir, bool unpacks_rar,
              const EngineAlerts& alerts = {});

  // A file the engine inspects. `type` is the engine's ("CL_TYPE_ZIP"); `file_name` may be null
  // or anything the archive said (it is made valid UTF-8 without control characters).
  void Open(uint32_t level, const char* type, const char* file_name);
  // The innermost open object is scanned. `result` is the engine's code for the scan so far:
  // a resource failure (IsResourceFailure) is remembered for Finish; another error code marks
  // the object incomplete; clean and virus codes say nothing of it. Never throws but
  // std::bad_alloc.
  void Close(int result);
  void Alert(const char* name);
  // Checks the innermost open object's bytes (`size` at `data`; null: nothing to check) against
  // `allow`; a match drops every later alert on it and on the files inside it, each named in
  // the object's `allowed`. Alerts listed by name are dropped alike. `allow` is borrowed.
  void UseAllowList(const AllowList* allow) noexcept { allow_ = allow; }
  void CheckAllowed(const char* data, size_t size);
  // The engine's type for the part itself ("CL_TYPE_MAIL"); empty until the engine inspected it.
  const std::string& part_type() const noexcept { return part_type_; }
  // True while the engine has neither inspected the part nor alerted on anything: it has not
  // looked at the content at all.
  bool Unexamined() const noexcept {
    return !part_inspected_ && objects_.size() == 1 && objects_.front().detections.empty() &&
           reasons_.front().empty();
  }
  // The whole scan ended with `result` (cl_error_t). Throws ScanResourceError when `result` or
  // a Close was a resource failure (the first one seen names the reason). Otherwise an error
  // marks the part incomplete unless an object already carries that error, and the objects
  // are returned with their statuses. To be called once, after the engine returned.
  std::vector<ScannedObject> Finish(int result);

 private:
  struct OpenObject {
    size_t index;       // into objects_
    uint32_t level;
    uint32_t children;  // files opened directly below it so far
    std::string allowed_by;  // the allow-list entry its bytes match; empty: none
  };
  std::string OwnName(const char* type, const char* file_name, uint32_t ordinal) const;
  // `counts`: the reason marks the object kIncomplete (false: an alert turned off).
  void AddIncomplete(size_t index, const std::string& reason, bool counts = true);

  std::string temp_dir_;
  bool unpacks_rar_;
  EngineAlerts alerts_;
  std::vector<bool> counted_;  // per object: a reason that counts was added
  std::vector<ScannedObject> objects_;
  std::vector<std::vector<std::string>> reasons_;  // per object: why it is incomplete, each once
  // The open objects, outermost first. The part stays at the bottom for the whole scan, so that
  // alerts outside any inspected file, and files after it closes, still have an owner.
  std::vector<OpenObject> open_;
  const AllowList* allow_ = nullptr;
  bool part_inspected_ = false;
  std::string part_type_;
  bool error_seen_ = false;
  int resource_failure_ = 0;  // the first resource failure a Close saw (CL_SUCCESS: none)
};

}  // namespace qvmail
