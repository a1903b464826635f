// The live-object audit and the fault plan.
//
// The call counter and the plan's arming are atomics so that threads working on separate trees
// may call the host at once; the report of fired faults is written under a mutex, which only a
// firing fault takes.
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "standin/internal.h"

namespace standin {
namespace {

struct FaultPlan {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> armed_call{0};  // 0: nothing armed
  std::atomic<FaultMode> mode{FaultMode::kOnce};
  std::atomic<FaultKind> kind{FaultKind::kHostError};
  std::mutex report_mutex;
  FaultReport report;
  FaultObserver observer;
};

FaultPlan& ThePlan() {
  static FaultPlan plan;
  return plan;
}

void Restart(FaultPlan& plan, uint64_t call, FaultMode mode, FaultKind kind) {
  plan.armed_call.store(0, std::memory_order_relaxed);
  plan.calls.store(0, std::memory_order_relaxed);
  plan.mode.store(mode, std::memory_order_relaxed);
  plan.kind.store(kind, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(plan.report_mutex);
    plan.report = FaultReport{};
  }
  plan.armed_call.store(call, std::memory_order_relaxed);
}

std::u16string Widen(const char* ascii) {
  std::u16string out;
  for (; *ascii != 0; ++ascii) out.push_back(static_cast<char16_t>(*ascii));
  return out;
}

[[noreturn]] void Fire(FaultPlan& plan, uint64_t call, const char* operation) {
  {
    std::lock_guard<std::mutex> lock(plan.report_mutex);
    if (!plan.report.fired) {
      plan.report.fired = true;
      plan.report.first_call = call;
      plan.report.first_operation = operation;
    }
    ++plan.report.times;
  }
  if (plan.observer) plan.observer(call, operation);
  switch (plan.kind.load(std::memory_order_relaxed)) {
    case FaultKind::kNullError:
      throw static_cast<QVERR::Error*>(nullptr);
    case FaultKind::kBadAlloc:
      throw std::bad_alloc();
    case FaultKind::kStdException:
      throw std::runtime_error(std::string("injected fault in ") + operation);
    case FaultKind::kHostError:
      break;
  }
  internal::ThrowHostError(kCodeInjectedFault, internal::kSiteInjectedFault, Widen(operation));
}

// Kept out of line, so that a counted call that fires nothing stays a few instructions.
__attribute__((noinline)) void FireIfDue(FaultPlan& plan, uint64_t call, uint64_t armed,
                                         const char* operation) {
  if (call != armed && plan.mode.load(std::memory_order_relaxed) == FaultMode::kOnce) return;
  Fire(plan, call, operation);
}

}  // namespace

namespace internal {

Audit& TheAudit() noexcept {
  static Audit audit;
  return audit;
}

void CountCall(const char* operation) {
  FaultPlan& plan = ThePlan();
  const uint64_t call = plan.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t armed = plan.armed_call.load(std::memory_order_relaxed);
  if (armed == 0 || call < armed) return;
  FireIfDue(plan, call, armed, operation);
}

}  // namespace internal

LiveCounts GetLiveCounts() {
  const internal::Audit& audit = internal::TheAudit();
  LiveCounts counts;
  counts.factories = audit.factories.load(std::memory_order_relaxed);
  counts.values = audit.values.load(std::memory_order_relaxed);
  counts.errors = audit.errors.load(std::memory_order_relaxed);
  return counts;
}

void ResetCallCount() { Restart(ThePlan(), 0, FaultMode::kOnce, FaultKind::kHostError); }

uint64_t GetCallCount() { return ThePlan().calls.load(std::memory_order_relaxed); }

void ArmFault(uint64_t call, FaultMode mode, FaultKind kind) {
  Restart(ThePlan(), call, mode, kind);
}

void DisarmFault() { ThePlan().armed_call.store(0, std::memory_order_relaxed); }

FaultReport GetFaultReport() {
  FaultPlan& plan = ThePlan();
  std::lock_guard<std::mutex> lock(plan.report_mutex);
  return plan.report;
}

void SetFaultObserver(FaultObserver observer) { ThePlan().observer = std::move(observer); }

}  // namespace standin
