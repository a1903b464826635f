// qvhost's writes and limits end to end: failed writes and their exit status, --out over files
// that exist (their mode, owner and links), --out -, the nesting and size limits, memory
// exhaustion while reading, and, on Windows, where the plug-in and its runtime DLLs are loaded
// from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include "tests/qvhost/qvhost_process.h"
#include "tests/qvhost/qvhost_runner.h"

namespace qvhost_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// ---- --out - and the nesting limit (every platform) ----

TEST_F(QvhostTest, OutDashIsStandardOutput) {
  WriteFile(Scratch("t.json"), R"({"a": 1})");
  const Outcome run = Qvhost({"set", "t.json", "\\b", "2", "--as", "int", "--out", "-"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
  EXPECT_EQ(ScratchFiles(), std::vector<std::string>{"t.json"});
}

// A tree nested exactly as deep as a tree file may be: the root and 199 nodes "a" in a chain.
std::string DeepestTree() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += i == 0 ? "{" : "\"a\": {";
  text += "\"x\": 1";
  return text + std::string(200, '}');
}

// The container path of the node `segments` levels below the root.
std::string Chain(int segments) {
  std::string path;
  for (int i = 0; i < segments; ++i) path += i == 0 ? "a" : "\\a";
  return path;
}

TEST_F(QvhostTest, ChangesThatWouldNestDeeperThanAFileMayAreRefusedWithNothingWritten) {
  WriteFile(Scratch("deep.json"), DeepestTree());
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  // Level 201 is one too many for a node, an array, and the typed object of an int64; a plain
  // int at the deepest node adds no level, and a node one level up reaches 200 exactly.
  const Case cases[] = {
      {{"add-node", "deep.json", Chain(199), "n"}, true},
      {{"add-array", "deep.json", Chain(199), "n", "1"}, true},
      {{"set", "deep.json", Chain(199) + "\\y", "5", "--as", "int64"}, true},
      {{"set", "deep.json", Chain(199) + "\\y", "5", "--as", "int"}, false},
      {{"add-node", "deep.json", Chain(198), "n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    for (const char* extra : {"--out", "out.json", "--no-trace", "--events", "events.jsonl"}) {
      args.push_back(extra);
    }
    const Outcome run = Qvhost(args);
    if (!c.refused) {
      EXPECT_EQ(run.status, 0) << run.err;
      // What was written reads back.
      const Outcome back = Qvhost({"dump", "out.json", "--no-trace"});
      EXPECT_EQ(back.status, 0) << back.err;
      fs::remove(Scratch("out.json"));
      continue;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "qvhost: the result has objects and arrays nested deeper than 200 levels; "
              "nothing written\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(FileExists(Scratch("out.json")));
    // The operation ran; its audit is logged all the same.
    EXPECT_EQ(EventsOf(ReadFile(Scratch("events.jsonl"))).back(), kCleanAudit);
  }
}

// ---- The size limit ----

constexpr std::uintmax_t kLimit = std::uintmax_t{64} << 20;

TEST_F(QvhostTest, RefusesTreeFilesLargerThanTheLimit) {
  // Zero bytes, quickly made: a file of the limit is read and refused by the parser; one byte
  // more is refused for its size.
  for (const std::uintmax_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    WriteFile(Scratch("big.json"), "");
    fs::resize_file(Scratch("big.json"), size);
    const Outcome run = Qvhost({"dump", "big.json", "--no-trace"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    const std::string too_large = "qvhost: big.json: larger than 64 MiB, the most a tree file may be\n";
    if (size > kLimit) {
      EXPECT_EQ(run.err, too_large);
    } else {
      EXPECT_TRUE(StartsWith(run.err, "qvhost: big.json:1:1: ")) << run.err;
    }
  }
}

#ifndef _WIN32

TEST_F(QvhostTest, EndlessInputEndsAtTheSizeLimit) {
  const Outcome run = Qvhost({"dump", "/dev/zero", "--no-trace"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qvhost: /dev/zero: larger than 64 MiB, the most a tree file may be\n");
}

TEST_F(QvhostTest, OutOfMemoryWhileReadingIsAnInputError) {
#  if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#  endif
  // Some 16 MB of text, that takes gigabytes once read.
  std::string text = "{\"a\": [";
  for (int i = 0; i < 8'000'000; ++i) text += "0,";
  text += "0]}";
  WriteFile(Scratch("big.json"), text);
  const Outcome run =
      QvhostRedirected({"dump", "big.json", "--no-trace"}, Scratch("out"), "ulimit -v 600000");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qvhost: big.json: out of memory while reading the tree\n");
}

// ---- Failed writes ----

TEST_F(QvhostTest, AFailedWriteEndsInItsOwnStatusWithOneLine) {
  WriteFile(Scratch("t.json"), R"({"a": 1, "list": [1, 2]})");
  const std::string stdout_full = "qvhost: standard output: cannot write";
  const std::string events_full = "qvhost: /dev/full: cannot write: ";
  struct Case {
    std::vector<std::string> args;
    std::string stdout_path;
    std::string message;
  };
  const Case cases[] = {
      {{"set", "t.json", "\\b", "5", "--as", "int", "--events", "e"}, "/dev/full", stdout_full},
      {{"get", "t.json", "\\a", "--as", "int", "--events", "e"}, "/dev/full", stdout_full},
      {{"enum", "t.json", "", "--events", "e"}, "/dev/full", stdout_full},
      {{"size", "t.json", "list", "--events", "e"}, "/dev/full", stdout_full},
      {{"dump", "t.json", "--events", "e"}, "/dev/full", stdout_full},
      {{"run", Example("clean"), "--events", "events.jsonl"}, "/dev/full", stdout_full},
      {{"run", Example("clean"), "--events", "/dev/full"}, Scratch("out"), events_full},
      {{"dump", "t.json", "--events", "/dev/full"}, Scratch("out"), events_full},
      {{"sweep", Example("clean")}, "/dev/full", stdout_full},
      {{"--version"}, "/dev/full", stdout_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome run = QvhostRedirected(c.args, c.stdout_path);
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(StartsWith(run.err, c.message)) << run.err;
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
  }
  // After a run, the audit is in the events although the tree could not be written.
  EXPECT_EQ(EventsOf(ReadFile(Scratch("events.jsonl"))).back(), kCleanAudit);
}

TEST_F(QvhostTest, AnOutFileThatCannotBeWrittenAfterARunLeavesTheAuditAndNoFile) {
  // The tree comes to some 40 kB; a file size limit of 8 kB stops its write with EFBIG.
  std::string tree = R"({"NumParts": 1, "CurrentPart": 1, "pad": ")";
  tree += std::string(40000, 'x') + "\"}";
  WriteFile(Scratch("big.json"), tree);
  WriteFile(Scratch("old.json"), "old");
  for (const char* out : {"new.json", "old.json"}) {
    SCOPED_TRACE(out);
    const Outcome run = QvhostRedirected(
        {"run", "big.json", "--out", out, "--no-trace", "--events", "events.jsonl"},
        Scratch("stdout"), "trap '' XFSZ; ulimit -f 16");
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(StartsWith(run.err, std::string("qvhost: ") + out + ": cannot write: "))
        << run.err;
    EXPECT_EQ(Lines(run.err), 1u);
    const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
    ASSERT_FALSE(events.empty());
    const json call = json::parse(R"({"event":"result","entry":"call","code":100})");
    EXPECT_NE(std::find(events.begin(), events.end(), call), events.end());
    EXPECT_EQ(events.back(), kCleanAudit);
  }
  EXPECT_FALSE(FileExists(Scratch("new.json")));
  EXPECT_EQ(ReadFile(Scratch("old.json")), "old");
  std::vector<std::string> files = ScratchFiles();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"big.json", "events.jsonl", "old.json", "stdout"}));
}

// ---- --out over files that exist ----

fs::perms PermissionsOf(const std::string& path) { return fs::status(path).permissions(); }

TEST_F(QvhostTest, OutKeepsTheReplacedFilesModeOwnerAndLinks) {
  const std::vector<std::string> set = {"set", "-", "\\b", "2", "--as", "int", "--no-trace"};
  const auto set_out = [&](const std::string& out) {
    std::vector<std::string> args = set;
    args.push_back("--out");
    args.push_back(out);
    return Qvhost(args, R"({"a": 1})");
  };
  const std::string changed = "{\n  \"a\": 1,\n  \"b\": 2\n}\n";

  // Permission bits, including those the umask would take away.
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0664), fs::perms(0640)}) {
    WriteFile(Scratch("kept.json"), "{}");
    fs::permissions(Scratch("kept.json"), mode);
    const Outcome run = set_out("kept.json");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(PermissionsOf(Scratch("kept.json")), mode);
    EXPECT_EQ(ReadFile(Scratch("kept.json")), changed);
  }

  // A link stays a link; its target, existing or not yet, gets the content.
  fs::create_directory(Scratch("real"));
  WriteFile(Scratch("real/target.json"), "{}");
  fs::permissions(Scratch("real/target.json"), fs::perms(0600));
  fs::create_symlink("real/target.json", Scratch("link.json"));
  fs::create_symlink("link.json", Scratch("link-to-link.json"));
  fs::create_symlink("real/absent.json", Scratch("dangling.json"));
  for (const char* link : {"link.json", "link-to-link.json", "dangling.json"}) {
    SCOPED_TRACE(link);
    const Outcome run = set_out(link);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Scratch(link))));
    EXPECT_EQ(ReadFile(Scratch(link)), changed);
  }
  EXPECT_EQ(ReadFile(Scratch("real/target.json")), changed);
  EXPECT_EQ(PermissionsOf(Scratch("real/target.json")), fs::perms(0600));
  EXPECT_EQ(ReadFile(Scratch("real/absent.json")), changed);
  std::vector<std::string> real;
  for (const auto& entry : fs::directory_iterator(Scratch("real"))) {
    real.push_back(entry.path().filename().string());
  }
  std::sort(real.begin(), real.end());
  EXPECT_EQ(real, (std::vector<std::string>{"absent.json", "target.json"}));

  // What is no regular file is never replaced.
  ASSERT_EQ(mkfifo(Scratch("fifo").c_str(), 0600), 0);
  const Outcome fifo = set_out("fifo");
  EXPECT_EQ(fifo.status, 2);
  EXPECT_EQ(fifo.err, "qvhost: fifo: cannot replace: not a regular file\n");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Scratch("fifo"))));
}

