// What the parts of qvcp share inside the module: the audit counters, the call counter of the
// fault plan, and the host error class. Nothing here is exported.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/qverr.h"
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
class HostError final : public QVERR::Error {
 public:
  HostError(const char16_t* module, int32_t code, const char* file, int32_t line,
            const char16_t* arg, bool has_arg);
  HostError(const HostError&) = delete;
  HostError& operator=(const HostError&) = delete;

  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;
  int32_t GetCode() override { return code_; }
  const char16_t* GetMsg() override { return text_.c_str(); }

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
