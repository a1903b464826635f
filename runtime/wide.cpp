#include "runtime/wide.h"

#include <cstdio>
#include <cwchar>
#include <limits>
#include <iterator>
#include <stdexcept>
#include <string>

#include <utf8.h>

namespace qv {
namespace {

bool IsWideBlank(char16_t c) noexcept {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

int WideCompare(const char16_t* a, const char16_t* b) noexcept {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  // char16_t is unsigned, so the units compare as unsigned values.
  return static_cast<int>(*a) - static_cast<int>(*b);
}

int32_t WideToInt(std::u16string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && IsWideBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // The magnitude stops growing once it is past what int32_t can hold either way.
  constexpr int64_t kCap = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - u'0');
    if (magnitude > kCap) magnitude = kCap;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

namespace {

// Where formatted text goes: a growing string, or a fixed buffer that keeps the first `limit`
// code units and drops the rest.
class StringSink final {
 public:
  explicit StringSink(std::u16string& out) noexcept : out_(out) {}
  void Append(const char16_t* text, std::size_t length) { out_.append(text, length); }
  void AppendText(const char16_t* text) { out_.append(text); }
  void Push(char16_t c) { out_.push_back(c); }

 private:
  std::u16string& out_;
};

class BoundedSink final {
 public:
  BoundedSink(char16_t* buffer, std::size_t limit) noexcept : buffer_(buffer), limit_(limit) {}
  void Append(const char16_t* text, std::size_t length) noexcept {
    const std::size_t room = limit_ - size_;
    const std::size_t kept = length < room ? length : room;
    std::char_traits<char16_t>::copy(buffer_ + size_, text, kept);
    size_ += kept;
  }
  // Copies a null-terminated text, measured first, up to the bound.
  void AppendText(const char16_t* text) noexcept {
    Append(text, std::char_traits<char16_t>::length(text));
  }
  void Push(char16_t c) noexcept {
    if (size_ < limit_) buffer_[size_++] = c;
  }
  std::size_t size() const noexcept { return size_; }

 private:
  char16_t* buffer_;
  std::size_t limit_;
  std::size_t size_ = 0;
};

// Room for the decimal text of any int32_t, sign included.
constexpr std::size_t kDecimalRoom = 12;

// Writes the signed decimal text of `value` at the end of `digits` and gives where it starts.
std::size_t WriteDecimal(char16_t (&digits)[kDecimalRoom], int32_t value) noexcept {
  // Widened first so that INT32_MIN negates without overflow.
  const int64_t wide = value;
  const bool negative = wide < 0;
  uint64_t magnitude = static_cast<uint64_t>(negative ? -wide : wide);
  std::size_t at = kDecimalRoom;
  do {
    digits[--at] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--at] = u'-';
  return at;
}

template <class Sink>
void AppendDecimal(Sink& out, int32_t value) {
  char16_t digits[kDecimalRoom];
  const std::size_t at = WriteDecimal(digits, value);
  out.Append(digits + at, kDecimalRoom - at);
}

// The one formatting loop; literal runs and "%s" texts are copied in one pass each.
template <class Sink>
void FormatInto(Sink& out, const char16_t* format, va_list args) {
  if (format == nullptr) return;
  const char16_t* p = format;
  while (*p != 0) {
    if (*p != u'%') {
      // A run of literal text, copied in one piece.
      const char16_t* run = p;
      while (*p != 0 && *p != u'%') ++p;
      out.Append(run, static_cast<std::size_t>(p - run));
      continue;
    }
    const char16_t next = p[1];
    if (next == u'%') {
      out.Push(u'%');
      p += 2;
    } else if (next == u's' || (next == u'l' && p[2] == u's')) {
      const char16_t* text = va_arg(args, const char16_t*);
      if (text != nullptr) out.AppendText(text);
      p += next == u's' ? 2 : 3;
    } else if (next == u'd') {
      AppendDecimal(out, va_arg(args, int32_t));
      p += 2;
    } else {
      // Not a directive of ours: the '%' goes out as it stands and the characters after it are
      // read as plain text.
      out.Push(u'%');
      ++p;
    }
  }
}

// Buffers up to this many code units stay on the stack while bounded text is formatted.
constexpr std::size_t kStackBound = 256;

void FormatBoundedV(std::u16string& out, std::size_t capacity, const char16_t* format,
                    va_list args) {
  const std::size_t limit = capacity == 0 ? 0 : capacity - 1;
  if (limit <= kStackBound) {
    char16_t buffer[kStackBound];
    BoundedSink sink(buffer, limit);
    FormatInto(sink, format, args);
    out.assign(buffer, sink.size());
    return;
  }
  out.clear();
  StringSink sink(out);
  FormatInto(sink, format, args);
  if (out.size() > limit) out.resize(limit);
}

}  // namespace

void AppendFormatV(std::u16string& out, const char16_t* format, va_list args) {
  StringSink sink(out);
  FormatInto(sink, format, args);
}

void AppendFormat(std::u16string& out, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatV(out, format, args);
  va_end(args);
}

std::u16string FormatBounded(std::size_t capacity, const char16_t* format, ...) {
  std::u16string out;
  va_list args;
  va_start(args, format);
  FormatBoundedV(out, capacity, format, args);
  va_end(args);
  return out;
}

void FormatBoundedTo(std::u16string& out, std::size_t capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatBoundedV(out, capacity, format, args);
  va_end(args);
}

void AppendFormatBounded(std::u16string& out, std::size_t capacity, const char16_t* format, ...) {
  const std::size_t limit = capacity == 0 ? 0 : capacity - 1;
  const std::size_t room = out.size() < limit ? limit - out.size() : 0;
  va_list args;
  va_start(args, format);
  if (room <= kStackBound) {
    char16_t buffer[kStackBound];
    BoundedSink sink(buffer, room);
    FormatInto(sink, format, args);
    va_end(args);
    out.append(buffer, sink.size());
    return;
  }
  const std::size_t start = out.size();
  try {
    StringSink sink(out);
    FormatInto(sink, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  if (out.size() - start > room) out.resize(start + room);
}

void WidePrintf(const char16_t* format, ...) {
  std::u16string text;
  va_list args;
  va_start(args, format);
  AppendFormatV(text, format, args);
  va_end(args);
  if (std::fwide(stdout, 0) > 0) {
    // A byte write to a wide-oriented stream is refused and would lose the text.
    std::fputws(ToWideChars(text).c_str(), stdout);
    return;
  }
  const std::string bytes = ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

std::wstring ToWideChars(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool paired_high =
        IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
    if (paired_high) {
      if constexpr (sizeof(wchar_t) == 2) {
        out.push_back(static_cast<wchar_t>(c));
        out.push_back(static_cast<wchar_t>(text[i + 1]));
      } else {
        const char32_t point = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                               (static_cast<char32_t>(text[i + 1]) - 0xDC00);
        out.push_back(static_cast<wchar_t>(point));
      }
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view text) {
  // The library refuses unpaired surrogates; they are replaced first so that any text converts.
  std::u16string clean;
  const std::u16string_view* source = &text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool paired_high =
        IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
    if (paired_high) {
      ++i;
      continue;
    }
    if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      if (clean.empty()) clean.assign(text);
      clean[i] = u'\xFFFD';
    }
  }
  std::u16string_view clean_view(clean);
  if (!clean.empty()) source = &clean_view;
  std::string out;
  out.reserve(source->size());
  utf8::utf16to8(source->begin(), source->end(), std::back_inserter(out));
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  const auto invalid = utf8::find_invalid(text.begin(), text.end());
  if (invalid != text.end()) {
    throw std::invalid_argument("invalid UTF-8 at byte offset " +
                                std::to_string(invalid - text.begin()));
  }
  std::u16string out;
  out.reserve(text.size());
  utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

}  // namespace qv
