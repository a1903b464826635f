#include "mail/base64_body.h"

#include <gmime/gmime.h>

namespace qvmail {

std::string DecodeBase64Body(std::string_view encoded) {
  std::string out(encoded.size() / 4 * 3 + 3, '\0');
  int state = 0;
  guint32 save = 0;
  const std::size_t length = g_mime_encoding_base64_decode_step(
      reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(),
      reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  out.resize(length);
  // A negative state: the padding ended the decoding. Else its low byte counts the sextets of
  // the partial last group, whose bits are the low bits of `save`.
  const int pending = state < 0 ? 0 : state & 0xff;
  if (pending == 2) {
    out.push_back(static_cast<char>((save >> 4) & 0xff));
  } else if (pending == 3) {
    out.push_back(static_cast<char>((save >> 10) & 0xff));
    out.push_back(static_cast<char>((save >> 2) & 0xff));
  }
  return out;
}

}  // namespace qvmail
