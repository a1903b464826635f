/*
 * Folds object statuses one by one into the most severe verdict found, and writes or recognises
 * the subject line that goes with a verdict.
 */
#include "mail/verdict.h"

#include <algorithm>

namespace qvmail {

Verdict FoldStatus(Verdict verdict, int32_t status) noexcept {
  switch (status) {
    case 1: return Verdict::kInfected;
    case 3:
    // std::max relies on the enumerators being declared from least to most severe: kInfected
    // folded with status 3 stays kInfected.
    case 8: return std::max(verdict, Verdict::kSuspicious);
    case 2: return std::max(verdict, Verdict::kDisinfected);
    default: return verdict;
  }
}

const char* VerdictName(Verdict verdict) noexcept {
  switch (verdict) {
    case Verdict::kDisinfected: return "disinfected";
    case Verdict::kSuspicious: return "suspicious";
    case Verdict::kInfected: return "infected";
    case Verdict::kNone: break;
  }
  return "clean";
}

std::string TaggedSubject(Verdict verdict, std::string_view old_subject) {
  const char* text = verdict == Verdict::kInfected     ? "Message is infected"
                     : verdict == Verdict::kSuspicious ? "Message has a suspicious part"
                                                       : "Message has been disinfected";
  std::string subject = "<";
  subject += text;
  subject += ">:<";
  subject += old_subject;
  subject += ">";
  return subject;
}

bool CarriesTag(Verdict verdict, std::string_view subject) {
  // Tagging an empty subject and dropping its last '>' gives the prefix, so both functions share
  // one wording.
  const std::string empty = TaggedSubject(verdict, "");  // "<...>:<>"
  const std::string_view prefix = std::string_view(empty).substr(0, empty.size() - 1);
  // The size test also keeps back() off an empty subject.
  return subject.size() > prefix.size() && subject.substr(0, prefix.size()) == prefix &&
         subject.back() == '>';
}

}  // namespace qvmail
