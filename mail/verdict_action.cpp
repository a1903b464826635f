/*
 * Turns a message's outcome into the action chosen for it and into the words that explain it. One
 * table serves both directions between actions and names. The explanation falls back in steps:
 * RefusalSubject joins what VerdictNames gives, either the detections or the reasons
 * IncompleteReasons gathers from the parts, and with neither uses the verdict text.
 */
#include "mail/verdict_action.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qvmail {
namespace {

constexpr std::pair<VerdictAction, const char*> kNames[] = {
    {VerdictAction::kTag, "tag"},
    {VerdictAction::kReject, "reject"},
    {VerdictAction::kQuarantine, "quarantine"},
    {VerdictAction::kDiscard, "discard"},
};

// A linear search instead of a set keeps the reasons in the order they were first seen.
void AddOnce(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

}  // namespace

const char* ActionName(VerdictAction action) noexcept {
  for (const auto& [value, name] : kNames) {
    if (value == action) return name;
  }
  return "tag";
}

std::optional<VerdictAction> ActionNamed(const std::string& name) {
  for (const auto& [value, known] : kNames) {
    if (name == known) return value;
  }
  return std::nullopt;
}

VerdictAction ActionFor(const MessageOutcome& outcome, const VerdictActions& actions) noexcept {
  // Tested first, so a failed message is tagged whatever its verdict text says.
  if (outcome.failed) return VerdictAction::kTag;
  if (outcome.verdict == "infected" || outcome.verdict == "disinfected") return actions.on_infected;
  if (outcome.verdict == "suspicious") return actions.on_suspicious;
  return VerdictAction::kTag;
}

std::vector<std::string> IncompleteReasons(const MessageOutcome& outcome) {
  std::vector<std::string> reasons;
  for (const PartOutcome& part : outcome.parts) {
    for (const ScannedObject& object : part.objects) {
      if (object.status != ObjectStatus::kIncomplete) continue;
      // An object's reasons are joined by ", ".
      std::string_view text = object.incomplete;
      // For "A, B" the first pass takes "A" and drops three characters, leaving "B"; there find
      // gives npos, substr takes the whole rest and the view is emptied, which ends the loop.
      while (!text.empty()) {
        const size_t comma = text.find(", ");
        AddOnce(reasons, std::string(text.substr(0, comma)));
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 2);
      }
    }
  }
  return reasons;
}

std::vector<std::string> VerdictNames(const MessageOutcome& outcome) {
  return outcome.detections.empty() ? IncompleteReasons(outcome) : outcome.detections;
}

std::string RefusalSubject(const MessageOutcome& outcome) {
  std::string named;
  for (const std::string& item : VerdictNames(outcome)) named += (named.empty() ? "" : ", ") + item;
  return named.empty() ? outcome.verdict : named;
}

}  // namespace qvmail
