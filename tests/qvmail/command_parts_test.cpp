// Pieces of qvmail's command line on their own: sizes, the installed configuration file, how
// qvmail check reads Postfix's master.cf.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "qvmail/config_file.h"
#include "qvmail/size_option.h"
#include "qvmail/socket_reach.h"
#include "qvmail/whole_file.h"

namespace {

namespace fs = std::filesystem;

TEST(SmtpdChrootTest, OnlyAServiceRunningSmtpdWithChrootYes) {
  const struct {
    const char* master_cf;
    bool chrooted;
    int line;
  } cases[] = {
      {"smtp inet n - y - - smtpd\n", true, 1},
      {"smtp inet n - n - - smtpd\n", false, 0},
      // "-" is Postfix's default, no chroot since 3.0.
      {"smtp inet n - - - - smtpd\n", false, 0},
      // Another program chrooted says nothing of smtpd.
      {"smtp inet n - n - - smtpd\npickup unix n - y 60 1 pickup\n", false, 0},
      // A continued line belongs to the service before it, never starts one.
      {"smtp inet n - n - - smtpd\n  -o a=b\nsubmission inet n - y - -\n  smtpd -o c=d\n",
       true, 3},
      {"# smtp inet n - y - - smtpd\nsmtp inet n - n - - smtpd\n", false, 0},
      {"relay unix - - y - - smtp\n", false, 0},
  };
  for (const auto& c : cases) {
    const qvmail_cmd::SmtpdChroot read = qvmail_cmd::ReadSmtpdChroot(c.master_cf);
    EXPECT_EQ(read.chrooted, c.chrooted) << c.master_cf;
    EXPECT_EQ(read.line, c.line) << c.master_cf;
  }
}

// Checks how ParseSize reads byte counts and how ReadInstalledConfigFile answers for files in
// different states. Sizes run through one table, where nullopt marks refused text. The file checks
// share a scratch folder made anew before the test and removed after it: absence gives nullopt, a
// readable file its whole text, and an unreadable one a ConfigError.
TEST(SizeTest, DigitsAndSuffixesButNoSignsOrOverflow) {
  const struct {
    const char* text;
    // Suffixes are powers of 1024, and overflow is refused, not wrapped: 16777216T is 2^24 * 2^40
    // = 2^64, one past UINT64_MAX, while 16777215T still fits.
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"10k", 10240},
      {"10K", 10240},
      {"10M", 10u << 20},
      {"1g", 1ull << 30},
      {"2T", 2ull << 40},
      {"18446744073709551615", UINT64_MAX},
      {"16777215T", 16777215ull << 40},
      {"16777216T", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5G", std::nullopt},
      {"1MB", std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvmail_cmd::ParseSize(c.text), c.bytes) << c.text;
  }
}

// A message read from a pipe that holds `content`, as if fstat had said `size` bytes. The pipe's
// writing end stays open when `keep_open` (and its reading end does not block): a read after
// the last byte then fails instead of finding the end.
std::optional<std::string> ReadFromPipe(const std::string& content, uint64_t size, uint64_t limit,
                                        std::string& bytes, bool keep_open = false) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe");
  if (::write(ends[1], content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("write");
  }
  if (!keep_open) ::close(ends[1]);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  auto result = qvmail_cmd::ReadOpenFile(ends[0], size, limit, bytes);
  ::close(ends[0]);
  if (keep_open) ::close(ends[1]);
  return result;
}

TEST(ReadOpenFileTest, ReadsToTheEndWhateverSizeItWasSaidToHave) {
  const struct {
    std::string content;
    uint64_t size;
    uint64_t limit;
    std::optional<std::string> refused;
  } cases[] = {
      {"", 0, 100, std::nullopt},
      {"0123456789", 10, 100, std::nullopt},
      {"0123456789", 3, 100, std::nullopt},   // grown since: read on, the buffer grows
      {"0123", 10, 100, std::nullopt},        // shrunk since
      {"01234567", 3, 8, std::nullopt},       // grown to the limit exactly
      {"012345678", 3, 8, "the message has more than 8 bytes, the limit"},
      {std::string(60000, 'x'), 1, UINT64_MAX, std::nullopt},  // within a pipe's 64 KiB
  };
  for (const auto& c : cases) {
    std::string bytes = "left over";
    const auto refused = ReadFromPipe(c.content, c.size, c.limit, bytes);
    EXPECT_EQ(refused, c.refused) << c.content.size() << " bytes said to be " << c.size;
    if (!c.refused) {
      EXPECT_EQ(bytes, c.content) << c.size;
    }
  }
}

TEST(ReadOpenFileTest, AFileOfTheSizeItHadIsReadInOneReadAndABadOneIsRefused) {
  std::string bytes;
  // A second read would find the open pipe empty and fail.
  EXPECT_EQ(ReadFromPipe("0123456789", 10, 100, bytes, true), std::nullopt);
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_EQ(qvmail_cmd::ReadOpenFile(-1, 10, 100, bytes), "cannot read: Bad file descriptor");
}

class InstalledConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart; the removal below clears what an
    // aborted run with the same id left.
    folder_ = fs::temp_directory_path() / ("qvmail-installed-config-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(InstalledConfigTest, MissingIsNoneButUnreadableIsRefused) {
  EXPECT_EQ(qvmail_cmd::ReadInstalledConfigFile((folder_ / "qvmail.conf").string()),
            std::nullopt);
  EXPECT_EQ(qvmail_cmd::ReadInstalledConfigFile((folder_ / "no" / "qvmail.conf").string()),
            std::nullopt);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read.
  std::ofstream(folder_ / "present.conf") << "jobs = 2\n";
  EXPECT_EQ(qvmail_cmd::ReadInstalledConfigFile((folder_ / "present.conf").string()),
            "jobs = 2\n");
  // A folder in the file's place cannot be read, whoever runs the test.
  fs::create_directory(folder_ / "folder.conf");
  const std::string folder_config = (folder_ / "folder.conf").string();
  try {
    qvmail_cmd::ReadInstalledConfigFile(folder_config);
    ADD_FAILURE() << "a folder was read as the configuration file";
  } catch (const qvmail_cmd::ConfigError& error) {
    // rfind from position 0 matches only at the start, so the message must begin with the path.
    EXPECT_EQ(std::string(error.what()).rfind(folder_config + ": cannot read", 0), 0u)
        << error.what();
  }
  // Root reads files whatever their permission bits, so this case would not throw there.
  if (geteuid() != 0) {
    std::ofstream(folder_ / "private.conf") << "jobs = 2\n";
    fs::permissions(folder_ / "private.conf", fs::perms::none);
    EXPECT_THROW(qvmail_cmd::ReadInstalledConfigFile((folder_ / "private.conf").string()),
                 qvmail_cmd::ConfigError);
  }
}

}  // namespace
