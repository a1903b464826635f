// The scan daemon's request reader (service/daemon_frame.h) and request meta
// (service/daemon_messages.h) on arbitrary bytes from a client, offered in pieces.
//
// Input: the first byte is the size of the pieces the bytes arrive in (1 to 256); the rest is
// what the client sent. Checks, beyond sanitizers: the reader takes all it is offered while it
// reads, and nothing past the frame it declares; it ends in the same state with the same frame
// whatever the pieces; a complete frame's body has the declared size and its MAC, when it has
// one, 32 bytes; a refusal is one line;
// reading the meta never throws, and settings it accepts encode and read back to themselves.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "service/daemon_frame.h"
#include "service/daemon_messages.h"

namespace {

using qvservice::FrameReader;

qvservice::FrameLimits Limits() {
  return {{qvservice::FrameKind::kScan, qvservice::FrameKind::kScanFile}, 4096, 65536};
}

// Offers `bytes` in pieces of `piece`; returns the bytes taken.
size_t Offer(FrameReader& reader, std::string_view bytes, size_t piece) {
  size_t taken = 0;
  while (taken < bytes.size() && reader.state() == FrameReader::State::kReading) {
    const std::string_view offered = bytes.substr(taken, piece);
    const size_t took = reader.Feed(offered);
    if (took > offered.size()) qvfuzz::Fail("the reader took more than offered");
    if (took < offered.size() && reader.state() == FrameReader::State::kReading) {
      qvfuzz::Fail("a reader still reading left bytes it was offered");
    }
    taken += took;
  }
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  FrameReader whole(Limits());
  const size_t whole_taken = Offer(whole, bytes, bytes.size() + 1);
  FrameReader pieces(Limits());
  const size_t pieces_taken = Offer(pieces, bytes, piece);
  if (whole.state() != pieces.state() || whole_taken != pieces_taken ||
      whole.error() != pieces.error() || whole.meta() != pieces.meta() ||
      whole.body() != pieces.body() || whole.mac() != pieces.mac()) {
    qvfuzz::Fail("the reader ends otherwise when the bytes come in pieces of " +
                 std::to_string(piece));
  }
  switch (whole.state()) {
    case FrameReader::State::kReading:
      if (whole_taken != bytes.size()) qvfuzz::Fail("a reader still reading left bytes");
      return 0;
    case FrameReader::State::kRefused:
      if (whole.error().empty() || whole.error().find('\n') != std::string::npos) {
        qvfuzz::Fail("a refusal that is not one line: " + qvfuzz::Printable(whole.error()));
      }
      return 0;
    case FrameReader::State::kComplete:
      if (whole.body().size() != whole.body_size()) qvfuzz::Fail("the body is not its size");
      if (whole.mac().size() != (whole.has_mac() ? qvservice::kFrameMacSize : 0)) {
        qvfuzz::Fail("the MAC is not its size");
      }
      if (whole_taken != qvservice::kFrameHeaderSize + whole.meta().size() + whole.body().size() +
                             whole.mac().size()) {
        qvfuzz::Fail("the reader took bytes past its frame");
      }
      break;
    case FrameReader::State::kTooLong:
      if (whole.body_size() <= Limits().max_body || !whole.body().empty()) {
        qvfuzz::Fail("too long, but not over the limit or with a body read");
      }
      break;
  }
  qvservice::ScanSettings settings;
  if (qvservice::ParseScanSettings(whole.meta(), settings).empty()) {
    qvservice::ScanSettings again;
    if (!qvservice::ParseScanSettings(qvservice::EncodeScanSettings(settings), again).empty() ||
        again.add_header != settings.add_header ||
        again.strip_infected != settings.strip_infected ||
        again.max_message_size != settings.max_message_size || again.report != settings.report) {
      qvfuzz::Fail("accepted settings do not read back: " + qvfuzz::Printable(whole.meta()));
    }
  }
  return 0;
}
