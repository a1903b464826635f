#include "mail/embedded_files.h"

#include <algorithm>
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

// The name of a uuencoded file when `line` starts one ("begin 644 name").
std::optional<std::string> UuBegin(std::string_view line) {
  if (line.size() < 10 || line.substr(0, 6) != "begin " || !Octal(line[6]) || !Octal(line[7]) ||
      !Octal(line[8])) {
    return std::nullopt;
  }
  std::size_t name = 9;
  while (name < line.size() && Octal(line[name])) ++name;
  if (name >= line.size() || line[name] != ' ') return std::nullopt;
  return std::string(line.substr(name + 1));
}

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

void UuDecodeLine(std::string_view line, std::string& out) {
  if (line.empty()) return;
  const auto value = [](char c) { return static_cast<unsigned>(c - ' ') & 63u; };
  // The first character counts the line's bytes (at most 63); characters an encoder trimmed
  // from the end count as zeros.
  const unsigned length = value(line[0]);
  if (length == 0 || line.size() < 2) return;
  unsigned produced = 0;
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
  bool escaped = false;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (escaped) {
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

bool HoldsEncodedFile(std::string_view text) noexcept {
  Lines lines(text);
  while (const std::optional<std::string_view> line = lines.Next()) {
    if (line->substr(0, 8) == "=ybegin ") return true;
    if (line->size() >= 10 && line->substr(0, 6) == "begin " && Octal((*line)[6]) &&
        Octal((*line)[7]) && Octal((*line)[8])) {
      return true;
    }
  }
  return false;
}

std::vector<EmbeddedFile> EmbeddedFiles(std::string_view text) {
  std::vector<EmbeddedFile> files;
  enum class Inside { kNone, kUu, kYenc } inside = Inside::kNone;
  Lines lines(text);
  while (const std::optional<std::string_view> line = lines.Next()) {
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
    if (line->substr(0, 6) != "begin ") continue;
    const std::string_view mode = line->substr(6, line->find(' ', 6) - 6);
    if (!mode.empty() && std::all_of(mode.begin(), mode.end(), Octal)) {
      begun = true;
      break;
    }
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
