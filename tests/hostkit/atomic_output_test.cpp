// hostkit::Output and the exclusive creation beneath it, on the platform's own files.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "hostkit/atomic_output.h"
#include "hostkit/new_file.h"

namespace {

namespace fs = std::filesystem;

// Checks on real files that hostkit::Output replaces a destination only on Commit, and that
// CreateNewFile refuses a name already in use. Each test works in its own folder, which SetUp
// makes empty and TearDown removes, so a listing of that folder shows every file left behind. At,
// Write and Read set up and inspect files there without going through hostkit, and Names gives the
// listing.
class AtomicOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder bears the running test's name, so tests of this fixture run in parallel do not
    // delete each other's files.
    folder_ = fs::current_path() /
              ("hostkit_test_" + std::string(testing::UnitTest::GetInstance()
                                                 ->current_test_info()
                                                 ->name()));
    // Clears what an interrupted run left; a missing folder is no error here. Without it
    // create_directory would return false on the leftover and the assertion would stop the test.
    fs::remove_all(folder_);
    ASSERT_TRUE(fs::create_directory(folder_));
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path At(const std::string& name) const { return folder_ / name; }
  static void Write(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the next line reads them. An existing file is truncated and keeps its mode and owner.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }
  // The iterator's order is unspecified, so callers compare the whole list only where one name is
  // expected, and otherwise just the size.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder_;
};

TEST_F(AtomicOutputTest, CreatingANewFileNeverOpensAnExistingOne) {
  Write(At("taken"), "keep me");
  for (const bool private_to_owner : {false, true}) {
    // Cleared so that an EEXIST left from the previous round cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(hostkit::CreateNewFile(At("taken"), private_to_owner), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read(At("taken")), "keep me");
  }
  const int descriptor = hostkit::CreateNewFile(At("fresh"), true);
  ASSERT_GE(descriptor, 0);
  EXPECT_TRUE(hostkit::WriteAll(descriptor, "new\n"));
  // Closes the descriptor, so the file is complete before it is read back.
  EXPECT_TRUE(hostkit::SyncAndClose(descriptor));
  // Binary: the line end stays one byte.
  EXPECT_EQ(Read(At("fresh")), "new\n");
}

TEST_F(AtomicOutputTest, CommitReplacesTheFileAndLeavesNothingElse) {
  Write(At("out.json"), "old");
  {
    // The inner scope ends the Output before the folder is listed, so the final checks also cover
    // what its destructor leaves behind.
    hostkit::Output output(At("out.json").string());
    EXPECT_EQ(Names().size(), 2u) << "the temporary file is made at once";
    EXPECT_EQ(Read(At("out.json")), "old");
    output.Commit("new");
  }
  EXPECT_EQ(Read(At("out.json")), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
}

// Covers a destination that exists and one that does not: the first keeps its bytes, the second
// must not appear, and neither temporary file may remain.
TEST_F(AtomicOutputTest, WithoutCommitTheDestinationStaysAsItWas) {
  Write(At("out.json"), "old");
  { hostkit::Output output(At("out.json").string()); }
  { hostkit::Output output(At("new.json").string()); }
  EXPECT_EQ(Read(At("out.json")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
}

// The constructor itself must throw, for a destination that is a folder and for one whose parent
// is missing, and must leave no temporary file.
TEST_F(AtomicOutputTest, RefusesWhatItCannotReplace) {
  fs::create_directory(At("folder"));
  EXPECT_THROW(hostkit::Output(At("folder").string()), std::runtime_error);
  EXPECT_THROW(hostkit::Output(At("no/such/out.json").string()), std::runtime_error);
  EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
}

#ifndef _WIN32
// The replaced file's permission bits, owner and group stay, its set-user and set-group bits
// never: the new content is not what they were given to.
TEST_F(AtomicOutputTest, TheNewVersionKeepsModeAndOwnerButNoSetIdBits) {
  const bool root = ::geteuid() == 0;
  const struct {
    mode_t before;
    mode_t after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {04755, 0755}, {02750, 0750}, {06711, 0711}};
  for (const auto& one : cases) {
    // The trace prints the mode in decimal: 0600 shows as 384.
    SCOPED_TRACE(one.before);
    Write(At("out"), "old");
    ASSERT_EQ(::chmod(At("out").c_str(), one.before), 0);
    // Another owner, which only root may give back (a change of owner drops the set-id bits).
    if (root) {
      ASSERT_EQ(::chown(At("out").c_str(), 65534, 65534), 0);
    }
    // Sets the mode again after the change of owner; otherwise the 04755 round would start from
    // 0755 and prove nothing about dropping the bit.
    ASSERT_EQ(::chmod(At("out").c_str(), one.before), 0);
    hostkit::Output(At("out").string()).Commit("new");
    struct stat facts {};
    ASSERT_EQ(::stat(At("out").c_str(), &facts), 0);
    // The mask removes the file type but keeps the set-id bits, so a surviving 04000 would fail
    // the comparison.
    EXPECT_EQ(facts.st_mode & 07777, one.after);
    if (root) {
      EXPECT_EQ(facts.st_uid, 65534u);
    }
    EXPECT_EQ(Read(At("out")), "new");
  }
}
#endif

}  // namespace
