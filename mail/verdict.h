// The verdict of a message, as the host computes it from the statuses it puts in the message's
// tree: the same fold the subject filter makes of them, and the Subject the filter gives a
// message of that verdict. The host's own verdict, never read back from a Subject.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvmail {

// From the least to the most severe.
enum class Verdict {
  kNone,         // nothing to report: the subject is not rewritten
  kDisinfected,  // an object was disinfected (status 2), nothing worse
  kSuspicious,   // a suspicious object (status 3 or 8), nothing infected
  kInfected,     // an infected object (status 1)
};

// `verdict` with one more object of status `status` (as the tree holds it) folded in: status 1
// gives kInfected; 3 and 8 give kSuspicious unless infected; 2 gives kDisinfected when nothing
// was found before; every other status changes nothing.
Verdict FoldStatus(Verdict verdict, int32_t status) noexcept;

// "clean", "disinfected", "suspicious" or "infected": the verdict's name in reports, logs and
// the verdict field.
const char* VerdictName(Verdict verdict) noexcept;

// The Subject the filter gives a message of `verdict` (not kNone) whose subject in the tree is
// `old_subject` (UTF-8): "<Message is infected>:<" (or the suspicious or disinfected text), then
// the old subject whole, then ">".
std::string TaggedSubject(Verdict verdict, std::string_view old_subject);

// Whether `subject` (UTF-8) already reads as TaggedSubject(verdict, text) for some text: it
// begins with the verdict's "<...>:<" and ends with ">". A sender can write such a subject, so
// this decides only whether a tag is written again, never whether a message is scanned.
bool CarriesTag(Verdict verdict, std::string_view subject);

}  // namespace qvmail
