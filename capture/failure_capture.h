// Failure capture: the one mechanism by which every capturing operation catches, reports and
// keeps a thrown failure.
//
// A failure is a thrown `QVERR::Error*` carrying one reference. The full capture runs a guarded
// block and catches, in this order:
//   1. `QVERR::Error*` e: reported at level 5 with e; a null e is held as a new QVSTD 1183,
//      any other e is held with the reference it came with.
//   2. `std::bad_alloc`: reported at level 5 with no error; held as a new QVSTD 1182.
//   3. any other `std::exception`: reported at level 1 with no error; held as a new QVSTD 1182.
// Anything else passes on. Each report goes to QVERR::SayFailure at the moment of the catch.
// The operation then ends with one of the endings below, chosen at the site.
//
// The step guard protects one step of a loop: a host error is reported at level 3 and released,
// any standard exception reported at level 1; nothing is held and the loop goes on.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "host/holder.h"
#include "host/qverr.h"

namespace qv {

// Where a capture reports from: module name, source file and the fixed line of the site.
struct CaptureSite {
  const char16_t* module;
  const char* file;
  int32_t line;
};

using HeldError = Holder<QVERR::Error>;

namespace capture_detail {
// The bodies of the catch clauses; each reports and fills `held`.
void HoldHostError(const CaptureSite& site, QVERR::Error* error, HeldError& held);
void HoldBadAlloc(const CaptureSite& site, HeldError& held);
void HoldStdException(const CaptureSite& site, HeldError& held);
void StepHostError(const CaptureSite& site, QVERR::Error* error);
void StepStdException(const CaptureSite& site);
}  // namespace capture_detail

// Runs `block` under the full capture. Returns the held error: empty when the block completed.
template <class Block>
[[nodiscard]] HeldError FullCapture(const CaptureSite& site, Block&& block) {
  HeldError held;
  try {
    std::forward<Block>(block)();
  } catch (QVERR::Error* error) {
    capture_detail::HoldHostError(site, error, held);
  } catch (const std::bad_alloc&) {
    capture_detail::HoldBadAlloc(site, held);
  } catch (const std::exception&) {
    capture_detail::HoldStdException(site, held);
  }
  return held;
}

// Runs one loop step under the step guard.
template <class Block>
void StepGuard(const CaptureSite& site, Block&& block) {
  try {
    std::forward<Block>(block)();
  } catch (QVERR::Error* error) {
    capture_detail::StepHostError(site, error);
  } catch (const std::exception&) {
    capture_detail::StepStdException(site);
  }
}

// Ending "result code": traces the held error's text with "%s\n" under the site's module when
// the gate is open, and gives 99; with nothing held it gives `computed`. Releases the error.
int32_t EndWithResultCode(const CaptureSite& site, HeldError held, int32_t computed);

// Ending "trace only": traces the held error's text as above, then releases it.
void EndWithTrace(const CaptureSite& site, HeldError held);

// Ending "default value": the held error is released without a trace; the caller returns its
// default when this gives true.
inline bool EndWithDefault(HeldError held) noexcept { return static_cast<bool>(held); }

// Ending "re-throw": throws the held error, carrying exactly one reference, when there is one.
void EndWithRethrow(HeldError held);

}  // namespace qv
