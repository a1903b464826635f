// qvmail_frame_mac: what the scan daemon's shared key costs a message. A keyed exchange hashes
// the message four times: the client's MAC on its request, the daemon's check of it, the
// daemon's MAC on its answer (the message written back) and the client's check of that; this
// times the four with service/frame_key.h, as the daemon and its client call them.
//
//   qvmail_frame_mac [FILE...]   # each file a message; without any, messages of fixed sizes
//
// Prints one line a size (or for all the files at once): bytes, microseconds per message for
// the four, and the hashing's rate. Exit 0, or 2 with one line on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/daemon_frame.h"
#include "service/daemon_messages.h"
#include "service/frame_key.h"

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds for one keyed exchange of `message`, the median of `rounds`.
double ExchangeMicroseconds(const qvservice::FrameKey& key, const std::string& message, int rounds) {
  qvservice::ScanSettings settings;
  std::vector<double> times;
  volatile bool all_good = true;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    settings.nonce = qvservice::FrameKey::NewNonce();
    const std::string meta = qvservice::EncodeScanSettings(settings);
    const std::string header = qvservice::EncodeFrameHeader(
        qvservice::FrameKind::kScan, static_cast<uint32_t>(meta.size()), message.size(), true);
    const std::string request_mac = key.Mac(settings.nonce, header, meta, message);
    all_good = all_good && key.Verify(request_mac, settings.nonce, header, meta, message);
    const std::string answer_meta = R"({"status":"done"})";
    const std::string answer_header = qvservice::EncodeFrameHeader(
        qvservice::FrameKind::kAnswer, static_cast<uint32_t>(answer_meta.size()), message.size(), true);
    const std::string answer_mac = key.Mac(settings.nonce, answer_header, answer_meta, message);
    all_good = all_good && key.Verify(answer_mac, settings.nonce, answer_header, answer_meta, message);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (!all_good) std::fprintf(stderr, "qvmail_frame_mac: a MAC did not verify\n");
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  char key_path[] = "/tmp/qvmail-frame-mac-XXXXXX";
  const int fd = mkstemp(key_path);
  if (fd < 0 || write(fd, "a key of the benchmark, 32 bytes", 32) != 32) {
    std::fprintf(stderr, "qvmail_frame_mac: cannot write a key file in /tmp\n");
    return 2;
  }
  close(fd);
  const qvservice::FrameKey key = qvservice::FrameKey::Load(key_path);
  unlink(key_path);

  if (argc > 1) {
    std::vector<std::string> messages;
    size_t bytes = 0;
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "qvmail_frame_mac: %s: cannot read\n", argv[i]);
        return 2;
      }
      messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      bytes += messages.back().size();
    }
    double total = 0;
    for (const std::string& message : messages) total += ExchangeMicroseconds(key, message, 21);
    std::printf("%zu messages, %.0f bytes on average: %.1f us per message (4 HMAC passes), %.0f MB/s\n",
                messages.size(), static_cast<double>(bytes) / static_cast<double>(messages.size()),
                total / static_cast<double>(messages.size()),
                4.0 * static_cast<double>(bytes) / total);
    return 0;
  }
  for (const size_t size : {size_t{1} << 10, size_t{8} << 10, size_t{64} << 10, size_t{1} << 20,
                            size_t{10} << 20}) {
    const std::string message(size, 'm');
    const int rounds = size >= (size_t{1} << 20) ? 21 : 201;
    const double us = ExchangeMicroseconds(key, message, rounds);
    std::printf("%9zu bytes: %10.1f us per message (4 HMAC passes), %6.0f MB/s\n", size, us,
                4.0 * static_cast<double>(size) / us);
  }
  return 0;
}
