// The host's error service (module qvcp).
//
// Failures travel as thrown `QVERR::Error*`. A thrown pointer carries one reference, owned by
// whoever catches it. A pointer may be null; catchers must allow for that.
#pragma once

#include <cstdint>

#include "host/host_export.h"
#include "host/qvbase.h"

namespace QVERR {

// A host error: named by a module ("QVPAR", "QVSTD", ...) and a numeric code.
class QV_INTERFACE Error : public QVSTD::QVBase {
 public:
  virtual int32_t GetCode() = 0;
  // One readable line describing the error. Borrowed: valid while the error lives.
  virtual const char16_t* GetMsg() = 0;

 protected:
  ~Error() = default;
};

// Writes a failure report to the host's trace. `error` is borrowed and may be null; `module`
// names the reporting module, `file` and `line` the reporting source. Never throws on its own
// account.
QVCP_API void SayFailure(int32_t level, Error* error, const char16_t* module, const char* file,
                         int32_t line);

}  // namespace QVERR

// Makes a new error and throws it as `QVERR::Error*` with one reference. Does not return.
// `format` may be null: then the first variadic argument, a `const char16_t*`, is the error's
// argument text. Otherwise `format` is a wide printf-style format (see QVSTD::Trace).
[[noreturn]] QVCP_API void QVERR_throwError(const char16_t* module, int32_t code,
                                            const char* file, int32_t line,
                                            const char16_t* format, ...);

// Stores a new error with one reference in `*out` (whatever `*out` held is overwritten, not
// released). `text` may be null: the error then carries no argument text.
QVCP_API void QVERR_CreateError(QVERR::Error** out, const char16_t* module, int32_t code,
                                const char* file, int32_t line, const char16_t* text);
