#include "mail/message_edit.h"

#include <algorithm>
#include <stdexcept>

#include "mail/field_encoding.h"
#include "mail/header_block.h"
#include "mail/subject_fields.h"

namespace qvmail {
namespace {

constexpr std::size_t kMaxLine = 77;         // characters a line, line ending excluded
constexpr std::size_t kMaxEncodedWord = 75;  // RFC 2047's limit
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";
// Room for an encoded word holding any one character (four UTF-8 bytes).
constexpr std::size_t kMinEncodedWord = kWordStart.size() + kWordEnd.size() + 8;

std::size_t EncodedWordLength(std::size_t bytes) {
  return kWordStart.size() + kWordEnd.size() + (bytes + 2) / 3 * 4;
}

// Places pieces (plain words, encoded words) on lines: one space between pieces on a line, the
// fold sequence between lines.
class Lines final {
 public:
  Lines(std::size_t name_length, std::string_view fold) : fold_(fold), column_(name_length) {
    const std::size_t lf = fold.rfind('\n');
    indent_ = lf == std::string_view::npos ? fold.size() : fold.size() - lf - 1;
  }

  // Characters a piece may have on the current line.
  std::size_t Room() const {
    const std::size_t used = column_ + (at_line_start_ ? 0 : 1);
    return used >= kMaxLine ? 0 : kMaxLine - used;
  }
  // Characters a piece may have on a new line.
  std::size_t FreshRoom() const { return indent_ >= kMaxLine ? 0 : kMaxLine - indent_; }

  void Break() {
    out_ += fold_;
    column_ = indent_;
    at_line_start_ = true;
  }
  void Put(std::string_view piece) {
    if (!at_line_start_) {
      out_ += ' ';
      ++column_;
    }
    out_ += piece;
    column_ += piece.size();
    at_line_start_ = false;
  }
  // Puts a piece on this line when it fits, else on a new one.
  void Place(std::string_view piece) {
    if (piece.size() > Room()) Break();
    Put(piece);
  }
  bool AtLineStart() const { return at_line_start_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string_view fold_;
  std::size_t indent_ = 0;
  std::size_t column_ = 0;
  bool at_line_start_ = true;  // the first piece follows the field name without a space
  std::string out_;
};

std::size_t Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

constexpr std::string_view kQWordStart = "=?UTF-8?Q?";

bool QSafe(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
}

// Characters of the "Q" encoding of `c`: letters and digits as they are, every other byte as
// "=XX".
std::size_t QLength(char32_t c) {
  std::string utf8;
  AppendUtf8(utf8, c);
  std::size_t length = 0;
  for (const char byte : utf8) length += QSafe(static_cast<unsigned char>(byte)) ? 1u : 3u;
  return length;
}

std::string QWord(const std::vector<char32_t>& text, std::size_t begin, std::size_t end) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string utf8;
  for (std::size_t j = begin; j < end; ++j) AppendUtf8(utf8, text[j]);
  std::string word(kQWordStart);
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (QSafe(byte)) {
      word += c;
    } else {
      word += '=';
      word += kHex[byte >> 4];
      word += kHex[byte & 15];
    }
  }
  word += kWordEnd;
  return word;
}

// Encoded words hold whole characters. Every word but the last also holds a multiple of three
// bytes, so that its base64 has no padding: some readers (GMime among them) join adjacent
// encoded words of one charset before decoding them, and padding inside the joined text ends
// the decoding there. Where no such prefix fits on a line (a run of 1-byte and 3-byte
// characters can have none: 1, 4, 7, ... bytes), the word is "Q" encoded, which has no padding.
void PlaceEncoded(Lines& lines, const std::vector<char32_t>& text) {
  bool broken_for_q = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t room = std::min(lines.Room(), kMaxEncodedWord);
    if (room < kMinEncodedWord) {
      lines.Break();
      room = std::max(std::min(lines.Room(), kMaxEncodedWord), kMinEncodedWord);
    }
    // The longest prefix that fits, and the longest that fits without padding.
    std::size_t fits = i, bytes = 0, unpadded = i;
    for (std::size_t j = i; j < text.size(); ++j) {
      const std::size_t longer = bytes + Utf8Length(text[j]);
      if (EncodedWordLength(longer) > room) break;
      bytes = longer;
      fits = j + 1;
      if (bytes % 3 == 0) unpadded = j + 1;
    }
    if (fits == text.size() || unpadded > i) {
      const std::size_t end = fits == text.size() ? fits : unpadded;
      std::string utf8;
      for (std::size_t j = i; j < end; ++j) AppendUtf8(utf8, text[j]);
      std::string word(kWordStart);
      word += Base64(utf8);
      word += kWordEnd;
      lines.Put(word);
      i = end;
      continue;
    }
    if (!lines.AtLineStart()) {
      lines.Break();
      continue;
    }
    std::size_t q_end = i;
    for (std::size_t length = kQWordStart.size() + kWordEnd.size(); q_end < text.size(); ++q_end) {
      length += QLength(text[q_end]);
      if (length > room) break;
    }
    if (q_end == i && !broken_for_q) {
      // Not even one character fits after a long field name: start the word on a fresh line.
      lines.Break();
      broken_for_q = true;
      continue;
    }
    // A fold indented so deeply that no character fits a line gets an overlong one.
    if (q_end == i) q_end = i + 1;
    broken_for_q = false;
    lines.Put(QWord(text, i, q_end));
    i = q_end;
  }
}

