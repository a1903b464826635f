/*
 * Writes frame headers and takes a received frame apart piece by piece. Feed cuts its input to the
 * size Wanted gives and appends each piece to header, meta, body or MAC, in that order; which one
 * is being filled follows from how long each string already is. Once the header's last byte is in,
 * ReadHeader checks it and sets the sizes that the later steps rely on. Nothing sets the state
 * back to kReading, so a reader serves one frame.
 */
#include "service/daemon_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qvservice {
namespace {

// Writes the highest byte first: 258 in 4 bytes uses the shifts 24, 16, 8 and 0 and gives 0, 0, 1,
// 2.
void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

uint64_t GetBigEndian(std::string_view bytes) {
  uint64_t value = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
  // would set all the higher bits.
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// Bytes of a streamed body reserved at once; the rest grows as it arrives, so a header that
// declares a large body costs nothing until the bytes come.
constexpr uint64_t kBodyReserve = 1u << 20;

}  // namespace

std::string EncodeFrameHeader(FrameKind kind, uint32_t meta_size, uint64_t body_size,
                              bool with_mac) {
  // The length is given because kFrameMagic has no terminator.
  std::string header(kFrameMagic, sizeof kFrameMagic);
  header.push_back(static_cast<char>(kProtocolVersion));
  header.push_back(static_cast<char>(kind));
  header.push_back(static_cast<char>(with_mac ? kFrameFlagMac : 0));
  header.push_back('\0');
  PutBigEndian(header, meta_size, 4);
  PutBigEndian(header, body_size, 8);
  return header;
}

FrameReader::FrameReader(FrameLimits limits) : limits_(std::move(limits)) {}

size_t FrameReader::Wanted() const {
  if (state_ != State::kReading) return 0;
  if (!HasHeader()) return kFrameHeaderSize - header_.size();
  if (meta_.size() < meta_size_) return meta_size_ - meta_.size();
  const uint64_t left = body_size_ - body_.size();
  if (left == 0) return has_mac_ ? kFrameMacSize - mac_.size() : 0;
  // Clamped because a 64-bit body size may not fit a 32-bit size_t.
  return static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX));
}

size_t FrameReader::Feed(std::string_view bytes) {
  size_t taken = 0;
  while (state_ == State::kReading && taken < bytes.size()) {
    const size_t step = std::min(Wanted(), bytes.size() - taken);
    const std::string_view piece = bytes.substr(taken, step);
    taken += step;
    if (!HasHeader()) {
      header_.append(piece);
      if (HasHeader()) ReadHeader();
    } else if (meta_.size() < meta_size_) {
      meta_.append(piece);
    } else if (body_.size() < body_size_) {
      body_.append(piece);
    } else {
      mac_.append(piece);
    }
    // Checked in the same pass that took the last piece, so a frame with no meta, body or MAC
    // completes with its header. A body over the limit is reported as soon as the meta is whole,
    // before any of its bytes are taken.
    if (state_ == State::kReading && HasHeader() && meta_.size() == meta_size_) {
      if (body_size_ > limits_.max_body) {
        state_ = State::kTooLong;
      } else if (body_.size() == body_size_ && mac_.size() == (has_mac_ ? kFrameMacSize : 0)) {
        state_ = State::kComplete;
      }
    }
  }
  return taken;
}

// Runs once, from Feed, when the header is complete. Each failed check returns through Refuse, and
// the size limits are tested before any storage is reserved.
void FrameReader::ReadHeader() {
  const std::string_view header(header_);
  if (header.substr(0, 4) != std::string_view(kFrameMagic, sizeof kFrameMagic)) {
    return Refuse("not a frame of the scan protocol (bad magic)");
  }
  if (static_cast<uint8_t>(header[4]) != kProtocolVersion) {
    return Refuse("protocol version " + std::to_string(static_cast<uint8_t>(header[4])) +
                  " is not supported (this side speaks version " +
                  std::to_string(kProtocolVersion) + ")");
  }
  const auto kind = static_cast<FrameKind>(header[5]);
  if (std::find(limits_.kinds.begin(), limits_.kinds.end(), kind) == limits_.kinds.end()) {
    return Refuse("a frame of kind " + std::to_string(static_cast<uint8_t>(header[5])) +
                  " is not expected here");
  }
  if ((header[6] != '\0' && header[6] != static_cast<char>(kFrameFlagMac)) || header[7] != '\0') {
    return Refuse("the flags or the reserved byte are not known");
  }
  has_mac_ = header[6] != '\0';
  kind_ = kind;
  meta_size_ = static_cast<uint32_t>(GetBigEndian(header.substr(8, 4)));
  body_size_ = GetBigEndian(header.substr(12, 8));
  if (meta_size_ > limits_.max_meta) {
    return Refuse("the frame's meta has " + std::to_string(meta_size_) +
                  " bytes, more than the limit of " + std::to_string(limits_.max_meta));
  }
  // CarriesBody would refuse this kind too; testing it first gives it its own message.
  if (kind_ == FrameKind::kScanFile && body_size_ != 0) {
    return Refuse("a request with a passed file carries no body");
  }
  if (!CarriesBody(kind_) && body_size_ != 0) {
    return Refuse("a request without a message (a status) carries no body");
  }
  meta_.reserve(meta_size_);
  // A body over the limit reserves nothing, since Feed will stop at kTooLong; one of 50 MiB
  // reserves 1 MiB at first.
  if (body_size_ <= limits_.max_body) body_.reserve(std::min(body_size_, kBodyReserve));
}

// Leaving kReading ends Feed's loop and makes Wanted return 0.
void FrameReader::Refuse(std::string why) {
  state_ = State::kRefused;
  error_ = std::move(why);
}

}  // namespace qvservice
