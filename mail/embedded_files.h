// The uuencode and yEnc decoders of the mail layer: files carried inside a text as mail clients
// and newsreaders find them (uuencoded blocks, "begin 644 name" ... "end", and yEnc blocks,
// "=ybegin ... name=x" ... "=yend", wherever they stand in a text part, a preamble or an
// epilogue), and a part's body in the x-uuencode transfer encoding. Lines end at LF, CRLF or a
// CR alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

struct EmbeddedFile {
  std::string name;     // as the block's first line gives it; may be empty
  std::string content;  // decoded; what was decoded when the block ends early
};

// Whether `text` holds a line that starts a uuencoded file or a yEnc one ("=ybegin "). A
// uuencoded file starts as the most lenient reader compared with starts one: "begin" in any
// case, blanks, a mode of one to four digits (ripmime) or of octal digits (Python's email), then
// the end of the line or blanks and a name, which may be empty. Never throws but std::bad_alloc.
bool HoldsEncodedFile(std::string_view text);

// The uuencoded and yEnc files of `text`, in order. A block without its end line runs to the
// end of the text; a line that does not decode is skipped, as permissive readers skip it.
// Never throws but std::bad_alloc.
std::vector<EmbeddedFile> EmbeddedFiles(std::string_view text);

// One uuencoded line decoded onto `out`: its first character counts its bytes (at most 63),
// characters an encoder trimmed from its end count as zeros, every character is read modulo 64
// (so "`" and " " are both zero); an empty line or one that counts no byte adds nothing. Never
// throws but std::bad_alloc.
void UuDecodeLine(std::string_view line, std::string& out);

// A part's body in the x-uuencode transfer encoding, as Python's email decodes it: the lines
// after its first begin line (as HoldsEncodedFile says) up to an "end" line (or the body's end),
// each decoded by UuDecodeLine; without a begin line, the body as it is. Never throws but
// std::bad_alloc.
std::string DecodeUuencodeBody(std::string_view body);

}  // namespace qvmail
