#include "mail/header_text.h"

#include <gmime/gmime.h>

#include <iconv.h>

#include <cerrno>
#include <optional>

#include <utf8.h>

#include "mail/base64_body.h"
#include "mail/field_encoding.h"
#include "mail/quoted_printable.h"

namespace qvmail {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameCharset(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The value without its line endings (the blank of each fold stays) and without blanks at
// either end.
std::string Unfolded(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\n') continue;
    // Only a CR that belongs to a CRLF goes here. A lone CR inside the value stays as data, while
    // one at either end is trimmed below as a blank.
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    out.push_back(value[i]);
  }
  std::size_t end = out.size();
  while (end > 0 && IsBlank(out[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && IsBlank(out[begin])) ++begin;
  return out.substr(begin, end - begin);
}

// "B" text, as the body decoder reads base64 (mail/base64_body.h); nothing when it ends on a
// lone character, which carries no whole byte (Python's email then shows the word as written).
std::optional<std::string> DecodeB(std::string_view text) {
  Base64Decoding decoded = DecodeBase64(text);
  if (decoded.lone_character) return std::nullopt;
  return std::move(decoded.bytes);
}

struct EncodedWord {
  std::size_t end = 0;   // one past its "?="
  std::string charset;   // without an RFC 2231 language
  std::string bytes;     // the decoded text, in `charset`
};

// The encoded word that starts at `at` ("=?"), or nothing when none does.
std::optional<EncodedWord> ReadEncodedWord(std::string_view text, std::size_t at) {
  const std::size_t charset_end = text.find('?', at + 2);
  if (charset_end == std::string_view::npos || charset_end == at + 2) return std::nullopt;
  const std::string_view charset = text.substr(at + 2, charset_end - at - 2);
  for (const char c : charset) {
    if (IsBlank(c) || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  if (charset_end + 2 >= text.size() || text[charset_end + 2] != '?') return std::nullopt;
  const char encoding = Lower(text[charset_end + 1]);
  if (encoding != 'b' && encoding != 'q') return std::nullopt;
  const std::size_t text_begin = charset_end + 3;
  const std::size_t text_end = text.find("?=", text_begin);
  if (text_end == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = text.substr(text_begin, text_end - text_begin);
  std::optional<std::string> bytes =
      encoding == 'b' ? DecodeB(encoded) : DecodeQuotedPrintable(encoded, QuotedPrintableForm::kEncodedWord);
  if (!bytes) return std::nullopt;
  EncodedWord word;
  word.end = text_end + 2;
  word.charset = std::string(charset.substr(0, charset.find('*')));
  word.bytes = std::move(*bytes);
  return word;
}

bool ValidUtf8(std::string_view bytes) { return utf8::find_invalid(bytes.begin(), bytes.end()) == bytes.end(); }

std::string Latin1(std::string_view bytes) {
  std::string out;
  // A byte from 0x80 up takes two bytes in UTF-8, so twice the size is enough.
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

class Converter final {
 public:
  // (iconv_t)-1 is what a failed open returns; an empty charset takes the same value without an
  // open, so `known` covers both cases. `Convert` may be called only when `known` is true.
  explicit Converter(const std::string& charset)
      : cd_(charset.empty() ? reinterpret_cast<iconv_t>(-1) : g_mime_iconv_open("UTF-8", charset.c_str())) {}
  ~Converter() {
    if (known()) g_mime_iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool known() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // `bytes` in UTF-8; with `strict`, nothing at the first invalid sequence, else each invalid
  // byte (and an incomplete sequence at the end) is U+FFFD.
  std::optional<std::string> Convert(std::string_view bytes, bool strict) {
    std::string out;
    char buffer[256];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Two phases: convert the input, then call iconv once more with null input so that a stateful
    // charset writes out what it still holds. Output is appended after every call, even a failed
    // one, because iconv may have written some before it stopped.
    for (bool flushing = false;;) {
      char* to = buffer;
      std::size_t to_left = sizeof buffer;
      const std::size_t result = flushing ? iconv(cd_, nullptr, nullptr, &to, &to_left)
                                          : iconv(cd_, &in, &in_left, &to, &to_left);
      out.append(buffer, sizeof buffer - to_left);
      if (result != static_cast<std::size_t>(-1)) {
        if (flushing) return out;
        flushing = true;
        continue;
      }
      // The buffer was merely full; iconv has advanced `in` and `to`, so the next round goes on
      // from there with an empty buffer.
      if (errno == E2BIG) continue;
      if (strict) return std::nullopt;
      AppendUtf8(out, 0xFFFD);
      // Skipping a single byte lets the conversion pick up again at the next valid character.
      if (errno == EILSEQ && in_left > 0) {
        ++in;
        --in_left;
        continue;
      }
      in_left = 0;  // an incomplete sequence at the end
      flushing = true;
    }
  }

 private:
  iconv_t cd_;
};

// Raw text: UTF-8 when valid, else in the fallback charset when it converts, else ISO-8859-1.
std::string RawText(std::string_view bytes, const std::string& fallback_charset) {
  if (ValidUtf8(bytes)) return std::string(bytes);
  if (!fallback_charset.empty()) {
    Converter converter(fallback_charset);
    if (converter.known()) {
      // Strict, so that one bad byte rejects the fallback charset as a whole and the text is read
      // as ISO-8859-1 rather than filled with U+FFFD.
      if (std::optional<std::string> text = converter.Convert(bytes, true)) return std::move(*text);
    }
  }
  return Latin1(bytes);
}

// The text of the bytes of one or more adjacent encoded words of one charset.
std::string WordText(const EncodedWord& run, const std::string& fallback_charset) {
  if (SameCharset(run.charset, "utf-8") || SameCharset(run.charset, "us-ascii")) {
    // Valid UTF-8 labelled us-ascii is kept as it is. Invalid bytes go on to the converter, which
    // marks them with U+FFFD.
    if (ValidUtf8(run.bytes)) return run.bytes;
  }
  Converter converter(run.charset);
  if (!converter.known()) return RawText(run.bytes, fallback_charset);
  // Without `strict`, `Convert` returns only after its flush and with a text, so there is a value
  // to dereference.
  return *converter.Convert(run.bytes, false);
}

}  // namespace

std::string DecodeHeaderText(std::string_view value, std::string_view fallback) {
  const std::string text = Unfolded(value);
  const std::string fallback_charset(fallback);
  if (text.find("=?") == std::string::npos) return RawText(text, fallback_charset);

  std::string out;
  out.reserve(text.size());
  std::optional<EncodedWord> run;  // adjacent encoded words of one charset, not yet converted
  const auto flush = [&] {
    if (run) out += WordText(*run, fallback_charset);
    run.reset();
  };
  std::size_t plain_begin = 0;  // where the raw text since the last encoded word begins
  for (std::size_t i = text.find("=?"); i != std::string::npos; i = text.find("=?", i)) {
    std::optional<EncodedWord> word = ReadEncodedWord(text, i);
    if (!word) {
      // Moves past the "=" alone, as a real word may start soon after. `plain_begin` stays put, so
      // the failed text is later output as written.
      ++i;
      continue;
    }
    const std::string_view plain = std::string_view(text).substr(plain_begin, i - plain_begin);
    const bool only_blanks = plain.find_first_not_of(" \t") == std::string_view::npos;
    // Blanks between two words are dropped and the run stays open: "=?utf-8?q?=C3?=
    // =?utf-8?q?=A9?=" joins to C3 A9 and gives "é". Anything else ends the run, which must be
    // written before the plain text that follows it.
    if (!(run && only_blanks)) {
      flush();
      out += RawText(plain, fallback_charset);
    }
    const std::size_t end = word->end;
    // Bytes of different charsets can't share one conversion, so the old run is written first; the
    // blanks between the words are still dropped.
    if (run && !SameCharset(run->charset, word->charset)) flush();
    if (run) {
      run->bytes += word->bytes;
    } else {
      run = std::move(word);
    }
    i = plain_begin = end;
  }
  flush();
  out += RawText(std::string_view(text).substr(plain_begin), fallback_charset);
  return out;
}

}  // namespace qvmail
