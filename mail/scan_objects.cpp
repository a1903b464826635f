/*
 * Turns the callbacks of one ClamAV scan into a list of named objects, each with its detections
 * and a status. Open pushes a file onto the stack open_, CheckAllowed and Alert charge what they
 * learn to the top of it, and Close pops it. The stack holds indexes into objects_, reasons_ and
 * counted_, which grow together, so one index means the same object in all three. Statuses are
 * settled only in Finish, once every alert and reason is in, unless a resource failure makes it
 * throw instead.
 */
#include "mail/scan_objects.h"

#include <clamav.h>
#include <utf8.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace qvmail {
namespace {

// Also a marker: AddIncomplete knows an engine error by this prefix and sets error_seen_, so a
// reason for one has to start with it.
constexpr std::string_view kEngineError = "engine error: ";

bool StartsWith(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

// Valid UTF-8 with every control character (C0, DEL, C1) and every invalid sequence replaced
// by U+FFFD, so that a name from an archive can go into a report, a log line or a header.
std::string CleanName(std::string_view raw) {
  std::string valid;
  utf8::replace_invalid(raw.begin(), raw.end(), std::back_inserter(valid), 0xFFFDu);
  std::string out;
  out.reserve(valid.size());
  for (auto it = valid.begin(); it != valid.end();) {
    // The unchecked calls need valid UTF-8, which the replacement above guarantees.
    uint32_t code = utf8::unchecked::next(it);
    if (code < 0x20u || (code >= 0x7Fu && code < 0xA0u)) code = 0xFFFDu;
    utf8::unchecked::append(code, std::back_inserter(out));
  }
  return out;
}

// The engine's own temporary files: "clamav-" and 32 hexadecimal digits, ".tmp".
bool IsEngineTempName(std::string_view name) noexcept {
  const size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "clamav-", kSuffix = ".tmp";
  // The length, 7 + 32 + 4 = 43, is tested first, so that the substr calls after it stay in range;
  // one out of range would throw, and in a noexcept function that ends the process.
  if (name.size() != kPrefix.size() + 32 + kSuffix.size() || !StartsWith(name, kPrefix) ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const std::string_view digits = name.substr(kPrefix.size(), 32);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The worst finding wins whatever the order of the alerts: a signature after two heuristic names
// still gives kInfected, and a detection of either kind outranks an incomplete scan.
ObjectStatus StatusOf(const ScannedObject& object, bool incomplete) noexcept {
  bool suspicious = false;
  for (const std::string& name : object.detections) {
    if (ClassifyAlert(name) == AlertKind::kSignature) return ObjectStatus::kInfected;
    suspicious = true;
  }
  if (suspicious) return ObjectStatus::kSuspicious;
  if (incomplete) return ObjectStatus::kIncomplete;
  return ObjectStatus::kClean;
}

bool IsEngineError(int result) noexcept {
  return result != CL_CLEAN && result != CL_VIRUS && result != CL_BREAK;
}

}  // namespace

bool IsResourceFailure(int result) noexcept {
  switch (result) {
    case CL_EMEM:      // an allocation failed
    case CL_ETMPFILE:  // a temporary file could not be made
    case CL_ETMPDIR:   // a temporary folder could not be made
    case CL_ECREAT:    // a file (in the temporary folder) could not be created
    case CL_EOPEN:     // a temporary file or folder could not be opened again
    case CL_EWRITE:    // a temporary file could not be written (a full disk)
    case CL_EUNLINK:   // a temporary file could not be removed
    case CL_EDUP:      // no file descriptor left to duplicate one
      return true;
    default:
      return false;
  }
}

AlertKind ClassifyAlert(std::string_view name) noexcept {
  // Tested before the general "Heuristics." prefix, which these names share:
  // "Heuristics.Encrypted.Zip" would otherwise count as suspicious.
  if (StartsWith(name, "Heuristics.Encrypted.") || StartsWith(name, "Heuristics.Limits.Exceeded")) {
    return AlertKind::kIncomplete;
  }
  if (StartsWith(name, "Heuristics.") || StartsWith(name, "BC.Heuristics.") ||
      StartsWith(name, "PUA.")) {
    return AlertKind::kSuspicious;
  }
  return AlertKind::kSignature;
}

ScanObjects::ScanObjects(const std::string& part_name, std::string temp_dir, bool unpacks_rar,
                         const EngineAlerts& alerts)
    : temp_dir_(std::move(temp_dir)), unpacks_rar_(unpacks_rar), alerts_(alerts) {
  objects_.push_back(ScannedObject{part_name, ObjectStatus::kClean, {}, {}, {}});
  reasons_.emplace_back();
  counted_.push_back(false);
  open_.push_back(OpenObject{0, 0, 0, {}});
}

std::string ScanObjects::OwnName(const char* type, const char* file_name,
                                 uint32_t ordinal) const {
  if (file_name != nullptr && *file_name != '\0') {
    const std::string_view name(file_name);
    // The '/' must follow the folder's name, so that with "/tmp/a" the file "/tmp/ab/x" is not
    // taken for one inside it.
    const bool in_temp = !temp_dir_.empty() && StartsWith(name, temp_dir_) &&
                         name.size() > temp_dir_.size() && name[temp_dir_.size()] == '/';
    if (!in_temp && !IsEngineTempName(name)) return CleanName(name);
  }
  std::string kind = type != nullptr ? type : "";
  // Drops the eight characters of the prefix: "CL_TYPE_ZIP" as the second child becomes "[zip 2]".
  if (StartsWith(kind, "CL_TYPE_")) kind.erase(0, 8);
  if (kind.empty()) kind = "file";
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return "[" + CleanName(kind) + " " + std::to_string(ordinal) + "]";
}

void ScanObjects::Open(uint32_t level, const char* type, const char* file_name) {
  const bool unseen_rar = !unpacks_rar_ && type != nullptr && std::string_view(type) == "CL_TYPE_RAR";
  // The constructor has already recorded the part, so its first inspection adds no object.
  if (level == 0 && !part_inspected_) {
    part_inspected_ = true;
    if (type != nullptr) part_type_ = type;
    if (unseen_rar) AddIncomplete(0, kRarNotUnpacked);
    return;
  }
  // A file at level L closes every open one at L or deeper that the engine did not close.
  while (open_.size() > 1 && open_.back().level >= level) open_.pop_back();
  OpenObject& parent = open_.back();
  // Named files count too, so an unnamed third file gets 3. The count is raised through the
  // reference before open_ grows, since push_back may invalidate it.
  const uint32_t ordinal = ++parent.children;
  std::string name = objects_[parent.index].name + "/" + OwnName(type, file_name, ordinal);
  objects_.push_back(ScannedObject{std::move(name), ObjectStatus::kClean, {}, {}, {}});
  reasons_.emplace_back();
  counted_.push_back(false);
  // A later file at level 0 is stored as level 1, so that a file at level 1 after it becomes its
  // sibling, not its child.
  open_.push_back(OpenObject{objects_.size() - 1, std::max<uint32_t>(level, 1), 0, {}});
  if (unseen_rar) AddIncomplete(objects_.size() - 1, kRarNotUnpacked);
}

void ScanObjects::Close(int result) {
  if (IsResourceFailure(result)) {
    if (resource_failure_ == CL_SUCCESS) resource_failure_ = result;
  } else if (IsEngineError(result)) {
    // Charged before the pop below, after which the top would be the parent.
    AddIncomplete(open_.back().index, std::string(kEngineError) +
                                          cl_strerror(static_cast<cl_error_t>(result)));
  }
  if (open_.size() > 1) open_.pop_back();
}

void ScanObjects::Alert(const char* name) {
  if (name == nullptr) return;
  const size_t index = open_.back().index;
  const std::string clean = CleanName(name);
  if (ClassifyAlert(clean) == AlertKind::kIncomplete) {
    // The setting decides only whether the reason affects the status; the reason is recorded
    // either way. This branch returns before the allow-list, which therefore never drops such an
    // alert.
    const bool counts = StartsWith(clean, "Heuristics.Encrypted.") ? alerts_.encrypted
                                                                    : alerts_.exceeds_max;
    AddIncomplete(index, clean, counts);
    return;
  }
  if (allow_ != nullptr) {
    std::string why;
    // Runs from the outermost object inwards without stopping, so when both an archive and a file
    // in it match, the file's entry is the one named.
    for (const OpenObject& open : open_) {
      if (!open.allowed_by.empty()) why = clean + " (file on the allow-list: " + open.allowed_by + ")";
    }
    if (why.empty() && allow_->Ignores(clean)) why = clean + " (name on the allow-list)";
    if (!why.empty()) {
      // A dropped alert is kept here, once, and not in detections, so it has no effect on the
      // status.
      std::vector<std::string>& allowed = objects_[index].allowed;
      if (std::find(allowed.begin(), allowed.end(), why) == allowed.end()) allowed.push_back(why);
      return;
    }
  }
  std::vector<std::string>& found = objects_[index].detections;
  if (std::find(found.begin(), found.end(), clean) == found.end()) found.push_back(clean);
}

void ScanObjects::CheckAllowed(const char* data, size_t size) {
  if (allow_ == nullptr || allow_->hashes.empty() || data == nullptr) return;
  if (const AllowList::Hash* hash = allow_->Match(data, size)) {
    // Alert takes an empty allowed_by for no match, so an entry without a name is shown by its
    // algorithm.
    open_.back().allowed_by = hash->name.empty() ? hash->algorithm : hash->name;
  }
}

void ScanObjects::AddIncomplete(size_t index, const std::string& reason, bool counts) {
  if (StartsWith(reason, kEngineError)) error_seen_ = true;
  // Set even when the reason is already listed, and never cleared by a later one that does not
  // count.
  if (counts) counted_[index] = true;
  std::vector<std::string>& have = reasons_[index];
  if (std::find(have.begin(), have.end(), reason) == have.end()) have.push_back(reason);
}

std::vector<ScannedObject> ScanObjects::Finish(int result) {
  // A failure remembered by Close came first and keeps its place as the reason thrown.
  if (resource_failure_ == CL_SUCCESS && IsResourceFailure(result)) resource_failure_ = result;
  if (resource_failure_ != CL_SUCCESS) {
    throw ScanResourceError(std::string("scan engine: ") +
                            cl_strerror(static_cast<cl_error_t>(resource_failure_)));
  }
  // Any engine error already charged to an object is enough to leave the part without a second
  // one.
  if (IsEngineError(result) && !error_seen_) {
    AddIncomplete(0, std::string(kEngineError) + cl_strerror(static_cast<cl_error_t>(result)));
  }
  for (size_t i = 0; i < objects_.size(); ++i) {
    for (const std::string& reason : reasons_[i]) {
      std::string& text = objects_[i].incomplete;
      if (!text.empty()) text += ", ";
      text += reason;
    }
    // Takes counted_, not the text: an object whose only reason is an alert turned off names it in
    // incomplete and still ends as kClean.
    objects_[i].status = StatusOf(objects_[i], counted_[i]);
  }
  // Leaves objects_ empty, so Unexamined can no longer return true and has to be asked before this
  // call.
  return std::move(objects_);
}

}  // namespace qvmail
