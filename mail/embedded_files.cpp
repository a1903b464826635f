#include "mail/embedded_files.h"

#include <optional>

namespace qvmail {
namespace {

// The lines of a text, each without its line ending: LF, CRLF, or a CR alone (as Python's email
// splits lines; no uuencoded or yEnc line holds a raw CR).
class Lines final {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  std::optional<std::string_view> Next() {
    if (at_ >= text_.size()) return std::nullopt;
    std::size_t end = text_.find_first_of("\r\n", at_);
    if (end == std::string_view::npos) end = text_.size();
    const std::string_view line = text_.substr(at_, end - at_);
    at_ = end + (end + 1 < text_.size() && text_[end] == '\r' && text_[end + 1] == '\n' ? 2 : 1);
    return line;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool Octal(char c) { return c >= '0' && c <= '7'; }

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The name of a uuencoded file when `line` starts one: "begin" in any case, blanks, a mode (one
// to four digits, as ripmime takes it, or any number of octal digits, as Python's email does),
// then the end of the line or blanks and the name, which may be empty.
std::optional<std::string> UuBegin(std::string_view line) {
  constexpr std::string_view kBegin = "begin";
  if (line.size() < kBegin.size() + 2) return std::nullopt;
  for (std::size_t i = 0; i < kBegin.size(); ++i) {
    const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (c != kBegin[i]) return std::nullopt;
  }
  std::size_t at = kBegin.size();
  if (!Blank(line[at])) return std::nullopt;
  while (at < line.size() && Blank(line[at])) ++at;
  const std::size_t mode = at;
  bool octal = true;
  while (at < line.size() && Digit(line[at])) octal = Octal(line[at++]) && octal;
  const std::size_t digits = at - mode;
  if (digits == 0 || (!octal && digits > 4)) return std::nullopt;
  if (at == line.size()) return std::string();
  if (!Blank(line[at])) return std::nullopt;
  while (at < line.size() && Blank(line[at])) ++at;
  return std::string(line.substr(at));
}

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

// One uuencoded line decoded onto `out`; a line that is not uuencode adds nothing.
void UuDecodeLine(std::string_view line, std::string& out) {
  if (line.empty()) return;
  // Space and backquote both give 0: 32 - 32 = 0, and 96 - 32 = 64, masked to 0.
  const auto value = [](char c) { return static_cast<unsigned>(c - ' ') & 63u; };
  // The first character counts the line's bytes (at most 63); characters an encoder trimmed
  // from the end count as zeros.
  const unsigned length = value(line[0]);
  if (length == 0 || line.size() < 2) return;
  unsigned produced = 0;
  // "#0V%T" gives "Cat": # stands for 3 bytes, and 16, 54, 5, 52 pack into 67, 97, 116. `length`
  // ends the loop, not the line's size, so a short line is filled up with zeros and surplus
  // characters are ignored.
  for (std::size_t i = 1; produced < length; i += 4) {
    unsigned c[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4; ++k) c[k] = i + k < line.size() ? value(line[i + k]) : 0;
    const unsigned char bytes[3] = {static_cast<unsigned char>(c[0] << 2 | c[1] >> 4),
                                    static_cast<unsigned char>(c[1] << 4 | c[2] >> 2),
                                    static_cast<unsigned char>(c[2] << 6 | c[3])};
    for (unsigned k = 0; k < 3 && produced < length; ++k, ++produced) {
      out.push_back(static_cast<char>(bytes[k]));
    }
  }
}

namespace {

// The value of `key=` on a yEnc header line; the name runs to the end of the line.
std::string YencName(std::string_view line) {
  const std::size_t at = line.find(" name=");
  return at == std::string_view::npos ? std::string() : std::string(line.substr(at + 6));
}

void YencDecodeLine(std::string_view line, std::string& out) {
  // Starts afresh on each line, so a lone = at a line's end is dropped.
  bool escaped = false;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (escaped) {
      // Example: "=}" gives 125 - 64 - 42 = 19; results below 0 wrap modulo 256.
      out.push_back(static_cast<char>(byte - 64 - 42));
      escaped = false;
    } else if (c == '=') {
      escaped = true;
    } else {
      out.push_back(static_cast<char>(byte - 42));
    }
  }
}

}  // namespace

bool HoldsEncodedFile(std::string_view text) {
  Lines lines(text);
  while (const std::optional<std::string_view> line = lines.Next()) {
    if (line->substr(0, 8) == "=ybegin " || UuBegin(*line)) return true;
  }
  return false;
}

std::vector<EmbeddedFile> EmbeddedFiles(std::string_view text) {
  std::vector<EmbeddedFile> files;
  enum class Inside { kNone, kUu, kYenc } inside = Inside::kNone;
  Lines lines(text);
  while (const std::optional<std::string_view> line = lines.Next()) {
    // Start lines are recognised only outside a block; inside one they are treated as data. Both
    // inside states follow a push_back, so files.back() exists and is the open file.
    switch (inside) {
      case Inside::kNone:
        if (std::optional<std::string> name = UuBegin(*line)) {
          files.push_back(EmbeddedFile{std::move(*name), {}});
          inside = Inside::kUu;
        } else if (line->substr(0, 8) == "=ybegin ") {
          files.push_back(EmbeddedFile{YencName(*line), {}});
          inside = Inside::kYenc;
        }
        break;
      case Inside::kUu:
        if (Trimmed(*line) == "end") {
          inside = Inside::kNone;
        } else {
          UuDecodeLine(Trimmed(*line), files.back().content);
        }
        break;
      case Inside::kYenc:
        if (line->substr(0, 5) == "=yend") {
          inside = Inside::kNone;
        } else if (line->substr(0, 7) != "=ypart ") {
          YencDecodeLine(*line, files.back().content);
        }
        break;
    }
  }
  return files;
}

std::string DecodeUuencodeBody(std::string_view body) {
  Lines lines(body);
  bool begun = false;
  while (const std::optional<std::string_view> line = lines.Next()) {
    if ((begun = UuBegin(*line).has_value())) break;
  }
  if (!begun) return std::string(body);
  std::string out;
  while (const std::optional<std::string_view> line = lines.Next()) {
    const std::string_view trimmed = Trimmed(*line);
    if (trimmed == "end") break;
    UuDecodeLine(trimmed, out);
  }
  return out;
}

}  // namespace qvmail