// The owner, group and permission bits stay; the set-group bit does not (other content).
TEST_F(QvhostTest, OutKeepsTheReplacedFilesOwnerWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser may give a file to another owner";
  WriteFile(Scratch("owned.json"), "{}");
  ASSERT_EQ(chown(Scratch("owned.json").c_str(), 4321, 4322), 0);
  ASSERT_EQ(chmod(Scratch("owned.json").c_str(), 02640), 0);
  const Outcome run =
      Qvhost({"set", "-", "\\b", "2", "--as", "int", "--out", "owned.json"}, R"({"a": 1})");
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat facts {};
  ASSERT_EQ(stat(Scratch("owned.json").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_uid, 4321u);
  EXPECT_EQ(facts.st_gid, 4322u);
  EXPECT_EQ(facts.st_mode & 07777, 0640u);
}

#endif  // !_WIN32

// ---- Where the plug-in comes from ----

TEST_F(QvhostTest, PluginNamedOutsideAsciiInTheEnvironmentLoads) {
  // The fake plug-in traces nothing, so the events show which one ran.
  const std::string name = "plüg-ß😀" + LibraryFile("x").substr(LibraryFile("x").find('.'));
  fs::copy_file(fs::u8path(LibraryPath("qvhost_fake_plugin")), fs::u8path(Scratch(name)));
  const Outcome run = Qvhost({"run", Example("clean"), "--events", "events.jsonl"}, "",
                             {"QVHOST_PLUGIN=" + Scratch(name)});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), json::parse(R"({"event":"result","entry":"initialise","code":0})"));
}

