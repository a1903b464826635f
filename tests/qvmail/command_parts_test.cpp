// Pieces of qvmail's command line on their own: sizes, the installed configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qvmail/config_file.h"
#include "qvmail/size_option.h"

namespace {

namespace fs = std::filesystem;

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
