// The subject-change filter: folds a message's scan results into one verdict and puts the
// verdict into the message's subject.
//
// The tree layout it reads (integers unless said otherwise):
//   \NumParts, \CurrentPart
//   PART_ATTRIBUTE<p>\AV_FILTER\ObjectCount                  for p = 1 .. NumParts
//   PART_ATTRIBUTE<p>\AV_FILTER\OBJECT<o>\ObjectStatus       for o = 1 .. ObjectCount
//   MESSAGE_ATTRIBUTES\SUBJECT (string), MESSAGE_ATTRIBUTES\ParametersChanged (boolean)
// Trace lines go out under "ZN_Change_Subject_Plugin" at level 3 while the trace gate is open.
#pragma once

#include <cstdint>

#include "host/qvpar.h"

// Verdict codes, from the worst down; kVerdictNothing is the starting value.
enum Verdict : int32_t {
  kVerdictInfected = 1,
  kVerdictSuspicious = 2,     // suspicious, last raised by status 3
  kVerdictDisinfected = 3,
  kVerdictNothing = 4,        // nothing to report
  kVerdictSuspicious8 = 5,    // suspicious, last raised by status 8
};

// Result codes of ChangeSubjectFilter.
inline constexpr int32_t kFilterDone = 100;
inline constexpr int32_t kFilterFailed = 99;

// Runs the filter on the message whose root node is `tree` (borrowed for the call). At the
// message's last part (\NumParts equal to \CurrentPart) it folds every object status of every
// part and, unless there is nothing to report, rewrites the subject. Returns kFilterDone, or
// kFilterFailed when a failure was captured (it was reported to the host and its text traced).
// A null `tree` is such a failure. Lets no host error and no standard exception out.
int32_t ChangeSubjectFilter(QVPAR::ParamNode* tree);

// The verdict after one object status is folded into `verdict`: 1 infected; 2 disinfected unless
// something worse is known; 3 and 8 suspicious unless infected is known. Other statuses change
// nothing. Traces nothing.
int32_t NextVerdict(int32_t verdict, int32_t status) noexcept;

// Folds one object status into the running `verdict` by NextVerdict, and traces the status's
// line for 1, 2, 3 and 8.
void FoldObjectStatus(int32_t status, int32_t& verdict);

// The subject text of a verdict, or null for one that rewrites nothing (4 and unknown codes).
const char16_t* VerdictText(int32_t verdict) noexcept;

// Sets MESSAGE_ATTRIBUTES\SUBJECT to "<" text ">:<" old subject ">" and then
// MESSAGE_ATTRIBUTES\ParametersChanged to true. Captures, reports and traces its own failures;
// the caller learns nothing of them. Nothing is written for a verdict without a text.
void RewriteSubject(QVPAR::ParamNode* tree, int32_t verdict);
