// Holder: keeps one counted reference to a host object and releases it exactly once.
//
// A reference that arrives through an out argument goes straight into a holder:
//
//   qv::Holder<QVPAR::ParamValue> value;
//   factory->CreateIntValue(value.Out());
//
// The holder releases it when it is reset, reassigned or leaves its scope, on every path,
// a thrown failure included.
#pragma once

#include <utility>

namespace qv {

template <class T>
class Holder final {
 public:
  Holder() noexcept = default;
  // Takes over one reference that the caller owned (no AddRef).
  explicit Holder(T* adopted) noexcept : object_(adopted) {}
  ~Holder() { Reset(); }

  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  Holder(Holder&& other) noexcept : object_(other.Detach()) {}
  Holder& operator=(Holder&& other) noexcept {
    if (this != &other) Adopt(other.Detach());
    return *this;
  }

  // Releases the reference held, if any, and returns the slot for an out argument to fill.
  T** Out() noexcept {
    Reset();
    return &object_;
  }
  // Releases the reference held, if any, and takes over `adopted` (no AddRef).
  void Adopt(T* adopted) noexcept {
    T* old = object_;
    object_ = adopted;
    if (old != nullptr) old->Release();
  }
  // Releases the reference held, if any.
  void Reset() noexcept { Adopt(nullptr); }
  // Gives up the reference without releasing it; the caller now owns it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(object_, nullptr); }

  T* Get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace qv
