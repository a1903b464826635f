// The readings of a message beyond GMime's own (mail/mail_message.h), so that whatever another
// reader extracts is scanned too:
//
// - the raw bytes of every header block, as they are (a reader of the whole message matches
//   them: a test file in a header field, or as the boundary itself);
// - each preamble and epilogue with text in it, scanned as text (with the files embedded in it);
// - where a header block has two Content-Type or Content-Transfer-Encoding fields, the message
//   read by the first of each (as Python's email package reads it; GMime takes the last);
// - where a header block holds a line that is no field, the message read with the block ended
//   right before it (Python's email package reads the rest as the body; GMime skips the line);
// - where a leaf part's Content-Type names a boundary, the message read with that part a
//   multipart/mixed of that boundary (as ripmime reads any type with a boundary);
// - where a CR stands alone (not before an LF), the message read with each such CR a line break,
//   as readers that split lines at any CR read it (Python's email package);
// - where the message is not plain (mail/plain_message.h), the whole raw message read by the
//   scan engine's own mail reader;
// - each decoding an outside reader makes of a part's body otherwise than qvmail's own decoder
//   (mail/reader_decodings.h), scanned as the part is ("[part 2 as munpack decodes it]"), at
//   most kMaxReaderDecodingReadings of them a message, past which one more is not scanned fully;
// - each message carried with an encoding, read every way above as a message of its own, at
//   any depth, its readings named after it ("the encoded message of part 2: [...]").
//
// Every reading a message calls for is made: a reading not listed for a message would read it
// as GMime does, which is already scanned. Each reading that is made and finds something, and
// the engine's reading whenever it is made, becomes one more part whose file name says which
// reading it is, so that a detection only that reading makes reaches the plug-in with its
// status, and the report shows where it was found.
// The engine is handed a message that does not start with a field its type detection knows
// behind a Received field of ours, so that it reads it as mail. An unstructured message (its one
// part already the whole raw message) is read as the engine
// reads mail instead of getting a part (one of blanks alone holds nothing). Where the engine
// does not take a message that is not plain for mail, no full reading was made: a clean result
// is then status 8 (not fully scanned).
#pragma once

#include <string_view>
#include <vector>

#include "mail/mail_message.h"
#include "mail/pipeline.h"
#include "mail/scan_engine.h"

namespace qvmail {

// The file names of the parts the readings add.
inline constexpr const char* kWholeMessageReading = "[whole message, as the scan engine reads it]";
inline constexpr const char* kFirstFieldsReading =
    "[message read by the first of its duplicate fields]";
inline constexpr const char* kBoundaryReading =
    "[message read with each boundary parameter making a multipart]";
inline constexpr const char* kLoneCrReading = "[message read with each lone CR as a line break]";
inline constexpr const char* kOddLineReading =
    "[message read with each header block ending at its first line that is no field]";
inline constexpr const char* kHeaderBlocksReading = "[header blocks, as they are]";
// The most readers' decodings of parts' bodies scanned for one message, and why an object is not
// fully scanned past them. A part gives at most kMaxReaderDecodings.
inline constexpr std::size_t kMaxReaderDecodingReadings = 64;
inline constexpr const char* kReaderDecodingsLimit = "more than 64 decodings of outside readers";
// Why an object is not fully scanned when the engine did not read a message in doubt as mail.
inline constexpr const char* kNotReadAsMail = "not read as mail by the scan engine";

// Makes the readings `parsed` (the analysis of `raw`, the message as it is delivered: after
// stripping, the stripped message) calls for and records them in `parts` (the records of the
// message's parts as scanned, in order): parts appended for a structured message, the one
// part's objects replaced for an unstructured one whose part is still clean. Throws what
// ScanEngine::Scan throws (ScanResourceError: a failure of ours).
void ReadOtherwise(std::string_view raw, const ParsedMessage& parsed, const ScanEngine& engine,
                   std::vector<PartOutcome>& parts);

}  // namespace qvmail
