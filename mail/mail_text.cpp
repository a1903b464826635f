/*
 * Repairs the UTF-8 in a copy, then converts that copy to UTF-16.
 */
#include "mail/mail_text.h"

#include <iterator>

#include <utf8.h>

namespace qvmail {

std::u16string LenientUtf16(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  std::u16string out;
  // Enough units: four UTF-8 bytes give two, shorter sequences one.
  out.reserve(valid.size());
  // Throws on invalid UTF-8, hence the repair first.
  utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

}  // namespace qvmail
