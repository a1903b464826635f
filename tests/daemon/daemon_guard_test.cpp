// What guards the scan daemon: the shared key's MAC on a frame, the networks an inet listener
// lets in, the rate of its refusal lines, and a passed file mapped in place that its owner cuts
// short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "service/daemon_frame.h"
#include "service/frame_key.h"
#include "service/log_rate_limit.h"
#include "service/mapped_file.h"
#include "service/peer_networks.h"

namespace qvservice {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, made before it and removed with all its contents after it,
// so file names such as "key" cannot clash between tests or runs.
class GuardFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds
    // the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "qvdaemon-guard-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Write(const std::string& name, const std::string& bytes, mode_t mode) {
    const std::string path = folder_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before its mode changes or a test opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    // Set explicitly because the mode of a newly created file depends on the umask, and the key
    // tests turn on the exact permission bits.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string folder_;
};

TEST_F(GuardFiles, AKeyAuthenticatesTheWholeFrameForItsNonceOnly) {
  const FrameKey key = FrameKey::Load(Write("key", "0123456789abcdef-shared", 0600));
  // Mode 0640 is accepted: a key file may be readable by its group, but not by everyone.
  const FrameKey other = FrameKey::Load(Write("other", "0123456789abcdef-another", 0640));
  const std::string header = EncodeFrameHeader(FrameKind::kAnswer, 2, 4, true);
  const std::string mac = key.Mac("n1", header, "{}", "body");
  EXPECT_TRUE(key.Verify(mac, "n1", header, "{}", "body"));
  // Changes one header byte and leaves meta and body alone, so only the header's own share in the
  // MAC can make Verify fail.
  std::string flipped = header;
  flipped[19] = 5;
  // Each entry changes one input of a check that succeeded above. "{ }" is the same JSON as "{}"
  // but other bytes, and the MAC covers the bytes. The nonce entries show that an answer made for
  // one request does not verify for another.
  const struct {
    const char* what;
    bool good;
  } changed[] = {
      {"another nonce", key.Verify(mac, "n2", header, "{}", "body")},
      {"no nonce", key.Verify(mac, "", header, "{}", "body")},
      {"another header", key.Verify(mac, "n1", flipped, "{}", "body")},
      {"another meta", key.Verify(mac, "n1", header, "{ }", "body")},
      {"another body", key.Verify(mac, "n1", header, "{}", "bodY")},
      {"another key", other.Verify(mac, "n1", header, "{}", "body")},
      {"a short MAC", key.Verify(mac.substr(1), "n1", header, "{}", "body")},
  };
  for (const auto& item : changed) EXPECT_FALSE(item.good) << item.what;
  EXPECT_NE(FrameKey::NewNonce(), FrameKey::NewNonce());
  EXPECT_EQ(FrameKey::NewNonce().size(), 32u);
}

TEST_F(GuardFiles, AKeyFileThatCannotBeUsedIsRefusedNamed) {
  // "too short" is 9 bytes long, under the minimum of 16. The file named "open" has a key of
  // sufficient length, so its mode 0644 alone is the reason it is refused.
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {Write("short", "too short", 0600), "fewer than 16 bytes"},
      {Write("open", "0123456789abcdef-shared", 0644), "anyone may read it"},
      {folder_, "not a regular file"},
      {folder_ + "/none", "No such file or directory"},
  };
  for (const auto& item : cases) {
    try {
      FrameKey::Load(item.path);
      // Reached only when Load accepts the file. A try block is used because the message is
      // checked too: it must name the path along with the reason.
      ADD_FAILURE() << item.path;
    } catch (const KeyError& error) {
      EXPECT_NE(std::string(error.what()).find("key file " + item.path + ": " + item.says),
                std::string::npos)
          << error.what();
    }
  }
}

TEST(FrameWithMac, IsReadWithItsMacAndWithoutItIsNotComplete) {
  const std::string header = EncodeFrameHeader(FrameKind::kScan, 2, 3, true);
  // The MAC follows the body and is not counted in the header's sizes; the flag set by the
  // encoder's last argument announces it. The filler passes because the reader only collects the
  // MAC, and checking it is left to FrameKey::Verify.
  const std::string whole = header + "{}abc" + std::string(kFrameMacSize, 'm');
  FrameReader reader({{FrameKind::kScan}, 64, 1000});
  EXPECT_EQ(reader.Feed(whole.substr(0, whole.size() - 1)), whole.size() - 1);
  EXPECT_EQ(reader.state(), FrameReader::State::kReading);
  EXPECT_EQ(reader.Wanted(), 1u);
  // Offers the last MAC byte and four bytes of whatever comes next; only the one that was wanted
  // is taken.
  EXPECT_EQ(reader.Feed(whole.substr(whole.size() - 1) + "next"), 1u);
  EXPECT_EQ(reader.state(), FrameReader::State::kComplete);
  EXPECT_TRUE(reader.has_mac());
  EXPECT_EQ(reader.mac(), std::string(kFrameMacSize, 'm'));
  EXPECT_EQ(reader.body(), "abc");
  EXPECT_EQ(reader.header(), header);
}

