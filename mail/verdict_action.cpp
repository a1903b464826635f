/*
 * Translates actions to and from their names through one table, picks the action for a processed
 * message from its verdict text, and words a refusal from what the scan recorded.
 */
#include "mail/verdict_action.h"

#include <algorithm>
#include <utility>

namespace qvmail {
namespace {

constexpr std::pair<VerdictAction, const char*> kNames[] = {
    {VerdictAction::kTag, "tag"},
    {VerdictAction::kReject, "reject"},
    {VerdictAction::kQuarantine, "quarantine"},
    {VerdictAction::kDiscard, "discard"},
};

}  // namespace

const char* ActionName(VerdictAction action) noexcept {
  for (const auto& [value, name] : kNames) {
    if (value == action) return name;
  }
  // Reached only for a value that the table does not hold.
  return "tag";
}

std::optional<VerdictAction> ActionNamed(const std::string& name) {
  for (const auto& [value, known] : kNames) {
    if (name == known) return value;
  }
  return std::nullopt;
}

VerdictAction ActionFor(const MessageOutcome& outcome, const VerdictActions& actions) noexcept {
  // Comes before the verdict tests, so a failed message is never refused, held or dropped on its
  // verdict.
  if (outcome.failed) return VerdictAction::kTag;
  // These texts must match the spelling in VerdictName; one that matches nothing falls through to
  // kTag.
  if (outcome.verdict == "infected" || outcome.verdict == "disinfected") return actions.on_infected;
  if (outcome.verdict == "suspicious") return actions.on_suspicious;
  return VerdictAction::kTag;
}

std::string RefusalSubject(const MessageOutcome& outcome) {
  std::string named;
  const auto add = [&named](const std::string& item) {
    if (!named.empty()) named += ", ";
    named += item;
  };
  for (const std::string& detection : outcome.detections) add(detection);
  if (!named.empty()) return named;
  // Reasons are named once each, in the order first met: two archives with the same reason give it
  // once.
  std::vector<std::string> seen;
  for (const PartOutcome& part : outcome.parts) {
    for (const ScannedObject& object : part.objects) {
      if (object.status != ObjectStatus::kIncomplete) continue;
      if (std::find(seen.begin(), seen.end(), object.incomplete) != seen.end()) continue;
      seen.push_back(object.incomplete);
      add(object.incomplete);
    }
  }
  return named.empty() ? outcome.verdict : named;
}

}  // namespace qvmail
