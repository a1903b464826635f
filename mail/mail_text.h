// Text conversions of the mail layer, for texts that come from strangers.
#pragma once

#include <string>
#include <string_view>

namespace qvmail {

// UTF-8 to UTF-16; every byte sequence that is not valid UTF-8 becomes U+FFFD. Never throws but
// std::bad_alloc.
std::u16string LenientUtf16(std::string_view text);

}  // namespace qvmail
