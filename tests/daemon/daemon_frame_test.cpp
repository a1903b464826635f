// The scan daemon's frame reader and meta: refusals, partial frames, frames that end where they
// say, and the per-request settings and answers read back.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "service/daemon_frame.h"
#include "service/daemon_messages.h"

namespace qvservice {
namespace {

using State = FrameReader::State;

// Leaves kAnswer out of the accepted kinds, which is what lets a well-formed answer frame be
// refused as "not expected here". The second value caps the meta at 64 bytes and the third caps
// the body, 1000 unless a test asks for another limit.
FrameLimits RequestLimits(uint64_t max_body = 1000) {
  return {{FrameKind::kScan, FrameKind::kScanFile, FrameKind::kStatus}, 64, max_body};
}

// The header's sizes are taken from the strings themselves, so they agree with what follows. Tests
// that need a header declaring something else than what follows it call EncodeFrameHeader
// directly.
std::string Frame(FrameKind kind, const std::string& meta, const std::string& body) {
  return EncodeFrameHeader(kind, static_cast<uint32_t>(meta.size()), body.size()) + meta + body;
}

// Feeds `bytes` in pieces of `piece` bytes, offering each piece whole as a socket would.
// Returns how many bytes the reader took in all.
size_t FeedInPieces(FrameReader& reader, const std::string& bytes, size_t piece) {
  size_t taken = 0;
  for (size_t at = 0; at < bytes.size() && reader.state() == State::kReading; at += piece) {
    // substr stops at the end of the bytes, so the last piece may be shorter. With 10 bytes in
    // pieces of 7 the reader is offered 7 and then 3.
    const std::string_view offered = std::string_view(bytes).substr(at, piece);
    const size_t took = reader.Feed(offered);
    taken += took;
    // `at` moves on by a whole piece whatever was taken. Going on after a short take would skip
    // the bytes the reader left and feed it a stream with a hole.
    if (took < offered.size()) break;
  }
  return taken;
}

TEST(DaemonFrame, WholeInOnePieceOrByteByByte) {
  const std::string frame = Frame(FrameKind::kScan, R"({"report":true})", "Subject: x\n\nbody\n");
  // Given whole, the frame puts the borders between header, meta and body inside one Feed call;
  // byte by byte, each border falls between two calls. The braces make the constants size_t, since
  // the list's type can only be deduced when all its elements have one type.
  for (const size_t piece : {frame.size(), size_t{1}, size_t{7}}) {
    FrameReader reader(RequestLimits());
    EXPECT_EQ(FeedInPieces(reader, frame, piece), frame.size());
    ASSERT_EQ(reader.state(), State::kComplete) << piece;
    EXPECT_EQ(reader.kind(), FrameKind::kScan);
    EXPECT_EQ(reader.meta(), R"({"report":true})");
    EXPECT_EQ(reader.body(), "Subject: x\n\nbody\n");
    EXPECT_EQ(reader.Wanted(), 0u);
  }
}

TEST(DaemonFrame, TakesNothingPastItsEnd) {
  const std::string frame = Frame(FrameKind::kScan, "{}", "abc");
  FrameReader reader(RequestLimits());
  // Feed's return value is the caller's only sign of where the frame stopped: the 14 bytes after
  // it are not counted and stay with the caller.
  EXPECT_EQ(reader.Feed(frame + "trailing bytes"), frame.size());
  EXPECT_EQ(reader.state(), State::kComplete);
}

TEST(DaemonFrame, PartialFrameWaitsForTheRest) {
  const std::string frame = Frame(FrameKind::kScan, "{}", "abcdef");
  // The cuts stop the frame before its first byte, inside the header, right after the header,
  // after one of the two meta bytes, and one byte short of the full body.
  for (const size_t cut : {size_t{0}, size_t{5}, kFrameHeaderSize, kFrameHeaderSize + 1,
                           frame.size() - 1}) {
    FrameReader reader(RequestLimits());
    reader.Feed(frame.substr(0, cut));
    EXPECT_EQ(reader.state(), State::kReading) << cut;
    // A reader that is still reading must ask for at least one byte; zero is what it gives once
    // the frame is complete or refused.
    EXPECT_EQ(reader.Wanted() > 0, true);
  }
}

// With a declared body of zero bytes the last meta byte must finish the frame. A reader that
// waited for one more Feed would hang on a peer that has nothing left to send.
TEST(DaemonFrame, EmptyBodyAndPassedFileCompleteAfterTheMeta) {
  {
    FrameReader reader(RequestLimits());
    reader.Feed(Frame(FrameKind::kStatus, "{}", ""));
    EXPECT_EQ(reader.state(), State::kComplete);
    EXPECT_EQ(reader.kind(), FrameKind::kStatus);
  }
  FrameReader reader(RequestLimits());
  reader.Feed(Frame(FrameKind::kScanFile, "{}", ""));
  EXPECT_EQ(reader.state(), State::kComplete);
  EXPECT_EQ(reader.kind(), FrameKind::kScanFile);
}

TEST(DaemonFrame, RefusesWhatIsNoFrameOfThisSide) {
  // The damaged frames start out valid and have one header byte overwritten, so nothing else can
  // cause the refusal. The indexes tie the test to the layout: magic from 0, version at 4, flags
  // at 6, the reserved byte at 7.
  std::string bad_magic = Frame(FrameKind::kScan, "{}", "");
  bad_magic[0] = 'X';
  std::string bad_version = Frame(FrameKind::kScan, "{}", "");
  bad_version[4] = 2;
  std::string reserved = Frame(FrameKind::kScan, "{}", "");
  reserved[7] = 1;
  std::string flags = Frame(FrameKind::kScan, "{}", "");
  flags[6] = 2;
  // Each input is paired with a part of the error it must give, so a frame refused for some other
  // reason still fails. The 65 spaces are one byte over the meta limit; the two headers that
  // declare 5 body bytes use kinds that may not have a body.
  const struct {
    std::string bytes;
    const char* says;
  } cases[] = {
      {bad_magic, "bad magic"},
      {bad_version, "version 2 is not supported"},
      {Frame(FrameKind::kAnswer, "{}", ""), "not expected here"},
      {reserved, "reserved byte"},
      {flags, "flags"},
      {Frame(FrameKind::kScan, std::string(65, ' '), ""), "more than the limit of 64"},
      {EncodeFrameHeader(FrameKind::kScanFile, 2, 5) + "{}abcde", "carries no body"},
      {EncodeFrameHeader(FrameKind::kStatus, 2, 5) + "{}abcde", "(a status) carries no body"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "bad magic"},
  };
  for (const auto& c : cases) {
    FrameReader reader(RequestLimits());
    reader.Feed(c.bytes);
    ASSERT_EQ(reader.state(), State::kRefused) << c.says;
    EXPECT_NE(reader.error().find(c.says), std::string::npos) << reader.error();
    // A refused reader wants nothing more, so a loop that reads as long as bytes are wanted ends
    // here too.
    EXPECT_EQ(reader.Wanted(), 0u);
  }
}

TEST(DaemonFrame, BodyOverTheLimitIsTooLongWithItsMetaAndUnread) {
  // Declares 1001 bytes against a limit of 1000, the smallest body that is too long.
  const std::string header = EncodeFrameHeader(FrameKind::kScan, 2, 1001);
  FrameReader reader(RequestLimits(1000));
  // The two meta bytes are still taken although the header alone shows the body is too long, so
  // the request's settings can be read. The 23 body bytes offered with them are left untouched.
  EXPECT_EQ(reader.Feed(header + "{}" + "first bytes of the body"), header.size() + 2);
  EXPECT_EQ(reader.state(), State::kTooLong);
  EXPECT_EQ(reader.body_size(), 1001u);
  EXPECT_EQ(reader.meta(), "{}");
  EXPECT_TRUE(reader.body().empty());

  // A declared size of 2^64 - 1 costs nothing: the body is never reserved.
  FrameReader huge(RequestLimits(1000));
  // With no meta to wait for, the header alone decides the state. Adding any other size to this
  // one would wrap round to a small number, so it also catches a limit check made on such a sum.
  huge.Feed(EncodeFrameHeader(FrameKind::kScan, 0, UINT64_MAX));
  EXPECT_EQ(huge.state(), State::kTooLong);
}

TEST(DaemonMessages, SettingsReadBack) {
  ScanSettings sent;
  sent.add_header = "X-Qvmail-Verdict";
  sent.strip_infected = true;
  sent.max_message_size = 12345;
  sent.report = true;
  ScanSettings read;
  // Both parsers return the problem as text, and an empty string means success; the settings come
  // back through the second argument.
  EXPECT_EQ(ParseScanSettings(EncodeScanSettings(sent), read), "");
  EXPECT_EQ(read.add_header, sent.add_header);
  EXPECT_TRUE(read.strip_infected);
  EXPECT_EQ(read.max_message_size, 12345u);
  EXPECT_TRUE(read.report);
  ScanSettings defaults;
  // An empty object is a valid request: a member that is absent leaves its setting at the default.
  EXPECT_EQ(ParseScanSettings("{}", defaults), "");
  EXPECT_TRUE(defaults.add_header.empty());
}

TEST(DaemonMessages, BadSettingsAreRefusedInOneLine) {
  // The \r\n in the add_header case are JSON escapes inside a raw string, so the parser sees a
  // real line break, which would start a second header line in the message. A member the parser
  // does not know is refused, not ignored.
  const struct {
    const char* meta;
    const char* says;
  } cases[] = {
      {"", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"add_header": 5})", "add_header is not a string"},
      {R"({"add_header": "X-A: b\r\nBcc: victim@example.com"})", "printable ASCII"},
      {R"({"add_header": ""})", "empty"},
      {R"({"strip_infected": "yes"})", "not true or false"},
      {R"({"max_message_size": -1})", "positive integer"},
      {R"({"max_message_size": 0})", "positive integer"},
      {R"({"database": "/tmp/mine"})", "does not know: \"database\""},
  };
  for (const auto& c : cases) {
    ScanSettings settings;
    const std::string problem = ParseScanSettings(c.meta, settings);
    EXPECT_NE(problem.find(c.says), std::string::npos) << c.meta << ": " << problem;
    // Holds for the value with the line break as well: the problem text must not repeat it raw.
    EXPECT_EQ(problem.find('\n'), std::string::npos);
  }
}

TEST(DaemonMessages, AnswersReadBack) {
  for (const AnswerStatus status :
       {AnswerStatus::kDone, AnswerStatus::kFailed, AnswerStatus::kError, AnswerStatus::kBusy}) {
    Answer sent;
    sent.status = status;
    // Only kDone goes without a reason; an answer with status "failed" and no reason is refused
    // below.
    sent.reason = status == AnswerStatus::kDone ? "" : "why";
    // The quotes and the final newline have to survive being escaped into the answer's JSON and
    // read back.
    sent.report = "{\"file\":\"<stdin>\"}\n";
    Answer read;
    EXPECT_EQ(ParseAnswer(EncodeAnswer(sent), read), "");
    EXPECT_EQ(read.status, status);
    EXPECT_EQ(read.reason, sent.reason);
    EXPECT_EQ(read.report, sent.report);
  }
  Answer read;
  // Three ways to be refused: a status that is not known, a failure that gives no reason, and no
  // status at all.
  EXPECT_NE(ParseAnswer(R"({"status":"maybe"})", read), "");
  EXPECT_NE(ParseAnswer(R"({"status":"failed"})", read), "");  // no reason
  EXPECT_NE(ParseAnswer(R"({"reason":"x"})", read), "");
}

// The description the protocol's document is written from is the code's own: the encoder
// writes exactly the described request members, the parser reads back every one of them, and a
// kind is refused for a body exactly when the description says it has none.
TEST(ProtocolDescription, RequestMembersAreTheOnesReadAndWritten) {
  // Every setting is filled in, so a member that the encoder writes only when it is set shows up
  // as well.
  ScanSettings sent;
  sent.add_header = "X-A";
  sent.strip_infected = true;
  sent.max_message_size = 7;
  sent.on_infected = "reject";
  sent.on_suspicious = "reject";
  sent.report = true;
  sent.nonce = "00ff";
  const std::string meta = EncodeScanSettings(sent);
  std::set<std::string> written;
  const auto object = nlohmann::json::parse(meta);
  for (const auto& item : object.items()) written.insert(item.key());
  std::set<std::string> described;
  for (const auto& member : kRequestMembers) described.insert(member.name);
  // Comparing the sets catches both directions, a member written but not described and one
  // described but never written. The order of the members plays no part.
  EXPECT_EQ(written, described);

  ScanSettings read;
  ASSERT_EQ(ParseScanSettings(meta, read), "");
  EXPECT_EQ(EncodeScanSettings(read), meta);  // every described member was read, none lost
}

TEST(ProtocolDescription, AnswerMembersAreTheOnesWritten) {
  Answer full;
  // A failed answer can carry status, reason and report at once, so one encoding shows all the
  // members.
  full.status = AnswerStatus::kFailed;
  full.reason = "why";
  full.report = "{}\n";
  std::set<std::string> written;
  const auto object = nlohmann::json::parse(EncodeAnswer(full));
  for (const auto& item : object.items()) written.insert(item.key());
  std::set<std::string> described;
  for (const auto& member : kAnswerMembers) described.insert(member.name);
  EXPECT_EQ(written, described);
}

TEST(ProtocolDescription, KindsAndTheirBodies) {
  // Accepts every described kind, so a described kind cannot be refused merely for not being
  // expected on this side.
  FrameLimits every{{}, 64, 1000};
  for (const auto& kind : kFrameKinds) every.kinds.push_back(kind.kind);
  for (int byte = 0; byte < 256; ++byte) {
    const auto kind = static_cast<FrameKind>(byte);
    const FrameKindDescription* described = nullptr;
    for (const auto& entry : kFrameKinds) {
      if (entry.kind == kind) described = &entry;
    }
    FrameReader reader(every);
    // Only a header is fed, with no meta and a declared body of one byte. A kind that may have a
    // body goes on waiting for that byte, while a kind without one must be refused at once.
    reader.Feed(EncodeFrameHeader(kind, 0, 1));
    if (described == nullptr) {
      EXPECT_EQ(reader.state(), State::kRefused) << byte;
    } else {
      // Compares two truth values, so it fails both when a kind described with "none" accepts the
      // body and when a kind described with a body refuses it.
      EXPECT_EQ(reader.state() == State::kRefused, std::string(described->body) == "none")
          << byte << ": " << reader.error();
    }
  }
  // The running sum shows that the described fields leave no gap and do not overlap: after a field
  // of 4 bytes at offset 0 the next must start at 4. The final sum must be the whole header.
  int offset = 0;
  for (const auto& field : kFrameHeaderFields) {
    EXPECT_EQ(field.offset, offset);
    offset += field.size;
  }
  EXPECT_EQ(static_cast<size_t>(offset), kFrameHeaderSize);
}

}  // namespace
}  // namespace qvservice
