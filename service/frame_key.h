// The shared key of the scan protocol: a file that the daemon and its clients both read. With
// it, every frame carries an HMAC-SHA-256 (libsodium's) after its body, over its header, meta
// and body, preceded by the request's nonce (the client's random "nonce" member of the request
// meta), so that an answer is good for the one request it answers and for no other. A request
// that passes a file is authenticated without the file's bytes: the descriptor itself comes
// over a unix socket, from a process on this host.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qvservice {

// Thrown when a key file cannot be used; what() is one line naming it and why.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FrameKey final {
 public:
  // No key: frames are not authenticated.
  FrameKey() = default;

  // Reads the key file at `path`: at least 16 bytes, none of them read by anyone other than
  // its owner and group. Throws KeyError.
  static FrameKey Load(const std::string& path);

  bool empty() const { return key_.empty(); }

  // The MAC of a frame answering (or being) the request with `nonce`.
  std::string Mac(std::string_view nonce, std::string_view header, std::string_view meta,
                  std::string_view body) const;

  // Whether `mac` is the frame's MAC (compared in constant time).
  bool Verify(std::string_view mac, std::string_view nonce, std::string_view header,
              std::string_view meta, std::string_view body) const;

  // A new random nonce, 32 hexadecimal digits.
  static std::string NewNonce();

 private:
  std::string key_;
};

}  // namespace qvservice
