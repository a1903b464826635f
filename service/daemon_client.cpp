/*
 * Sends one request to the scan daemon over a fresh connection and turns the frame that comes back
 * into a DaemonReply. Both public calls go through Ask, which runs Try until one succeeds, a
 * failure is final or the tries run out, and then returns the reply or throws DaemonUnavailable.
 * Try connects, sends header, meta, body and MAC, feeds a FrameReader until the frame ends, and
 * checks the answer before handing out its body. One deadline spans all tries and the pauses
 * between them.
 */
#include "service/daemon_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "service/daemon_frame.h"

namespace qvservice {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPauseBetweenTries = std::chrono::milliseconds(100);

// Why one try got no answer, and whether another may.
struct NoAnswer {
  std::string reason;
  bool retry = false;
};

// Closes a descriptor when it goes.
struct Closing {
  int fd;
  ~Closing() { close(fd); }
};

// One try: connect, send, read the answer. Fills `reply`, or returns why there is none.
NoAnswer Try(const ListenAddress& address, FrameKind kind, ScanSettings settings, int file,
             std::string_view raw, Clock::time_point deadline, const DaemonTrust& trust,
             DaemonReply& reply) {
  bool refused = false;
  int fd = -1;
  try {
    fd = Connect(address, deadline, refused);
  } catch (const SocketError& error) {
    // Only a failure that Connect flags through `refused` is worth another try; other socket
    // errors end the request.
    return {error.what(), refused};
  }
  const Closing closing{fd};
  // The peer's user is checked before a byte is sent, so a daemon of another user never receives
  // the message. An empty `uids` skips the check.
  if (address.kind == ListenAddress::Kind::kUnix && !trust.uids.empty()) {
    uid_t uid = 0;
    if (!PeerUid(fd, uid) ||
        std::find(trust.uids.begin(), trust.uids.end(), uid) == trust.uids.end()) {
      return {address.text + ": the daemon there runs as user " + std::to_string(uid) +
                  ", not one this client trusts (--daemon-user)",
              false};
    }
  }
  const bool keyed = !trust.key.empty();
  // Must come before the settings are encoded and the MACs are computed: the request's MAC and the
  // check of the answer both use this nonce. `settings` is a copy, so each try gets its own nonce
  // and the caller's settings stay unchanged.
  if (keyed) settings.nonce = FrameKey::NewNonce();
  const std::string meta = EncodeScanSettings(settings);
  const bool by_file = file >= 0;
  const std::string header = EncodeFrameHeader(kind,
                                               static_cast<uint32_t>(meta.size()),
                                               by_file ? 0 : raw.size(), keyed);
  const std::string mac =
      keyed ? trust.key.Mac(settings.nonce, header, meta, by_file ? std::string_view() : raw)
            : std::string();
  std::string send_failure;
  try {
    // The descriptor goes along with the header and meta; in that case the header declares a body
    // of 0 bytes and `raw` is not sent.
    SendAll(fd, header + meta, deadline, by_file ? file : -1);
    if (!by_file) SendAll(fd, raw, deadline);
    SendAll(fd, mac, deadline);
  } catch (const SocketError& error) {
    // The daemon may have answered without reading the whole message (too long): read on.
    send_failure = error.what();
  }

  // The answer's body may be twice the larger of the two sizes plus 16 MiB: with a maximum of 100
  // MiB and a `raw` of 10 MiB the limit is 216 MiB.
  const uint64_t expected = std::max<uint64_t>(settings.max_message_size, raw.size());
  FrameReader reader({{FrameKind::kAnswer}, 64u << 20, expected * 2 + (16u << 20)});
  std::vector<int> passed;
  std::vector<char> buffer(64u << 10);
  while (reader.state() == FrameReader::State::kReading) {
    if (!WaitFor(fd, false, deadline)) {
      return {address.text + ": no answer within the timeout", false};
    }
    const ssize_t got = Receive(fd, buffer.data(), std::min(buffer.size(), reader.Wanted()), passed);
    // Nothing was read, so the loop goes back to WaitFor, which still watches the deadline.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      // True only when not one byte of the answer came: Wanted() is then still the full 20, while
      // after a single byte it is 19. Only that case is tried again.
      const bool nothing = !reader.HasHeader() && reader.Wanted() == kFrameHeaderSize;
      std::string why = address.text + ": the connection closed before the answer was whole";
      if (!send_failure.empty()) why += " (sending: " + send_failure + ")";
      return {why, nothing};
    }
    reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  for (const int descriptor : passed) {
    if (descriptor >= 0) close(descriptor);
  }
  if (reader.state() != FrameReader::State::kComplete) {
    return {address.text + ": a bad answer: " +
                (reader.state() == FrameReader::State::kTooLong ? "too long" : reader.error()),
            false};
  }
  if (std::string problem = ParseAnswer(reader.meta(), reply.answer); !problem.empty()) {
    return {address.text + ": a bad answer: " + problem, false};
  }
  // Busy and error answers change no message, and may come before the request was read: they
  // are taken as they are. Every other answer must be the key's, for this request.
  const bool changes_nothing = reply.answer.status == AnswerStatus::kBusy ||
                               reply.answer.status == AnswerStatus::kError;
  // Checked before the body is moved out below, since the MAC covers the body as well as the
  // header and meta.
  if (keyed && !changes_nothing &&
      !(reader.has_mac() && trust.key.Verify(reader.mac(), settings.nonce, reader.header(),
                                             reader.meta(), reader.body()))) {
    return {address.text + ": the answer is not authenticated by the key (--daemon-key)", false};
  }
  if (reply.answer.status == AnswerStatus::kBusy) {
    return {address.text + ": busy: " + reply.answer.reason, true};
  }
  reply.output = std::move(reader.body());
  // An empty reason is how Ask recognises success.
  return {};
}

// Sends one request of `kind`, trying again as AskDaemon says.
DaemonReply Ask(const ListenAddress& address, FrameKind kind, const ScanSettings& settings,
                int file, std::string_view raw, Clock::time_point deadline,
                const DaemonTrust& trust) {
  NoAnswer last;
  for (int attempt = 1; attempt <= kDaemonAttempts; ++attempt) {
    // Made anew for each try, so nothing a failed try parsed into it (a busy answer, say) reaches
    // the caller.
    DaemonReply reply;
    last = Try(address, kind, settings, file, raw, deadline, trust, reply);
    if (last.reason.empty()) return reply;
    // No pause is begun that would use up the deadline: with 80 ms left, the 100 ms pause is
    // skipped and the last reason is reported at once.
    if (!last.retry || attempt == kDaemonAttempts || Clock::now() + kPauseBetweenTries >= deadline) {
      break;
    }
    std::this_thread::sleep_for(kPauseBetweenTries);
  }
  throw DaemonUnavailable("daemon " + last.reason);
}

}  // namespace

DaemonReply AskDaemon(const ListenAddress& address, const ScanSettings& settings, int file,
                      std::string_view raw, Clock::time_point deadline, const DaemonTrust& trust) {
  return Ask(address, file >= 0 ? FrameKind::kScanFile : FrameKind::kScan, settings, file, raw,
             deadline, trust);
}

DaemonReply AskStatus(const ListenAddress& address, Clock::time_point deadline,
                      const DaemonTrust& trust) {
  // File -1 and an empty `raw` give a declared body size of 0, which the frame reader demands of a
  // status request.
  return Ask(address, FrameKind::kStatus, ScanSettings(), -1, {}, deadline, trust);
}

}  // namespace qvservice
