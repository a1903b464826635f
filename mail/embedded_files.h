// Files carried inside a text as mail clients and newsreaders find them: uuencoded blocks
// ("begin 644 name" ... "end") and yEnc blocks ("=ybegin ... name=x" ... "=yend"), wherever they
// stand in a text part, a preamble or an epilogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

struct EmbeddedFile {
  std::string name;     // as the block's first line gives it; may be empty
  std::string content;  // decoded; what was decoded when the block ends early
};

// Whether `text` holds a line that starts a uuencoded file ("begin", an octal mode, a name) or
// a yEnc one ("=ybegin "). Never throws.
bool HoldsEncodedFile(std::string_view text) noexcept;

// The uuencoded and yEnc files of `text`, in order. A block without its end line runs to the
// end of the text; a line that does not decode is skipped, as permissive readers skip it.
// Never throws but std::bad_alloc.
std::vector<EmbeddedFile> EmbeddedFiles(std::string_view text);

}  // namespace qvmail
