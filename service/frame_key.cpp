/*
 * Loads the shared key from a file and uses it to authenticate frames with HMAC-SHA-256. Load
 * starts libsodium and takes the key; Mac then hashes nonce, header, meta and body in that fixed
 * order, and Verify recomputes the same value and compares. Both ends must feed identical pieces,
 * so changing the order breaks every peer.
 */
#include "service/frame_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/daemon_frame.h"

namespace qvservice {
namespace {

void Initialise() {
  // sodium_init returns 1 when it already ran, so repeated calls pass and only a negative result
  // is a failure.
  if (sodium_init() < 0) throw KeyError("the crypto library cannot start");
}

void Add(crypto_auth_hmacsha256_state& state, std::string_view piece) {
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                                piece.size());
}

}  // namespace

FrameKey FrameKey::Load(const std::string& path) {
  Initialise();
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
  // refuses. The checks use the descriptor, so they judge the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw KeyError("key file " + path + ": " + std::strerror(errno));
  struct stat info {};
  std::string bytes;
  std::string problem;
  if (fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if ((info.st_mode & S_IROTH) != 0) {
    problem = "anyone may read it (chmod o-r " + path + ")";
  } else if (info.st_size > (1 << 16)) {
    problem = "longer than 65536 bytes";
  } else {
    bytes.resize(static_cast<size_t>(info.st_size));
    const ssize_t got = read(fd, bytes.data(), bytes.size());
    if (got < 0) problem = std::strerror(errno);
    // The key is the raw bytes read, a final newline included.
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    if (problem.empty() && bytes.size() < 16) problem = "fewer than 16 bytes";
  }
  close(fd);
  if (!problem.empty()) throw KeyError("key file " + path + ": " + problem);
  FrameKey key;
  key.key_ = std::move(bytes);
  return key;
}

std::string FrameKey::Mac(std::string_view nonce, std::string_view header, std::string_view meta,
                          std::string_view body) const {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key_.data()),
                              key_.size());
  // The nonce's length first, so that no nonce and header run into each other.
  const char length = static_cast<char>(std::min<size_t>(nonce.size(), 255));
  // Nonce "ab" with header "c" hashes 2,a,b,c, while "a" with "bc" hashes 1,a,b,c.
  Add(state, std::string_view(&length, 1));
  Add(state, nonce.substr(0, 255));
  Add(state, header);
  Add(state, meta);
  Add(state, body);
  std::string mac(kFrameMacSize, '\0');
  crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
  return mac;
}

bool FrameKey::Verify(std::string_view mac, std::string_view nonce, std::string_view header,
                      std::string_view meta, std::string_view body) const {
  // crypto_verify_32 reads exactly 32 bytes from each side, so the length must be settled first.
  if (mac.size() != kFrameMacSize) return false;
  const std::string expected = Mac(nonce, header, meta, body);
  return crypto_verify_32(reinterpret_cast<const unsigned char*>(mac.data()),
                          reinterpret_cast<const unsigned char*>(expected.data())) == 0;
}

std::string FrameKey::NewNonce() {
  Initialise();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits for each of 16 bytes and the terminating zero: 33 characters.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

}  // namespace qvservice
