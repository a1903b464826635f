// The decodings outside readers make of a body where they differ from the mail layer's own
// decoder of its encoding (quoted_printable.h, base64_body.h, embedded_files.h). One lenient
// decoder cannot read every way at once where readers decode a malformed encoding into texts
// neither of which holds the other: quoted-printable's "==41" is "=41" to Python's email and "=A"
// to the scan engine, ripmime and qvmail's own; munpack makes a byte of any "=" and the two
// bytes after it. Each such reader's decoding is then read too (mail/second_reading.h).
//
// The readers' rules, as measured (tests/readings/decoding_survey.py):
// - Python's email (both policies): "=XX" in either case is the byte; "==" is "="; "=" before
//   an LF goes with it, before a CR with the rest of the line and its LF; "=" at the end goes;
//   any other "=" is kept, with what follows it.
// - munpack, reading the message as a mailbox keeps it (a body whose first line ends in CRLF
//   with its line endings made LF): "=" before an LF goes with it, and in such a body before a
//   CRLF too; any other "=" takes the two bytes after it (or the end), each worth its
//   hexadecimal value or else 127, and gives the low byte of the first's value shifted four bits
//   left, or-ed with the second's ("=G1" is 0xF1, "=4G" 0x7F); a CR it gives is dropped.
// - ripmime: "=XX" in either case is the byte; "=" with blanks before an LF goes with them and
//   the LF (and a CR right after it), before a CR and an LF with both, before one CR or two
//   (and no LF) with them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

enum class BodyEncoding { kNone, kBase64, kQuotedPrintable, kUuencode };

struct ReaderDecoding {
  std::string readers;  // who decodes the body so, "Python's email and munpack"
  std::string content;
};

// The most decodings ReaderDecodings and AddInDoubtDecodings give for one body: one per reader
// and way of reading it.
inline constexpr std::size_t kMaxReaderDecodings = 4;

// The decodings of `body`, in `encoding`, that outside readers make and that differ from
// `content` (the mail layer's own decoding of it) and from one another, readers that agree
// named together. Never throws but std::bad_alloc.
std::vector<ReaderDecoding> ReaderDecodings(BodyEncoding encoding, std::string_view body,
                                            std::string_view content);

// The decodings outside readers make of a body only in a message read every way anyway: munpack
// reading a CRLF body as it stands, where "=" CRLF is the byte 0xFF (a reading that would put
// every CRLF message with a soft line break off the plain path). Each that differs from `content`
// and from those in `decodings` is added to them. Never throws but std::bad_alloc.
void AddInDoubtDecodings(BodyEncoding encoding, std::string_view body, std::string_view content,
                         std::vector<ReaderDecoding>& decodings);

// `encoded` as Python's email, munpack and ripmime decode quoted-printable (above); munpack's
// with `as_stored` false as it reads the body as it stands, "=" CRLF never a soft line break.
std::string DecodeQuotedPrintableAsPython(std::string_view encoded);
std::string DecodeQuotedPrintableAsMunpack(std::string_view encoded, bool as_stored = true);
std::string DecodeQuotedPrintableAsRipmime(std::string_view encoded);

}  // namespace qvmail
