// What the parameter module's source files share: the reporting module and source file of its
// failures, the fixed lines of its reporting sites, and small helpers over paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "capture/failure_capture.h"
#include "host/qvpar.h"

namespace qv::paramhelper {

inline constexpr const char16_t* kModule = u"QVPAR";
// The one source file text that every failure of this module names.
inline constexpr const char* kSourceFile = "paramhelper/paramhelper.cpp";

inline constexpr char16_t kSeparator = u'\\';

inline constexpr int32_t kCodeBadPath = 1041;
inline constexpr int32_t kCodeWrongType = 1042;
inline constexpr int32_t kCodeNamePresent = 1043;
inline constexpr int32_t kCodeNotFound = 1044;

// Lines of the raising and capturing sites.
inline constexpr int32_t kLineValuePathSyntax = 330;
inline constexpr int32_t kLineNotContainer = 483;
inline constexpr int32_t kLineNoNode = 420;
inline constexpr int32_t kLineSegmentMissing = 431;
inline constexpr int32_t kLineSegmentNotContainer = 448;
inline constexpr int32_t kLinePutSyntax = 282;
inline constexpr int32_t kLinePutAdd = 292;
inline constexpr int32_t kLinePutReplace = 297;
inline constexpr int32_t kLinePutArray = 311;
inline constexpr int32_t kLineAddNode = 224;
inline constexpr int32_t kLineAddArray = 249;
inline constexpr int32_t kLineArraySize = 264;
inline constexpr int32_t kLineGetInt = 88;
inline constexpr int32_t kLineGetString = 89;
inline constexpr int32_t kLineGetBool = 90;
inline constexpr int32_t kLineGetInt64 = 91;
inline constexpr int32_t kLineGetWord32 = 92;
inline constexpr int32_t kLineGetNode = 93;

constexpr CaptureSite Site(int32_t line) { return CaptureSite{kModule, kSourceFile, line}; }

// Throws a new QVPAR error with `code` and `line` whose argument text is `argument`
// (null-terminated, copied by the host).
[[noreturn]] inline void Raise(int32_t code, int32_t line, const char16_t* argument) {
  QVERR_throwError(kModule, code, kSourceFile, line, nullptr, argument);
}

// The first separator in [begin, end), or `end` when there is none; the last one, or null.
// Both look at eight code units at a time where SSE2 is there, else four.
const char16_t* FindSeparator(const char16_t* begin, const char16_t* end) noexcept;
const char16_t* FindLastSeparator(const char16_t* begin, const char16_t* end) noexcept;

// An array index spelt by `name`, read as the runtime's _wtoi reads it.
int32_t IndexOf(std::u16string_view name) noexcept;

// Ends a path text at a separator for as long as it lives: writes a null over it, and puts the
// separator back when it goes, also while a failure passes. A null `at` cuts nothing.
class SeparatorCut final {
 public:
  explicit SeparatorCut(char16_t* at) noexcept : at_(at) {
    if (at_ != nullptr) *at_ = u'\0';
  }
  ~SeparatorCut() {
    if (at_ != nullptr) *at_ = kSeparator;
  }
  SeparatorCut(const SeparatorCut&) = delete;
  SeparatorCut& operator=(const SeparatorCut&) = delete;

 private:
  char16_t* at_;
};

// A writable, null-terminated copy of a path, kept on the stack when it is short.
class PathBuffer final {
 public:
  explicit PathBuffer(std::u16string_view text);
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;

  char16_t* data() noexcept { return data_; }

 private:
  static constexpr std::size_t kInline = 128;
  char16_t inline_[kInline];
  std::unique_ptr<char16_t[]> heap_;
  char16_t* data_ = inline_;
};

}  // namespace qv::paramhelper
