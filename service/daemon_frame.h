// The framing of the scan daemon's protocol, and the reader that takes a frame off a connection
// a few bytes at a time. Pure: no sockets, no clock; the server and the client feed it what they
// received.
//
// A frame is a 20-byte header (its fields are kFrameHeaderFields below: the magic "QVSD", the
// version, the kind, the flags, a reserved byte, the meta's and the body's sizes, big-endian),
// then `meta` (a JSON object, UTF-8), then `body` (raw bytes), then, with the MAC flag, a
// 32-byte HMAC-SHA-256 by the shared key (service/frame_key.h).
//
// A connection carries one request and one answer. The reader refuses a frame whose magic,
// version, kind, flags or reserved byte are wrong, whose meta is larger than its limit, and a body
// on a kind that has none; a body larger than its limit is reported as too long, the meta read
// and the body not (the daemon answers that, as the pipeline does, with a failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvservice {

inline constexpr char kFrameMagic[4] = {'Q', 'V', 'S', 'D'};
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kFrameHeaderSize = 20;
inline constexpr size_t kFrameMacSize = 32;
inline constexpr uint8_t kFrameFlagMac = 1;

enum class FrameKind : uint8_t {
  kScan = 'S',      // the message is the body
  kScanFile = 'F',  // the message is the file passed with the header; no body
  kStatus = 'Q',    // the service's status is asked; no body
  kAnswer = 'A',    // the daemon's answer: meta the outcome, body the message to write
};

// The protocol's description, from which docs/protocol.md's tables are written
// (tests/daemon/protocol_tables.cpp; daemon.ProtocolDocument fails when they differ).

// One field of the 20-byte header, in order.
struct FrameHeaderField {
  int offset;
  int size;
  const char* value;    // what it holds, as the document shows it
  const char* meaning;
};
inline constexpr FrameHeaderField kFrameHeaderFields[] = {
    {0, 4, "`QVSD`", "the magic"},
    {4, 1, "1", "the protocol's version; another is refused"},
    {5, 1, "a kind (below)", "what the frame is; a kind the receiver does not take is refused"},
    {6, 1, "0 or 1", "flags: 1 when a 32-byte HMAC-SHA-256 by the shared key follows the body, "
                     "else 0"},
    {7, 1, "0", "reserved"},
    {8, 4, "big-endian", "the meta's size in bytes; at most 65536 in a request"},
    {12, 8, "big-endian", "the body's size in bytes; above the message size limit the body is "
                          "not read"},
};

// One kind of frame: who sends it and what its body holds.
struct FrameKindDescription {
  FrameKind kind;
  const char* sender;  // "client" or "daemon"
  const char* body;
  const char* meaning;
};
inline constexpr FrameKindDescription kFrameKinds[] = {
    {FrameKind::kScan, "client", "the message", "scan the message in the body"},
    {FrameKind::kScanFile, "client", "none",
     "scan the file whose descriptor comes with the header (`SCM_RIGHTS`, unix sockets only)"},
    {FrameKind::kStatus, "client", "none",
     "the service's status; answered `done` with the status's JSON as the body, as "
     "`qvmail status --json` prints it"},
    {FrameKind::kAnswer, "daemon", "the message to write (status `done`), the status's JSON, "
     "or none", "the answer to the connection's one request"},
};

// Whether a frame of `kind` may carry a body: a scan's message, an answer's output. Every other
// request kind (kScanFile passes its message as a file; kStatus asks for something) carries none.
inline bool CarriesBody(FrameKind kind) {
  return kind == FrameKind::kScan || kind == FrameKind::kAnswer;
}

// What one reader accepts.
struct FrameLimits {
  std::vector<FrameKind> kinds;   // the kinds this side may receive
  uint32_t max_meta = 64u << 10;  // bytes of meta
  uint64_t max_body = 100u << 20; // bytes of body; more: kTooLong
};

// The 20 header bytes of a frame; `with_mac`: its MAC follows the body.
std::string EncodeFrameHeader(FrameKind kind, uint32_t meta_size, uint64_t body_size,
                              bool with_mac = false);

class FrameReader final {
 public:
  enum class State {
    kReading,   // more bytes wanted
    kComplete,  // kind(), meta(), body() and mac() hold the frame
    kTooLong,   // kind(), meta() and body_size() hold what was declared; the body is not read
    kRefused,   // not a frame this side accepts; error() says why, in one line
  };

  explicit FrameReader(FrameLimits limits);

  // How many bytes the reader takes at most now: never more than the rest of this frame, so a
  // caller that reads no more than this off a connection consumes nothing after the frame.
  // 0 once the state is not kReading.
  size_t Wanted() const;

  // Takes bytes from the front of `bytes`, up to the end of the frame and never past it;
  // returns how many it took (all of them unless the frame ended or was refused).
  size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  FrameKind kind() const { return kind_; }
  uint64_t body_size() const { return body_size_; }
  const std::string& meta() const { return meta_; }
  std::string& body() { return body_; }
  // The 20 header bytes as received, once HasHeader().
  const std::string& header() const { return header_; }
  // Whether the frame carries a MAC, and the MAC (kComplete).
  bool has_mac() const { return has_mac_; }
  const std::string& mac() const { return mac_; }
  // True once the whole header has been read.
  bool HasHeader() const { return header_.size() == kFrameHeaderSize; }

 private:
  void ReadHeader();
  void Refuse(std::string why);

  FrameLimits limits_;
  State state_ = State::kReading;
  std::string error_;
  std::string header_;
  FrameKind kind_ = FrameKind::kScan;
  uint32_t meta_size_ = 0;
  uint64_t body_size_ = 0;
  std::string meta_;
  std::string body_;
  bool has_mac_ = false;
  std::string mac_;
};

}  // namespace qvservice
