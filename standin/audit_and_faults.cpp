// The live-object audit and the fault plan.
//
// Threads working on separate trees may call the host at once. While no fault is armed, each
// thread counts its calls (where thread-local storage is native) in a slot of its own, which only it writes (a plain load and store, no
// locked instruction and no cache line shared with other threads); the slots are summed when
// the count is read. While a fault is armed, every call is numbered on the one shared counter,
// so that call N is the N-th call of the process whichever thread makes it. The report of fired
// faults is written under a mutex, which only a firing fault takes.
#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Per-thread counts where thread-local storage is native. Windows builds (MinGW's emulated
// thread-local storage in a DLL, which frees a thread's block without ordering it against the
// thread's thread-local destructors) count every call on the shared counter instead.
#if defined(_WIN32)
#define QV_STANDIN_THREAD_COUNTS 0
#else
#define QV_STANDIN_THREAD_COUNTS 1
#endif

#if QV_STANDIN_THREAD_COUNTS
// One thread's count of the calls it made while no fault was armed. Written only by its thread;
// read by any thread that sums the counts.
struct CallSlot {
  std::atomic<uint64_t> count{0};
  bool listed = false;  // in TheSlots().live
};

// Every listed thread's slot, and what the slots of ended threads counted.
struct CallSlots {
  std::mutex mutex;
  std::vector<CallSlot*> live;
  uint64_t ended = 0;
};

CallSlots& TheSlots() {
  static auto* slots = new CallSlots();  // outlives every thread's slot
  return *slots;
}

// Constant-initialised, so a use is a plain thread-pointer access with no guard; in the
// initial-exec model, as the factory store is (the host modules are loaded with the program).
thread_local CallSlot this_threads_slot __attribute__((tls_model("initial-exec")));

// Lists this thread's slot on its first call, and on its end adds what it counted to `ended`.
class SlotListing final {
 public:
  SlotListing() {
    CallSlots& slots = TheSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    slots.live.push_back(&this_threads_slot);
    this_threads_slot.listed = true;
  }
  ~SlotListing() {
    CallSlots& slots = TheSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    slots.ended += this_threads_slot.count.load(std::memory_order_relaxed);
    slots.live.erase(std::find(slots.live.begin(), slots.live.end(), &this_threads_slot));
  }
  SlotListing(const SlotListing&) = delete;
  SlotListing& operator=(const SlotListing&) = delete;
};

__attribute__((noinline)) void ListThisThread() { thread_local SlotListing listing; }

void CountOnThisThread() {
  CallSlot& slot = this_threads_slot;
  if (!slot.listed) ListThisThread();
  slot.count.store(slot.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t SlotCalls() {
  CallSlots& slots = TheSlots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  uint64_t calls = slots.ended;
  for (const CallSlot* slot : slots.live) calls += slot->count.load(std::memory_order_relaxed);
  return calls;
}

void ClearSlots() {
  CallSlots& slots = TheSlots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  slots.ended = 0;
  for (CallSlot* slot : slots.live) slot->count.store(0, std::memory_order_relaxed);
}
#else
uint64_t SlotCalls() { return 0; }
void ClearSlots() {}
#endif

void Restart(FaultPlan& plan, uint64_t call, FaultMode mode, FaultKind kind) {
  plan.armed_call.store(0, std::memory_order_relaxed);
  ClearSlots();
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
  const uint64_t armed = plan.armed_call.load(std::memory_order_relaxed);
#if QV_STANDIN_THREAD_COUNTS
  if (armed == 0) {
    CountOnThisThread();
    return;
  }
#endif
  const uint64_t call = plan.calls.fetch_add(1, std::memory_order_relaxed) + 1;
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

uint64_t GetCallCount() { return SlotCalls() + ThePlan().calls.load(std::memory_order_relaxed); }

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