#ifdef _WIN32

TEST_F(QvhostTest, PluginNamedByAFileNameIsTheOneInTheWorkingFolder) {
  // Beside qvhost.exe is the real subject_plugin.dll; here, a different one of the same name.
  fs::copy_file(LibraryPath("qvhost_fake_plugin"), Scratch("subject_plugin.dll"));
  for (const char* plugin : {"subject_plugin.dll", "./subject_plugin.dll"}) {
    SCOPED_TRACE(plugin);
    const Outcome run =
        Qvhost({"run", Example("clean"), "--plugin", plugin, "--events", "events.jsonl"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<json> events = EventsOf(ReadFile(Scratch("events.jsonl")));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), json::parse(R"({"event":"result","entry":"initialise","code":0})"));
  }
}

TEST_F(QvhostTest, AHostInAnotherFolderLoadsThePluginAndRunsTheFilter) {
  // The layout docs/plugin.md gives: the host program with the host's DLLs and the compiler's
  // runtime DLLs in its folder, the plug-in alone in a folder of its own.
  fs::create_directory(Scratch("host"));
  fs::create_directory(Scratch("plugins"));
  for (const char* file : {"qvhost.exe", "qvcp.dll", "qvtrace.dll", "libgcc_s_dw2-1.dll",
                           "libstdc++-6.dll", "libwinpthread-1.dll"}) {
    fs::copy_file(BinDir() + "/" + file, Scratch(std::string("host/") + file));
  }
  fs::copy_file(LibraryPath("subject_plugin"), Scratch("plugins/subject_plugin.dll"));
  const Outcome run = QvhostRedirected(
      {"run", Example("infected"), "--plugin", Scratch("plugins/subject_plugin.dll"), "--out",
       "out.json", "--events", "events.jsonl"},
      Scratch("stdout"), "", Scratch("host/qvhost.exe"));
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectMatchesFile(ReadFile(Scratch("out.json")), "infected.tree.json");
  ExpectMatchesFile(ReadFile(Scratch("events.jsonl")), "infected.events.jsonl");
}

#endif  // _WIN32

}  // namespace
}  // namespace qvhost_test