bool PlainWord(const std::vector<char32_t>& word, std::size_t max_length) {
  if (word.empty() || word.size() > max_length) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] < 0x21 || word[i] > 0x7E) return false;
    if (word[i] == '=' && i + 1 < word.size() && word[i + 1] == '?') return false;
  }
  return true;
}

std::string FoldFor(std::string_view line_ending) {
  std::string fold(line_ending);
  fold += ' ';
  return fold;
}

// The field "name: value" and the line ending, inserted at the end of the header block, or
// before the field at `before` when that is not npos.
std::string AddField(std::string_view raw, std::string_view name, std::u16string_view value,
                     std::size_t before = std::string_view::npos) {
  const std::size_t start = MessageHeaderStart(raw);
  const HeaderBlock block = ReadHeaderBlock(raw, start);
  std::string field(name);
  field += ": ";
  field += EncodeFieldBody(value, field.size(), FoldFor(block.line_ending));

  std::string result;
  result.reserve(raw.size() + field.size() + 4);
  if (before == block.end) before = std::string_view::npos;
  if (before != std::string_view::npos || block.terminated) {
    const std::size_t at = before != std::string_view::npos ? before : block.end;
    result.append(raw.substr(0, at));
    result += field;
    result += block.line_ending;
    result.append(raw.substr(at));
  } else if (!raw.empty() && raw.back() != '\n') {
    // The last line (a field, or an mbox "From " line) gets its line ending; a CR at the very
    // end is the first half of one.
    result.append(raw);
    result += raw.back() == '\r' ? std::string_view("\n") : block.line_ending;
    result += field;
  } else {
    result.append(raw);
    result += field;
    result += block.line_ending;
  }
  return result;
}

}  // namespace

std::string EncodeFieldBody(std::u16string_view value, std::size_t name_length, std::string_view fold) {
  const std::vector<char32_t> text = HeaderCodePoints(value);
  std::vector<std::vector<char32_t>> words(1);
  for (const char32_t c : text) {
    if (c == ' ') words.emplace_back();
    else words.back().push_back(c);
  }
  Lines lines(name_length, fold);
  std::vector<bool> plain(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) plain[i] = PlainWord(words[i], lines.FreshRoom());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].empty()) continue;
    if (i > 0) plain[i - 1] = false;
    if (i + 1 < words.size()) plain[i + 1] = false;
  }

  for (std::size_t i = 0; i < words.size();) {
    if (plain[i]) {
      lines.Place(std::string(words[i].begin(), words[i].end()));
      ++i;
      continue;
    }
    // The run's words with the spaces between them; the spaces around it separate pieces.
    std::vector<char32_t> run;
    for (const std::size_t first = i; i < words.size() && !plain[i]; ++i) {
      if (i > first) run.push_back(' ');
      run.insert(run.end(), words[i].begin(), words[i].end());
    }
    PlaceEncoded(lines, run);
  }
  return lines.Take();
}

