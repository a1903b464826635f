#include "capture/trace_gate.h"
#include "filter/filter_module.h"
#include "filter/subject_filter.h"

void FoldObjectStatus(int32_t status, int32_t& verdict) {
  const char16_t* line = nullptr;
  switch (status) {
    case 1:
      verdict = kVerdictInfected;
      line = VerdictText(kVerdictInfected);
      break;
    case 2:
      if (verdict != kVerdictInfected && verdict != kVerdictSuspicious &&
          verdict != kVerdictSuspicious8) {
        verdict = kVerdictDisinfected;
      }
      line = VerdictText(kVerdictDisinfected);
      break;
    case 3:
      if (verdict != kVerdictInfected) verdict = kVerdictSuspicious;
      line = VerdictText(kVerdictSuspicious);
      break;
    case 8:
      if (verdict != kVerdictInfected) verdict = kVerdictSuspicious8;
      line = VerdictText(kVerdictSuspicious8);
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
