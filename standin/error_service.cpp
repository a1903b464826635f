// The error service: host errors, their texts, QVERR_throwError, QVERR_CreateError and the
// failure reports of QVERR::SayFailure.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "runtime/wide.h"
#include "standin/internal.h"

namespace standin {
namespace {

// Short descriptions of the codes this system and this host know; others read "error".
const char16_t* DescribeCode(int32_t code) noexcept {
  switch (code) {
    case 1041: return u"not a container, or no value name in the path";
    case 1042: return u"value type differs";
    case 1043: return u"name already present";
    case 1044: return u"path segment not found";
    case kCodeNameNotFound: return u"name not found";
    case kCodeIndexOutOfRange: return u"array index out of range";
    case kCodeWrongKind: return u"operation does not fit the value's kind";
    case kCodeInjectedFault: return u"injected fault";
    case kCodeArraySizeRefused: return u"array size refused";
    case kCodeNullArgument: return u"null argument";
    case 1182: return u"standard exception caught";
    case 1183: return u"null error caught";
    default: return u"error";
  }
}

// Built on first use, so a sink can be set or read during static initialisation.
FailureSink& TheFailureSink() {
  static FailureSink sink;
  return sink;
}

// Builds the whole line first and writes it with one fwrite. The error is only borrowed, not
// released, and while recording is on the GetMsg call made here is itself recorded.
void DefaultFailureSink(int32_t level, QVERR::Error* error, const std::u16string& module,
                        const std::string& file, int32_t line) {
  std::string text = "failure level " + std::to_string(level) + " [" + qv::ToUtf8(module) +
                     "] " + file + ":" + std::to_string(line) + ": ";
  text += error != nullptr ? qv::ToUtf8(error->GetMsg()) : std::string("no error");
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

namespace internal {

// Null pointers are stored as empty texts. The message is built once, so GetMsg can return a
// pointer that stays valid for the object's life. Code 1044 of QVPAR with the argument a/b reads:
// QVPAR 1044: path segment not found: "a/b".
HostError::HostError(const char16_t* module, int32_t code, const char* file, int32_t line,
                     const char16_t* arg, bool has_arg)
    : module_(module != nullptr ? module : u""),
      code_(code),
      file_(file != nullptr ? file : ""),
      line_(line),
      has_arg_(has_arg),
      arg_(arg != nullptr ? arg : u"") {
  qv::AppendFormat(text_, u"%s %d: %s", module_.c_str(), code_, DescribeCode(code_));
  if (has_arg_) qv::AppendFormat(text_, u": \"%s\"", arg_.c_str());
  // Counted last: if building the text throws, the destructor does not run, and the live count
  // stays balanced.
  TheAudit().errors.fetch_add(1, std::memory_order_relaxed);
}

HostError::~HostError() { TheAudit().errors.fetch_sub(1, std::memory_order_relaxed); }

// A new error starts with one reference, and the Release that drops the last one deletes it. The
// call is recorded while the object still exists, and the result comes from `left` because refs_
// is gone after the delete.
uint32_t HostError::Release() {
  if (Recording()) Record("QVBase::Release", this);
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

ErrorInfo HostError::Describe() const {
  ErrorInfo info;
  info.module = module_;
  info.code = code_;
  info.file = file_;
  info.line = line_;
  info.has_arg = has_arg_;
  info.arg = arg_;
  info.text = text_;
  return info;
}

// Throws a pointer whose one reference passes to the catcher, who must Release it. The argument
// always counts as present, so even an empty text shows as a pair of quotes in the message.
void ThrowHostError(int32_t code, const HostSite& site, const std::u16string& text) {
  throw static_cast<QVERR::Error*>(
      new HostError(u"QVPAR", code, site.file, site.line, text.c_str(), true));
}

// The argument text of a recorded error-service call: module, code, file:line and text.
std::u16string ErrorArguments(const char16_t* module, int32_t code, const char* file,
                              int32_t line, const char16_t* text) {
  std::u16string out;
  qv::AppendFormat(out, u"%s %d ", module, code);
  for (const char* at = file != nullptr ? file : ""; *at != 0; ++at) {
    // Widened through unsigned char, so a byte above 127 is not sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*at)));
  }
  qv::AppendFormat(out, u":%d ", line);
  out += text != nullptr ? text : u"(null)";
  return out;
}

}  // namespace internal

// The cast is unchecked: `error` must be a non-null error made by this host.
ErrorInfo DescribeError(QVERR::Error* error) {
  return static_cast<internal::HostError*>(error)->Describe();
}

// An empty sink brings back DefaultFailureSink.
void SetFailureSink(FailureSink sink) { TheFailureSink() = std::move(sink); }

}  // namespace standin

namespace QVERR {

// The error stays the caller's: nothing here releases it. The recorded call carries code 0 and a
// "(null)" text, since the error itself goes along as the argument object.
void SayFailure(int32_t level, Error* error, const char16_t* module, const char* file,
                int32_t line) {
  try {
    if (standin::internal::Recording()) {
      std::u16string arguments;
      qv::AppendFormat(arguments, u"level %d ", level);
      arguments += standin::internal::ErrorArguments(module, 0, file, line, nullptr);
      standin::internal::Record("QVERR::SayFailure", nullptr, std::move(arguments),
                                standin::internal::RecordableOf(error));
    }
    const std::u16string module_text = module != nullptr ? module : u"";
    const std::string file_text = file != nullptr ? file : "";
    const standin::FailureSink& sink = standin::TheFailureSink();
    if (sink) {
      sink(level, error, module_text, file_text, line);
    } else {
      standin::DefaultFailureSink(level, error, module_text, file_text, line);
    }
  } catch (...) {
    // A report that cannot be made is dropped: reporting never fails the reporter.
  }
}

}  // namespace QVERR

// With a null format, the one variadic argument is taken as the finished text, so percent signs in
// it are not interpreted; if that argument is null too, the error has no argument part. With a
// format the argument counts as present even when the result is empty.
void QVERR_throwError(const char16_t* module, int32_t code, const char* file, int32_t line,
                      const char16_t* format, ...) {
  std::u16string text;
  bool has_arg = true;
  va_list args;
  va_start(args, format);
  try {
    if (format == nullptr) {
      const char16_t* arg = va_arg(args, const char16_t*);
      has_arg = arg != nullptr;
      if (has_arg) text = arg;
    } else {
      qv::AppendFormatV(text, format, args);
    }
  } catch (...) {
    // va_end must run on every way out after va_start, so a failed allocation or formatting ends
    // the list before it goes on to the caller.
    va_end(args);
    throw;
  }
  va_end(args);
  // Recorded before the throw, as nothing after it runs.
  if (standin::internal::Recording()) {
    standin::internal::Record(
        "QVERR_throwError", nullptr,
        standin::internal::ErrorArguments(module, code, file, line,
                                          has_arg ? text.c_str() : nullptr));
  }
  throw static_cast<QVERR::Error*>(
      new standin::internal::HostError(module, code, file, line, text.c_str(), has_arg));
}

// Hands the error to the caller through `out` instead of throwing it; the caller owns its one
// reference. A null text gives an error without an argument, an empty one an error with an empty
// argument.
void QVERR_CreateError(QVERR::Error** out, const char16_t* module, int32_t code, const char* file,
                       int32_t line, const char16_t* text) {
  if (standin::internal::Recording()) {
    standin::internal::Record("QVERR_CreateError", nullptr,
                              standin::internal::ErrorArguments(module, code, file, line, text));
  }
  *out = new standin::internal::HostError(module, code, file, line, text, text != nullptr);
}
