// What the parts of qvcp share inside the module: the audit counters, the call counter of the
// fault plan, and the host error class. Nothing here is exported.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/qverr.h"
#include "host/qvpar.h"
#include "standin/standin_control.h"

namespace standin {
namespace internal {

// The live-object audit. Relaxed atomics: the counts are only ever summed, never used to order
// other memory.
struct Audit {
  std::atomic<int64_t> factories{0};
  std::atomic<int64_t> values{0};
  std::atomic<int64_t> errors{0};
};
Audit& TheAudit() noexcept;

// Counts one call of `operation` ("Class::Method", a literal) and throws the armed fault when
// this call is one that must fail. Called first thing in every counted operation.
void CountCall(const char* operation);

// Call recording (standin_control.h). Each recordable object carries its number, given on its
// first recorded call.
class Recordable {
 public:
  uint64_t RecordNumber() const noexcept;

 protected:
  Recordable() noexcept = default;
  ~Recordable() = default;

 private:
  mutable uint64_t record_number_ = 0;
};

extern std::atomic<bool> recording_on;
// True while a recorder is installed: the one test a call pays when none is.
inline bool Recording() noexcept { return recording_on.load(std::memory_order_relaxed); }
// Hands one call to the recorder. `object` and `argument` may be null.
void Record(const char* operation, const Recordable* object, std::u16string arguments = {},
            const Recordable* argument = nullptr);
// The recordable object behind a pointer to an object of this host, or null.
const Recordable* RecordableOf(QVPAR::ParamValue* value) noexcept;
const Recordable* RecordableOf(QVERR::Error* error) noexcept;
// The argument text of a recorded error-service call: "<module> <code> <file>:<line> <text>",
// "(null)" for a null text.
std::u16string ErrorArguments(const char16_t* module, int32_t code, const char* file,
                              int32_t line, const char16_t* text);

// Where the host raises its own errors. The positions are fixed numbers, not __FILE__ and
// __LINE__, so that a report reads the same on every machine and after every edit.
struct HostSite {
  const char* file;
  int32_t line;
};
inline constexpr HostSite kSiteInjectedFault{"standin/audit_and_faults.cpp", 71};
inline constexpr HostSite kSiteWrongKind{"standin/param_service.cpp", 45};
inline constexpr HostSite kSiteNullArgument{"standin/param_service.cpp", 49};
inline constexpr HostSite kSiteOutsideContract{"standin/param_service.cpp", 60};
inline constexpr HostSite kSiteNamePresent{"standin/param_service.cpp", 164};
inline constexpr HostSite kSiteNameNotFound{"standin/param_service.cpp", 228};
inline constexpr HostSite kSiteArraySizeRefused{"standin/param_service.cpp", 292};
inline constexpr HostSite kSiteIndexOutOfRange{"standin/param_service.cpp", 335};

// Throws a new host error of module "QVPAR" with `code`, `text` as its argument and the
// position `site`.
[[noreturn]] void ThrowHostError(int32_t code, const HostSite& site, const std::u16string& text);

// The host's error object. Immutable once made, but for its reference count.
class HostError final : public QVERR::Error, public Recordable {
 public:
  HostError(const char16_t* module, int32_t code, const char* file, int32_t line,
            const char16_t* arg, bool has_arg);
  HostError(const HostError&) = delete;
  HostError& operator=(const HostError&) = delete;

  uint32_t AddRef() override {
    if (Recording()) Record("QVBase::AddRef", this);
    return ++refs_;
  }
  uint32_t Release() override;
  int32_t GetCode() override {
    if (Recording()) Record("Error::GetCode", this);
    return code_;
  }
  const char16_t* GetMsg() override {
    if (Recording()) Record("Error::GetMsg", this);
    return text_.c_str();
  }

  ErrorInfo Describe() const;

 private:
  ~HostError();

  uint32_t refs_ = 1;
  std::u16string module_;
  int32_t code_;
  std::string file_;
  int32_t line_;
  bool has_arg_;
  std::u16string arg_;
  std::u16string text_;
};

}  // namespace internal
}  // namespace standin
