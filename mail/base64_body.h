// The base64 decoding of a part's body, as lenient readers do it.
#pragma once

#include <string>
#include <string_view>

namespace qvmail {

// `encoded` decoded as GMime decodes base64 (characters outside the alphabet skipped, decoding
// ends at the padding), and, where the body ends without padding on a partial group of 2 or 3
// characters, that group decoded too (1 or 2 bytes), as the engine and Python's email do; GMime
// alone drops it. A lone last character carries no whole byte and is dropped.
std::string DecodeBase64Body(std::string_view encoded);

}  // namespace qvmail
