/*
 * Decodes base64 leniently in one pass, using a table built at compile time that maps each byte to
 * its 6-bit value or to a marker. Sextets gather in a group that is written out as three bytes
 * when full; what remains at the end is written by a shorter rule.
 */
#include "mail/base64_body.h"

#include <array>

namespace qvmail {
namespace {

// Both markers lie above 63, so neither can be mistaken for a sextet.
constexpr unsigned char kSkip = 0xFF;
constexpr unsigned char kPad = 0xFE;

constexpr std::array<unsigned char, 256> MakeRanks() {
  std::array<unsigned char, 256> ranks{};
  for (auto& rank : ranks) rank = kSkip;
  for (std::size_t i = 0; i < 26; ++i) {
    ranks['A' + i] = static_cast<unsigned char>(i);
    ranks['a' + i] = static_cast<unsigned char>(26 + i);
  }
  for (std::size_t i = 0; i < 10; ++i) ranks['0' + i] = static_cast<unsigned char>(52 + i);
  ranks['+'] = 62;
  ranks['/'] = 63;
  ranks['='] = kPad;
  return ranks;
}

constexpr std::array<unsigned char, 256> kRanks = MakeRanks();

}  // namespace

Base64Decoding DecodeBase64(std::string_view encoded) {
  Base64Decoding out;
  out.bytes.reserve(encoded.size() / 4 * 3 + 2);
  unsigned group = 0;   // the sextets of the current group, low bits last
  int have = 0;         // sextets in the current group
  int pads = 0;         // '=' seen since the group's last sextet
  for (const char c : encoded) {
    const unsigned char rank = kRanks[static_cast<unsigned char>(c)];
    if (rank == kSkip) continue;
    if (rank == kPad) {
      // Pads count only from two sextets on: after "QQ" the first '=' makes 3 and the second makes
      // 4, which stops the loop with the group still unwritten.
      if (have >= 2 && have + ++pads >= 4) break;
      continue;
    }
    pads = 0;
    group = (group << 6) | rank;
    if (++have == 4) {
      out.bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
      out.bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.bytes.push_back(static_cast<char>(group & 0xFF));
      have = 0;
      group = 0;
    }
  }
  // Two sextets hold 12 bits, of which the low 4 are dropped: "QQ" is 16 * 64 + 16 = 1040, and
  // 1040 >> 4 = 65, 'A'. Three hold 18 bits and drop 2.
  if (have == 2) {
    out.bytes.push_back(static_cast<char>((group >> 4) & 0xFF));
  } else if (have == 3) {
    out.bytes.push_back(static_cast<char>((group >> 10) & 0xFF));
    out.bytes.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
  out.lone_character = have == 1;
  return out;
}

std::string DecodeBase64Body(std::string_view encoded) { return DecodeBase64(encoded).bytes; }

}  // namespace qvmail
