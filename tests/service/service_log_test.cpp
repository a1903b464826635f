// The service log through a syslog socket the test binds itself (no syslog daemon runs in CI):
// the priority and facility of each line, the ident and pid, one datagram per line; and the
// lines a missing syslog socket cannot take going to standard error instead.
#include "service/service_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using qvservice::LogOptions;
using qvservice::LogTarget;
using qvservice::ServiceLog;

// A syslog daemon's datagram socket, bound by the test in a private folder.
class SyslogListener final {
 public:
  // The socket is bound before a test builds its ServiceLog, so the path in LogOptions already has
  // a receiver when the first line is sent. Any step that fails throws, which ends the test before
  // it can check anything.
  SyslogListener() {
    std::string pattern = (fs::temp_directory_path() / "qvservice-log-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it needs the string's
    // own mutable buffer, and folder_ may be set only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    path_ = folder_ + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind");
    }
    // Bounds each recv to 5 seconds, so a line that was never sent shows up as a failed comparison
    // and not as a test that hangs.
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // Closing a Unix socket leaves its file on disk, so the folder is removed together with what is
  // in it.
  ~SyslogListener() {
    close(fd_);
    fs::remove_all(folder_);
  }
  const std::string& path() const { return path_; }
  // The next datagram; empty after 5 s without one.
  std::string Next() const {
    // One recv takes one whole datagram, so each call stands for one logged line; a longer
    // datagram would be cut at 65536 bytes.
    char buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    // A timeout gives -1, which must be sorted out before the cast to size_t.
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

// The three lines are logged first and read afterwards: the socket queues them and keeps their
// order, so the table below has to list them in the order of the calls.
TEST(ServiceLog, SyslogLinesCarryTheirPriorityFacilityIdentAndPid) {
  const SyslogListener listener;
  LogOptions options;
  options.target = LogTarget::kSyslog;
  options.socket = listener.path();
  ServiceLog log(options);
  log.Info("4F2Xy1: client=mx.example.net[192.0.2.7] verdict=clean");
  log.Warning("tempfail");
  log.Error("engine reload failed");
  const std::string pid = std::to_string(getpid());
  // The day is two characters wide, padded with a space, as in "Jan  5 09:07:03"; hence the blank
  // in the first day class.
  const std::string stamp = "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";
  const struct {
    // The number between the angle brackets is facility and severity combined: LOG_MAIL is 16 and
    // LOG_INFO 6, so an info line starts with <22>, a warning with <20> and an error with <19>.
    int code;
    const char* text;
  } expected[] = {{LOG_MAIL | LOG_INFO, "4F2Xy1: client=mx.example.net\\[192.0.2.7\\] verdict=clean"},
                  {LOG_MAIL | LOG_WARNING, "tempfail"},
                  {LOG_MAIL | LOG_ERR, "engine reload failed"}};
  for (const auto& line : expected) {
    const std::string got = listener.Next();
    // regex_match has to cover the whole datagram, so a trailing newline or anything in front of
    // the priority would fail here.
    EXPECT_TRUE(std::regex_match(got, std::regex("<" + std::to_string(line.code) + ">" + stamp +
                                                 " qvmail\\[" + pid + "\\]: " + line.text)))
        << got;
  }
}

TEST(ServiceLog, TheFacilityIsChosenByName) {
  const SyslogListener listener;
  LogOptions options;
  options.target = LogTarget::kSyslog;
  options.socket = listener.path();
  // SyslogFacility returns an optional; dereferencing it directly relies on local3 being a known
  // name.
  options.facility = *qvservice::SyslogFacility("local3");
  options.ident = "qvmail-test";
  ServiceLog(options).Info("line one\nline two");
  const std::string got = listener.Next();
  // rfind with position 0 can match only at the start, which makes this a prefix test: 152 for
  // local3 plus 6 for info gives <158>.
  EXPECT_EQ(got.rfind("<" + std::to_string(LOG_LOCAL3 | LOG_INFO) + ">", 0), 0u) << got;
  EXPECT_NE(got.find(" qvmail-test["), std::string::npos) << got;
  // The line break has to arrive as a backslash and the letter n, so one call cannot turn into two
  // log lines.
  EXPECT_NE(got.find("]: line one\\nline two"), std::string::npos) << "one line: " << got;
  for (const char* name : {"mail", "daemon", "user", "local0", "local7"}) {
    EXPECT_TRUE(qvservice::SyslogFacility(name).has_value()) << name;
  }
  // Names are matched exactly: no capitals, nothing past local7, and kern is refused although
  // syslog has such a facility.
  for (const char* name : {"", "MAIL", "local8", "kern"}) {
    EXPECT_FALSE(qvservice::SyslogFacility(name).has_value()) << name;
  }
}

// Building the log with an unreachable socket must not fail; the fallback line then carries the
// prefix, with neither priority nor time stamp.
TEST(ServiceLog, ALineTheSyslogSocketCannotTakeGoesToStandardError) {
  LogOptions options;
  options.target = LogTarget::kSyslog;
  options.socket = "/nonexistent/qvmail-test/log";
  options.prefix = "qvmail milter: ";
  ServiceLog log(options);
  testing::internal::CaptureStderr();
  log.Warning("queue=ABC verdict=failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qvmail milter: queue=ABC verdict=failed\n");
}

// No target is set here, so standard error is the default. The level is not written: Info and
// Error lines look alike.
TEST(ServiceLog, StandardErrorLinesCarryThePrefix) {
  LogOptions options;
  options.prefix = "qvmail milter: ";
  ServiceLog log(options);
  testing::internal::CaptureStderr();
  log.Info("listening on unix:/run/qvmail/milter.sock");
  log.Error("engine reload failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qvmail milter: listening on unix:/run/qvmail/milter.sock\n"
            "qvmail milter: engine reload failed\n");
}

}  // namespace
