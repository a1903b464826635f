// Call recording for qvcp: the recorder, its switch and the numbering of recorded objects.
#include <atomic>
#include <utility>

#include "standin/internal.h"

namespace standin {
namespace internal {
namespace {

CallRecorder& TheRecorder() {
  static CallRecorder recorder;
  return recorder;
}

std::atomic<uint64_t> last_record_number{0};

}  // namespace

std::atomic<bool> recording_on{false};

// An object is numbered when first asked, from 1 up, so 0 can mean "not numbered yet" here and "no
// object" in a RecordedCall.
uint64_t Recordable::RecordNumber() const noexcept {
  if (record_number_ == 0) {
    record_number_ = last_record_number.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return record_number_;
}

void Record(const char* operation, const Recordable* object, std::u16string arguments,
            const Recordable* argument) {
  RecordedCall call;
  call.operation = operation;
  call.object = object != nullptr ? object->RecordNumber() : 0;
  call.argument_object = argument != nullptr ? argument->RecordNumber() : 0;
  call.arguments = std::move(arguments);
  const CallRecorder& recorder = TheRecorder();
  if (recorder) recorder(call);
}

// A cross-cast between two bases of the same object, decided at run time: a null error, or one
// that is not Recordable, gives null.
const Recordable* RecordableOf(QVERR::Error* error) noexcept {
  return dynamic_cast<const Recordable*>(error);
}

}  // namespace internal

// The switch goes off before the recorder is replaced and comes on again only for a callable one.
// `on` is read first because the move may leave `recorder` in any state.
void SetCallRecorder(CallRecorder recorder) {
  internal::recording_on.store(false, std::memory_order_relaxed);
  const bool on = static_cast<bool>(recorder);
  internal::TheRecorder() = std::move(recorder);
  internal::recording_on.store(on, std::memory_order_relaxed);
}

}  // namespace standin
