// One immutable object in force, swapped whole: a reader takes a reference that keeps the object
// it got alive to the reader's end, whatever replaces it meanwhile (settings pinned per message,
// as the engine is).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qvservice {

// Thread-safe: any thread may call Current and Replace at once.
template <class T>
class Pinned final {
 public:
  explicit Pinned(std::shared_ptr<const T> first) : current_(std::move(first)) {}

  // The object in force; never null when the first one was not.
  std::shared_ptr<const T> Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  // Puts `next` in force. The one it replaces lives on while a reader holds it; when none does
  // it is freed here, outside the lock. Returns how many readers held the replaced one at the
  // swap (a moment's count: readers come and go on other threads).
  long Replace(std::shared_ptr<const T> next) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_.swap(next);
    }
    return next ? next.use_count() - 1 : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
};

}  // namespace qvservice
