/*
 * Builds the refusal and quarantine texts from a fixed prefix, the verdict and the names, making
 * each byte safe before it is counted against the length limit.
 */
#include "service/milter_replies.h"

namespace qvmail {
namespace {

constexpr size_t kMaxText = 400;

// `prefix` + `verdict` (`named`), each byte made safe, within kMaxText bytes.
std::string SafeText(const std::string& prefix, const std::string& verdict,
                     const std::string& named) {
  const std::string raw = verdict + " (" + named + ")";
  std::string text = prefix;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    const std::string piece = byte == '%' ? "%%" : std::string(1, byte >= 32 && byte < 127 ? raw[i] : '?');
    // Four bytes stay free for "...)": with 396 written, one more byte that is not the last causes
    // the cut, giving exactly 400. "%%" is added as one piece, so a cut never splits it.
    if (text.size() + piece.size() > kMaxText - 4 && i + 1 < raw.size()) {
      text += "...)";
      return text;
    }
    text += piece;
  }
  return text;
}

}  // namespace

std::string RefusalText(const std::string& verdict, const std::string& named) {
  return SafeText("message refused: ", verdict, named);
}

std::string QuarantineReason(const std::string& verdict, const std::string& named) {
  return SafeText("qvmail: ", verdict, named);
}

}  // namespace qvmail