std::u16string ApplySubjectChange(std::u16string_view given, std::u16string_view changed,
                                  std::u16string_view other) {
  // The plug-in read U+0000 as U+FFFD: a host text crosses null-terminated.
  std::u16string read(given);
  std::replace(read.begin(), read.end(), u'\0', u'\uFFFD');
  const std::u16string_view original = read;
  std::size_t at = std::u16string_view::npos;
  if (changed.size() > original.size() && changed.back() == u'>' &&
      changed.substr(changed.size() - 1 - original.size(), original.size()) == original) {
    at = changed.size() - 1 - original.size();  // the plug-in's own form, "<verdict>:<old>"
  } else if (!original.empty()) {
    at = changed.rfind(original);
  }
  if (at == std::u16string_view::npos) return std::u16string(changed);
  std::u16string out(changed.substr(0, at));
  out += other;
  out += changed.substr(at + original.size());
  return out;
}

std::string ReplaceSubjects(std::string_view raw, std::u16string_view original, std::u16string_view changed,
                            const std::vector<std::u16string>& olds) {
  const HeaderBlock block = ReadHeaderBlock(raw, MessageHeaderStart(raw));
  const std::vector<SubjectField> fields = SubjectFields(raw, block);
  if (fields.empty()) return AddField(raw, "Subject", changed, EarliestBlockEnd(raw, block));
  std::string result;
  result.reserve(raw.size() + 2 * changed.size() + 16);
  std::size_t copied = 0;  // raw is copied up to here
  std::size_t k = 0;       // Subject fields met
  for (const SubjectField& field : fields) {
    const std::u16string subject =
        k < olds.size() ? ApplySubjectChange(original, changed, olds[k]) : std::u16string(changed);
    ++k;
    std::string head(raw.substr(field.begin, field.value_begin - field.begin));
    head += ' ';
    result.append(raw.substr(copied, field.begin - copied));
    result += head;
    result += EncodeFieldBody(subject, head.size(), FoldFor(block.line_ending));
    copied = field.value_end;
  }
  result.append(raw.substr(copied));
  return result;
}

std::string ReplaceSubject(std::string_view raw, std::u16string_view subject) {
  return ReplaceSubjects(raw, {}, subject, {});
}

std::string SetHeaderField(std::string_view raw, std::string_view name, std::u16string_view value) {
  const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 33 && c <= 126 && c != ':';
  });
  if (!valid) throw std::invalid_argument("not a header field name: '" + std::string(name) + "'");
  const HeaderBlock block = ReadHeaderBlock(raw, MessageHeaderStart(raw));
  std::string result;
  std::size_t copied = 0;  // raw is copied up to here
  for (const HeaderField& field : block.fields) {
    if (!SameFieldName(field.name, name)) continue;
    result.append(raw.substr(copied, field.begin - copied));
    if (copied == 0) {
      std::string head(field.name);
      head += ": ";
      result += head;
      result += EncodeFieldBody(value, head.size(), FoldFor(block.line_ending));
      result += block.line_ending;
    }
    copied = field.next;
  }
  if (copied == 0) return AddField(raw, name, value);
  result.append(raw.substr(copied));
  return result;
}

std::string UnscannedFieldValue(bool oversized, bool out_of_time) {
  if (oversized) return "not scanned (size)";
  return out_of_time ? "not scanned (time)" : "not scanned (error)";
}

std::optional<std::string> MarkUnscanned(std::string_view head, std::string_view name, bool oversized,
                                         bool out_of_time) {
  if (name.empty() || !ReadHeaderBlock(head, MessageHeaderStart(head)).terminated) return std::nullopt;
  const std::string value = UnscannedFieldValue(oversized, out_of_time);
  return SetHeaderField(head, name, std::u16string(value.begin(), value.end()));
}

}  // namespace qvmail
