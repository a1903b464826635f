// The platform runtime's wide-character functions, for 16-bit wide strings on every platform.
//
// These stand in for the runtime library's wcscmp, _wtoi, _snwprintf and wprintf, with the same
// behaviour for the directives and inputs this system uses, and a defined result for every
// input. UTF-16 <-> UTF-8 conversion sits here too, for every text edge (files, terminal).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// Compares two null-terminated wide strings code unit by code unit (unsigned), up to the
// terminator: <0, 0 or >0, as wcscmp does. Neither may be null.
int WideCompare(const char16_t* a, const char16_t* b) noexcept;

namespace wide_detail {
template <std::size_t N, std::size_t... I>
constexpr bool EqualsUnits(const char16_t* text, const char16_t (&literal)[N],
                           std::index_sequence<I...>) noexcept {
  return ((text[I] == literal[I]) && ...);
}
}  // namespace wide_detail

// True when the null-terminated `text` equals `literal`, whose last unit is its terminator (a
// string literal): WideCompare(text, literal) == 0, unrolled, each unit of the literal known
// where it is compiled. Reads `text` no further than its first unit that differs. `text` may
// not be null.
template <std::size_t N>
constexpr bool WideEqualsLiteral(const char16_t* text, const char16_t (&literal)[N]) noexcept {
  return wide_detail::EqualsUnits(text, literal, std::make_index_sequence<N>());
}

// Reads the leading decimal number of `text` as _wtoi does: leading white space (blank, \t, \n,
// \v, \f, \r) skipped, an optional '+' or '-', then the digits 0-9 up to the first other
// character. No digits gives 0. A number outside int32_t saturates to INT32_MIN or INT32_MAX.
int32_t WideToInt(std::u16string_view text) noexcept;

// Appends to `out` the text that the wide printf-style `format` gives: "%s" and "%ls" take a
// `const char16_t*` (null appends nothing), "%d" an `int32_t` in signed decimal, "%%" appends
// one '%'. Any other '%' sequence (and a lone '%' at the end) is appended as it stands and
// takes no argument. The caller must pass an argument of the right type for each directive.
void AppendFormatV(std::u16string& out, const char16_t* format, va_list args);
void AppendFormat(std::u16string& out, const char16_t* format, ...);

// Formats as AppendFormat does into a new string of at most `capacity - 1` code units (the
// bound of a buffer of `capacity` characters, terminator included); longer text is cut.
// `capacity` must be at least 1.
std::u16string FormatBounded(std::size_t capacity, const char16_t* format, ...);
// The same into `out`, whose text is replaced; its storage is reused when it is large enough.
void FormatBoundedTo(std::u16string& out, std::size_t capacity, const char16_t* format, ...);

// Appends to `out` as AppendFormat does, as far as `out` stays within `capacity - 1` code units
// in all; text beyond that is cut. `capacity` must be at least 1.
void AppendFormatBounded(std::u16string& out, std::size_t capacity, const char16_t* format, ...);

// Formats as AppendFormat does and writes the text to the process's standard output in the
// stream's orientation: as wide characters (fputws, ToWideChars) when standard output is already
// wide-oriented, for instance after a wprintf; otherwise as UTF-8 bytes, which leaves an
// unoriented stream byte-oriented. The text must hold no null.
void WidePrintf(const char16_t* format, ...);

// UTF-16 as the platform's wchar_t text: one unit per code point where wchar_t has 32 bits,
// the same units where it has 16 (Windows). An unpaired surrogate becomes U+FFFD.
std::wstring ToWideChars(std::u16string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Throws std::invalid_argument, naming the byte offset, on text that is not
// valid UTF-8.
std::u16string FromUtf8(std::string_view text);

}  // namespace qv