// A colon selects IPv6, so an IPv4 address written as ::ffff:a.b.c.d becomes an AF_INET6 address,
// the form in which an IPv6 socket reports an IPv4 peer.
sockaddr_storage Address(const char* text) {
  sockaddr_storage storage{};
  if (std::string(text).find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
  }
  return storage;
}

TEST(PeerNetworks, LoopbackAlwaysAndTheListedNetworksOnly) {
  // The /33 prefix ends inside a byte: its last bit is the top bit of the third group, so 7fff is
  // inside and 8000 outside. The entry without a prefix length admits that one host, and its
  // neighbour is turned away.
  const PeerNetworks networks({"10.1.0.0/16", "192.168.7.9", "2001:db8::/33"});
  const struct {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},       {"127.9.9.9", true},         {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.1.255.3", true},       {"10.2.0.1", false},
      {"::ffff:10.1.0.1", true}, {"192.168.7.9", true},       {"192.168.7.10", false},
      {"2001:db8:7fff::1", true}, {"2001:db8:8000::1", false}, {"0.0.0.0", false},
  };
  for (const auto& item : cases) {
    const sockaddr_storage peer = Address(item.peer);
    EXPECT_EQ(networks.Allows(reinterpret_cast<const sockaddr*>(&peer)), item.allowed) << item.peer;
  }
  const sockaddr_storage outside = Address("8.8.8.8");
  EXPECT_FALSE(PeerNetworks().Allows(reinterpret_cast<const sockaddr*>(&outside)));
  // In order: a prefix longer than 32 bits for IPv4, one longer than 128 for IPv6, an address with
  // three parts, a host name, and a slash with no length after it.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0/8", "host.example", "10.0.0.0/"}) {
    EXPECT_THROW(PeerNetworks({bad}), NetworkError) << bad;
  }
}

TEST(LogRateLimit, ABurstAPeriodThenTheCountOfWhatWasSuppressed) {
  using Clock = LogRateLimit::Clock;
  // Three lines per ten seconds. The time is passed in by the caller, so the test steps through
  // periods without sleeping.
  LogRateLimit limit(3, std::chrono::seconds(10));
  const Clock::time_point start{};
  std::string note;
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    // All 1000 calls fall within the first second, hence in one period: 3 are admitted and 997 are
    // counted as suppressed.
    written += limit.Admit(start + std::chrono::milliseconds(i), note) ? 1 : 0;
  }
  EXPECT_EQ(written, 3);
  EXPECT_EQ(limit.Flush(start + std::chrono::seconds(5)), "") << "the period is not over";
  // The next line after the period says how many were not written.
  EXPECT_TRUE(limit.Admit(start + std::chrono::seconds(11), note));
  EXPECT_EQ(note, " (997 more like it suppressed before this one)");
  EXPECT_TRUE(limit.Admit(start + std::chrono::seconds(11), note));
  // The count was handed out with the line before, so a second line in the same period carries no
  // note.
  EXPECT_EQ(note, "");
  // Or, when none comes, Flush says it once.
  for (int i = 0; i < 5; ++i) limit.Admit(start + std::chrono::seconds(12), note);
  EXPECT_EQ(limit.Flush(start + std::chrono::seconds(30)), "4 more lines like the last suppressed");
  EXPECT_EQ(limit.Flush(start + std::chrono::seconds(60)), "");
}

TEST_F(GuardFiles, AMappedFileCutShortReadsZerosAndSaysSo) {
  // The file is cut at a page border, because the rest of a page that is only partly kept reads as
  // zeros anyway; only pages wholly past the end raise SIGBUS.
  const long page = sysconf(_SC_PAGESIZE);
  const std::string bytes(static_cast<size_t>(page) * 3, 'x');
  const std::string path = Write("message", bytes, 0600);
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  MappedFile mapped;
  // The offset 10 is not a multiple of the page size, which mmap itself demands, so Map has to
  // take any offset and still show the bytes from there on.
  ASSERT_EQ(mapped.Map(fd, 10, bytes.size() - 10), "");
  EXPECT_EQ(mapped.bytes().size(), bytes.size() - 10);
  EXPECT_EQ(mapped.bytes()[0], 'x');
  EXPECT_FALSE(mapped.Cut());
  ASSERT_EQ(ftruncate(fd, page), 0);
  // Past the new end: a zero, not SIGBUS.
  EXPECT_EQ(mapped.bytes()[static_cast<size_t>(page) * 2], '\0');
  EXPECT_TRUE(mapped.Cut());
  close(fd);

  // mmap refuses a length of zero, so an empty range has to succeed without a mapping.
  MappedFile empty;
  EXPECT_EQ(empty.Map(fd, 0, 0), "");
  EXPECT_TRUE(empty.bytes().empty());
}

}  // namespace
}  // namespace qvservice
