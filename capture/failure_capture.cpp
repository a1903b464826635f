/*
 * Reports a caught failure to the host and, for the full capture, keeps it as one held error. The
 * hold functions fill that error from inside a catch clause, while the step functions report and
 * keep nothing. An ending then takes the held error by value and traces it, turns it into 99 or
 * throws it again, so its single reference has one owner at a time.
 */
#include "capture/failure_capture.h"

#include "capture/trace_gate.h"

namespace qv {
namespace {

constexpr const char16_t* kCaptureModule = u"QVSTD";
constexpr int32_t kNullErrorCode = 1183;
constexpr int32_t kStdExceptionCode = 1182;

constexpr int32_t kReportHostError = 5;
constexpr int32_t kReportStepHostError = 3;
constexpr int32_t kReportStdException = 1;

void HoldNew(const CaptureSite& site, int32_t code, HeldError& held) {
  QVERR_CreateError(held.Out(), kCaptureModule, code, site.file, site.line, nullptr);
}

void TraceHeld(const CaptureSite& site, const HeldError& held) {
  if (held && TraceEnabled()) {
    const char16_t* text = held->GetMsg();
    QVSTD::Trace(kTraceLevel, site.module, u"%s\n", text);
  }
}

}  // namespace

namespace capture_detail {

void HoldHostError(const CaptureSite& site, QVERR::Error* error, HeldError& held) {
  // Takes over the thrown reference before the report, so it is released even if SayFailure
  // throws.
  HeldError caught(error);
  QVERR::SayFailure(kReportHostError, error, site.module, site.file, site.line);
  if (caught) {
    held = std::move(caught);
  } else {
    // A thrown null still has to count as a failure: without this new error, held would stay empty
    // and EndWithResultCode would give `computed` instead of 99.
    HoldNew(site, kNullErrorCode, held);
  }
}

void HoldBadAlloc(const CaptureSite& site, HeldError& held) {
  QVERR::SayFailure(kReportHostError, nullptr, site.module, site.file, site.line);
  HoldNew(site, kStdExceptionCode, held);
}

void HoldStdException(const CaptureSite& site, HeldError& held) {
  QVERR::SayFailure(kReportStdException, nullptr, site.module, site.file, site.line);
  HoldNew(site, kStdExceptionCode, held);
}

void StepHostError(const CaptureSite& site, QVERR::Error* error) {
  HeldError caught(error);
  QVERR::SayFailure(kReportStepHostError, error, site.module, site.file, site.line);
}

void StepStdException(const CaptureSite& site) {
  QVERR::SayFailure(kReportStdException, nullptr, site.module, site.file, site.line);
}

}  // namespace capture_detail

int32_t EndWithResultCode(const CaptureSite& site, HeldError held, int32_t computed) {
  TraceHeld(site, held);
  return held ? 99 : computed;
}

void EndWithTrace(const CaptureSite& site, HeldError held) { TraceHeld(site, held); }

void EndWithRethrow(HeldError held) {
  // Detach gives up ownership, so the destructor of `held` does not release the reference that the
  // thrown pointer carries.
  if (held) throw held.Detach();
}

}  // namespace qv
