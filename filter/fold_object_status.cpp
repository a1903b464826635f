/*
 * Folds object statuses into a verdict one at a time and supplies the text for each verdict. The
 * result depends on order as well as on the statuses, since a later one can replace a milder
 * verdict. FoldObjectStatus adds the trace line to the pure step in NextVerdict.
 */
#include "capture/trace_gate.h"
#include "filter/filter_module.h"
#include "filter/subject_filter.h"

int32_t NextVerdict(int32_t verdict, int32_t status) noexcept {
  switch (status) {
    case 1:
      return kVerdictInfected;
    case 2:
      // The codes are not in order of severity: suspicious is 2 or 5 and disinfected is 3, so each
      // worse verdict is named instead of compared by size.
      return verdict == kVerdictInfected || verdict == kVerdictSuspicious ||
                     verdict == kVerdictSuspicious8
                 ? verdict
                 : kVerdictDisinfected;
    case 3:
      return verdict == kVerdictInfected ? verdict : kVerdictSuspicious;
    case 8:
      // The later of 3 and 8 wins: statuses 3, 8 take the verdict from 4 to 2 to 5, and 8, 3 end
      // at 2.
      return verdict == kVerdictInfected ? verdict : kVerdictSuspicious8;
    default:
      return verdict;
  }
}

void FoldObjectStatus(int32_t status, int32_t& verdict) {
  verdict = NextVerdict(verdict, status);
  // The line names the status, whatever the verdict became.
  const char16_t* line = nullptr;
  switch (status) {
    case 1:
      line = VerdictText(kVerdictInfected);
      break;
    case 2:
      line = VerdictText(kVerdictDisinfected);
      break;
    case 3:
    case 8:
      line = VerdictText(kVerdictSuspicious);
      break;
    default:
      return;
  }
  qv::TraceLine(qv::kFilterModule, u"%s\n", line);
}

const char16_t* VerdictText(int32_t verdict) noexcept {
  switch (verdict) {
    case kVerdictInfected:
      return u"Message is infected";
    case kVerdictSuspicious:
    case kVerdictSuspicious8:
      return u"Message has a suspicious part";
    case kVerdictDisinfected:
      return u"Message has been disinfected";
    default:
      return nullptr;
  }
}
