// StripParts (declared in mail/message_edit.h).
#include <algorithm>
#include <string>

#include "mail/field_encoding.h"
#include "mail/header_block.h"
#include "mail/message_edit.h"
#include "runtime/wide.h"

namespace qvmail {
namespace {

constexpr std::size_t kMaxNoticeLine = 76;

// The fields of a part's header block that describe the content being replaced.
bool DescribesContent(std::string_view name) {
  for (const std::string_view dropped : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition",
                                         "Content-Length", "Content-MD5"}) {
    if (SameFieldName(name, dropped)) return true;
  }
  return false;
}

// The notice's lines, split at CRLF, LF or CR.
std::vector<std::string> NoticeLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back().push_back(text[i]);
    }
  }
  return lines;
}

bool SevenBit(const std::vector<std::string>& lines) {
  return std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.size() <= kMaxNoticeLine &&
           std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  });
}

struct Replacement {
  std::size_t index;
  std::size_t header_begin, header_end, body_end;  // header_end: the start of the block's empty line
  std::string header, body;                        // the new bytes for [header_begin, header_end) and the body
};

// The replacement of one part, or false when its header block does not read as located.
bool BuildReplacement(std::string_view raw, const MailPart& part, std::u16string_view notice_text,
                      std::size_t message_start, Replacement& out) {
  if (part.header_begin == MailPart::npos || part.body_begin == MailPart::npos ||
      part.body_end == MailPart::npos || part.header_begin > part.body_begin ||
      part.body_begin > part.body_end || part.body_end > raw.size()) {
    return false;
  }
  const HeaderBlock block = ReadHeaderBlock(raw.substr(0, part.body_begin), part.header_begin);
  if (!block.terminated || block.body_begin != part.body_begin) return false;
  const std::string_view eol = raw[block.end] == '\r' ? "\r\n" : "\n";

  out.header_begin = part.header_begin;
  out.header_end = block.end;
  out.body_end = part.body_end;
  bool has_mime_version = false;
  for (const HeaderField& field : block.fields) {
    has_mime_version = has_mime_version || SameFieldName(field.name, "MIME-Version");
    if (!DescribesContent(field.name)) out.header.append(raw.substr(field.begin, field.next - field.begin));
  }
  // The last kept field may have ended the raw bytes' line without a line ending only when the
  // block is unterminated, which it is not here.
  if (part.header_begin == message_start && !has_mime_version) {
    out.header += "MIME-Version: 1.0";
    out.header += eol;
  }
  const std::vector<std::string> lines = NoticeLines(qv::ToUtf8(notice_text));
  const bool seven_bit = SevenBit(lines);
  out.header += "Content-Type: text/plain; charset=utf-8";
  out.header += eol;
  out.header += seven_bit ? "Content-Transfer-Encoding: 7bit" : "Content-Transfer-Encoding: base64";
  out.header += eol;

  if (seven_bit) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out.body += eol;
      out.body += lines[i];
    }
  } else {
    std::string utf8;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) utf8 += "\r\n";  // text/plain's canonical line break, inside the encoding
      utf8 += lines[i];
    }
    const std::string encoded = Base64(utf8);
    for (std::size_t i = 0; i < encoded.size(); i += kMaxNoticeLine) {
      if (i > 0) out.body += eol;
      out.body += encoded.substr(i, kMaxNoticeLine);
    }
  }
  // A body that ends the message ends with a line ending; otherwise the next boundary's
  // line ending follows.
  if (part.body_end == raw.size()) out.body += eol;
  return true;
}

}  // namespace

StripResult StripParts(std::string_view raw, const ParsedMessage& parsed,
                       const std::vector<std::pair<std::size_t, std::u16string>>& notices) {
  StripResult result;
  const std::size_t message_start = MessageHeaderStart(raw);
  std::vector<Replacement> replacements;
  std::vector<bool> seen(parsed.parts.size());
  for (const auto& [index, notice] : notices) {
    if (index < parsed.parts.size() && seen[index]) continue;
    Replacement replacement;
    if (index < parsed.parts.size() &&
        BuildReplacement(raw, parsed.parts[index], notice, message_start, replacement)) {
      replacement.index = index;
      replacements.push_back(std::move(replacement));
      seen[index] = true;
    } else if (std::find(result.unstripped.begin(), result.unstripped.end(), index) == result.unstripped.end()) {
      result.unstripped.push_back(index);
      if (index < parsed.parts.size()) seen[index] = true;
    }
  }
  std::sort(result.unstripped.begin(), result.unstripped.end());
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.header_begin < b.header_begin; });

  // Leaf parts never overlap; one that would (a bad `parsed`) is left as it was.
  std::string& out = result.message;
  out.reserve(raw.size());
  std::size_t copied = 0;
  for (const Replacement& r : replacements) {
    if (r.header_begin < copied) {
      result.unstripped.insert(std::upper_bound(result.unstripped.begin(), result.unstripped.end(), r.index),
                               r.index);
      continue;
    }
    out.append(raw.substr(copied, r.header_begin - copied));
    out += r.header;
    const std::size_t body_begin = parsed.parts[r.index].body_begin;
    out.append(raw.substr(r.header_end, body_begin - r.header_end));  // the empty line
    out += r.body;
    copied = r.body_end;
  }
  out.append(raw.substr(copied));
  return result;
}

}  // namespace qvmail
