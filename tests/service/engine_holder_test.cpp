// The reloadable engine on a real libclamav, over a database folder of the test's own: a
// signature added is found after a reload and not before, a broken database keeps the engine
// loaded before, a message in flight keeps its engine, the watcher reloads on request and after
// its interval, and scans go on from many threads through reloads (the thread sanitizer runs
// that one).
#include "service/engine_holder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvservice::EngineHolder;
using qvservice::LogPriority;
using Result = EngineHolder::ReloadResult;

// Hex of the text a signature matches.
std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char byte : text) {
    // A plain char may be signed; without the cast a byte above 0x7F could give a negative index
    // into the digits.
    const auto c = static_cast<unsigned char>(byte);
    // High half first: Q is 0x51 and becomes 51, the byte order a signature's hex text is read in.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

const std::string kBaseMarker = "QVMAIL-HOLDER-TEST-BASE-MARKER";
const std::string kNewMarker = "QVMAIL-HOLDER-TEST-NEW-MARKER";
// The signatures are written without the last part of these names: libclamav adds .UNOFFICIAL to
// detections from databases that are not signed.
const std::string kBase = "Qvmail.Test.HolderBase.UNOFFICIAL";
const std::string kNew = "Qvmail.Test.HolderNew.UNOFFICIAL";

// Gives each test a database folder of its own and collects the log lines of its holders. The log
// callback keeps a pointer to the fixture, so a holder must end before the fixture does; the tests
// keep theirs in local variables.
class EngineHolderTest : public testing::Test {
 protected:
  // Writes one signature before any holder is made, as the holder loads the folder when it is
  // constructed.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvservice-db-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name only
    // after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    Write("base.ndb", "Qvmail.Test.HolderBase:0:*:" + Hex(kBaseMarker) + "\n");
  }
  // Runs after the test's local variables are gone, so no holder of the test still watches the
  // folder.
  void TearDown() override { fs::remove_all(folder_); }

  void Write(const std::string& name, const std::string& content) {
    // Written aside and renamed in, as a database updater does.
    const fs::path aside = folder_ / (name + ".part");
    // The stream is a temporary: it is closed, and its content flushed, at the end of this
    // statement, before the rename.
    std::ofstream(aside, std::ios::binary) << content;
    // The aside file lies in the same folder, so the rename replaces the name in one step and a
    // reader sees either the old content or the whole new one.
    fs::rename(aside, folder_ / name);
  }
  void AddNewSignature() { Write("new.ndb", "Qvmail.Test.HolderNew:0:*:" + Hex(kNewMarker) + "\n"); }

  // The holder loads the database while it is constructed, so loads() is 1 from the start and the
  // tests count on from there. Several holders made in one test share the folder and the log.
  std::unique_ptr<EngineHolder> MakeHolder(qvservice::HolderPolicy policy = {}) {
    qvmail::EngineOptions options;
    options.database = folder_.string();
    return std::make_unique<EngineHolder>(
        options, nullptr,
        [this](LogPriority priority, std::string_view line) {
          // The watcher logs from its own thread while the test may be reading the log.
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_.emplace_back(priority, std::string(line));
        },
        policy);
  }
  // A check that sees the database changed, then the next that finds it held still.
  static Result CheckTwice(EngineHolder& holder) {
    // A first result other than kSettling is given back as it is, so a change that goes unnoticed
    // shows up as kUnchanged in the test. No pause is needed between the two checks: still means
    // equal to what the check before saw.
    const Result first = holder.Reload(false);
    if (first != Result::kSettling) return first;
    return holder.Reload(false);
  }
  // Gives a copy taken under the lock, so that a test can walk through it while the watcher goes
  // on logging.
  std::vector<std::pair<LogPriority, std::string>> Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  // The detections of `content` by the holder's current engine.
  static std::vector<std::string> Found(const qvmail::ScanEngine& engine, const std::string& content) {
    // The content is one plain text, so its detections are in the first result; an empty list
    // means nothing was found.
    return engine.Scan(content, "part.txt").front().detections;
  }

  // Waits (up to 30 s) until the holder has made `loads` loads.
  static bool WaitForLoads(const EngineHolder& holder, uint64_t loads) {
    // The steady clock is used so that a change of the system time neither shortens nor stretches
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (holder.loads() < loads && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more after the loop, so that a load finished during the last sleep still counts.
    return holder.loads() >= loads;
  }

  fs::path folder_;
  std::mutex log_mutex_;
  std::vector<std::pair<LogPriority, std::string>> log_;
};

using Strings = std::vector<std::string>;

TEST_F(EngineHolderTest, ASignatureAddedIsFoundAfterAReloadAndOnlyThen) {
  const auto holder = MakeHolder();
  EXPECT_EQ(holder->Reload(false), Result::kUnchanged);
  EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{});
  AddNewSignature();
  EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{}) << "no reload yet";
  EXPECT_EQ(holder->Reload(false), Result::kSettling);
  EXPECT_EQ(holder->Reload(false), Result::kReloaded);
  EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{kNew});
  EXPECT_EQ(Found(*holder->Current(), kBaseMarker), Strings{kBase});
  // One signature from base.ndb and one from new.ndb.
  EXPECT_EQ(holder->Current()->info().signatures, 2u);
  // The load in the constructor and one reload; the checks that found nothing or were still
  // settling add none.
  EXPECT_EQ(holder->loads(), 2u);
  EXPECT_EQ(holder->Reload(false), Result::kUnchanged);
  // A forced reload loads again although the check just before found nothing changed.
  EXPECT_EQ(holder->Reload(true), Result::kReloaded) << "forced";

  const auto log = Log();
  // Just the two reloads are logged: the first load, the unchanged checks and the settling one
  // write no line to this log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].first, LogPriority::kInfo);
  EXPECT_EQ(log[0].second, "engine reloaded (the database changed): 2 signatures from '" +
                               folder_.string() + "', libclamav " +
                               holder->Current()->info().engine_version);
  EXPECT_EQ(log[1].second.rfind("engine reloaded (on request): 2 signatures", 0), 0u) << log[1].second;
}

TEST_F(EngineHolderTest, AFileThatIsNoDatabaseChangesNothing) {
  // The holder is made first, so the two files are new to it. kUnchanged, not kSettling, shows
  // that their names alone keep them out of the comparison.
  const auto holder = MakeHolder();
  Write("freshclam.dat", "state");
  Write("notes.txt", "x");
  EXPECT_EQ(holder->Reload(false), Result::kUnchanged);
  // A database file rewritten in place, same size, changes it.
  Write("base.ndb", "Qvmail.Test.HolderBase:0:*:" + Hex(kNewMarker.substr(0, kBaseMarker.size())) + "\n");
  EXPECT_EQ(CheckTwice(*holder), Result::kReloaded);
}

TEST_F(EngineHolderTest, ABrokenDatabaseKeepsTheEngineLoadedBefore) {
  const auto holder = MakeHolder();
  // Holds the engine itself, so that the comparisons further down are of the object and not merely
  // of what it finds.
  const auto before = holder->Current();
  Write("broken.ndb", "Qvmail.Test.Broken:0:*:zz-not-hex\n");
  EXPECT_EQ(CheckTwice(*holder), Result::kFailed);
  EXPECT_EQ(holder->Current(), before);
  EXPECT_EQ(Found(*holder->Current(), kBaseMarker), Strings{kBase});
  // A failed load is not counted.
  EXPECT_EQ(holder->loads(), 1u);
  // The same broken folder is not tried again at every check; a forced reload tries it.
  EXPECT_EQ(holder->Reload(false), Result::kUnchanged);
  // Force skips the comparison with the database last tried, so the broken file is read and fails
  // again.
  EXPECT_EQ(holder->Reload(true), Result::kFailed);
  // Nor is an emptied folder taken.
  fs::remove(folder_ / "broken.ndb");
  fs::remove(folder_ / "base.ndb");
  // The folder now holds no database file at all. That counts as a failed load, not as an engine
  // with no signatures, which would find nothing in any message.
  EXPECT_EQ(CheckTwice(*holder), Result::kFailed);
  EXPECT_EQ(holder->Current(), before);
  // The failures do not stick: a good file makes the folder different from the one last tried, and
  // the next two checks load it.
  AddNewSignature();
  EXPECT_EQ(CheckTwice(*holder), Result::kReloaded);
  EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{kNew});

  const auto log = Log();
  // Three failures and the reload at the end. The check that gave kUnchanged wrote no line.
  ASSERT_EQ(log.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].first, LogPriority::kError) << log[i].second;
    EXPECT_NE(log[i].second.find("failed, the engine loaded before keeps serving: scan database '" +
                                 folder_.string() + "'"),
              std::string::npos)
        << log[i].second;
  }
  // The third failure is that of the emptied folder.
  EXPECT_NE(log[2].second.find("holds no database files"), std::string::npos) << log[2].second;
}

TEST_F(EngineHolderTest, AMessageInFlightFinishesOnTheEngineItBeganWith) {
  const auto holder = MakeHolder();
  // This shared pointer is what keeps the old engine alive: the holder replaces its own, and the
  // engine goes once the last user has let go.
  const std::shared_ptr<const qvmail::ScanEngine> in_flight = holder->Current();
  AddNewSignature();
  ASSERT_EQ(CheckTwice(*holder), Result::kReloaded);
  EXPECT_NE(holder->Current(), in_flight);
  EXPECT_EQ(Found(*in_flight, kNewMarker), Strings{}) << "the old engine, still alive";
  EXPECT_EQ(Found(*in_flight, kBaseMarker), Strings{kBase});
  EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{kNew});
}

TEST_F(EngineHolderTest, TheWatcherReloadsAfterItsIntervalAndOnRequest) {
  const auto holder = MakeHolder();
  // A change must be seen by two checks in a row, so at an interval of one second the reload takes
  // about two intervals, well inside the wait.
  holder->StartWatching(std::chrono::seconds(1));
  AddNewSignature();
  ASSERT_TRUE(WaitForLoads(*holder, 2));
  EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{kNew});

  // This holder is made after the signature was added and so has it from its first load; the count
  // of loads reaching 2 is what shows that the request was served.
  const auto on_request = MakeHolder();
  on_request->StartWatching(std::chrono::seconds(0));  // no checks: requests only
  on_request->RequestReload();
  ASSERT_TRUE(WaitForLoads(*on_request, 2));
  EXPECT_EQ(Found(*on_request->Current(), kNewMarker), Strings{kNew});
}

TEST_F(EngineHolderTest, WithoutARequestOrAnIntervalNothingIsReloaded) {
  const auto holder = MakeHolder();
  holder->StartWatching(std::chrono::seconds(0));
  AddNewSignature();
  // Longer than the one-second interval used in the other tests, to give an unwanted check time to
  // happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(holder->loads(), 1u);
}

// Many threads take the current engine per "message" and scan with it while the engine is
// reloaded under them; every scan finds what its engine holds.
TEST_F(EngineHolderTest, ConcurrentScansGoOnThroughReloads) {
  const auto holder = MakeHolder();
  // An interval of 0 leaves only requests, so each load can be accounted for at the end.
  holder->StartWatching(std::chrono::seconds(0));
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        // Taken anew for each round and held to its end, so a reload in the middle of a scan
        // cannot free the engine in use.
        const auto engine = holder->Current();
        // The base signature is in every engine loaded here, so each scan must find it whichever
        // engine it got.
        if (Found(*engine, kBaseMarker) != Strings{kBase}) ++wrong;
        ++scans;
      }
    });
  }
  // Each request waits for its load before the next is made, so three requests give three loads,
  // numbers 2 to 4.
  for (uint64_t reload = 2; reload <= 4; ++reload) {
    holder->RequestReload();
    ASSERT_TRUE(WaitForLoads(*holder, reload));
  }
  // Called on the test's own thread while the watcher is running and the others scan, so both ways
  // into a reload are used.
  EXPECT_EQ(holder->Reload(true), Result::kReloaded);
  done = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // Without at least one scan the count of wrong ones would prove nothing.
  EXPECT_GT(scans, 0);
  // One load in the constructor, three requested and one forced.
  EXPECT_EQ(holder->loads(), 5u);
}

TEST_F(EngineHolderTest, ADatabaseIsReloadedOnlyOnceItHeldStillAcrossTwoChecks) {
  const auto holder = MakeHolder();
  AddNewSignature();
  EXPECT_EQ(holder->Reload(false), Result::kSettling);
  // Still being written: each check sees it different from the one before.
  Write("new.ndb", "Qvmail.Test.HolderNew:0:*:" + Hex(kNewMarker) + "\n" + "Qvmail.Test.Half:0:*:");
  EXPECT_EQ(holder->Reload(false), Result::kSettling);
  // This restores the content of the first check, but the check before this one saw the longer
  // file, so it counts as changed once more. Only the next check finds the same state twice in a
  // row and loads.
  AddNewSignature();
  EXPECT_EQ(holder->Reload(false), Result::kSettling);
  EXPECT_EQ(holder->loads(), 1u);
  EXPECT_EQ(holder->Reload(false), Result::kReloaded);
  EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{kNew});
}

// A folder of `count` signatures cut down to fewer: refused, the running engine kept, unless the
// policy takes the drop.
TEST_F(EngineHolderTest, ASharpFallInSignaturesIsRefusedUnlessThePolicyTakesIt) {
  // Each line is a hash, a file size and a name, the form of an .hdb file. The hash is cut to 32
  // hex digits, the length of an MD5.
  const auto lines = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += Hex("QVMAIL-HOLDER-HASH-" + std::to_string(i)).substr(0, 32) + ":99:Qvmail.Test.H" + std::to_string(i) + "\n";
    return text;
  };
  struct Case {
    int after;
    uint32_t max_drop;
    Result expected;
  };
  // The fall is measured against the signatures now serving. From 100 to 2 is 98 percent, over the
  // 50 allowed; to 60 is 40 percent and passes; a limit of 100 takes any fall, and a limit of 0
  // refuses even the loss of one.
  for (const Case& c : {Case{2, 50, Result::kRefused}, Case{60, 50, Result::kReloaded},
                        Case{2, 100, Result::kReloaded}, Case{99, 0, Result::kRefused}}) {
    SCOPED_TRACE(std::to_string(c.after) + " of 100 at " + std::to_string(c.max_drop) + "%");
    // Written again in each round, as the round before removed it; with the 99 lines of many.hdb
    // it makes 100 signatures.
    Write("base.ndb", "Qvmail.Test.HolderBase:0:*:" + Hex(kBaseMarker) + "\n");
    Write("many.hdb", lines(99));
    qvservice::HolderPolicy policy;
    policy.max_signature_drop = c.max_drop;
    const auto holder = MakeHolder(policy);
    ASSERT_EQ(holder->Current()->info().signatures, 100u);
    // Removed so that the signatures left are just those of many.hdb, and the new count is
    // c.after.
    fs::remove(folder_ / "base.ndb");
    Write("many.hdb", lines(c.after));  // cut short at a line boundary
    EXPECT_EQ(CheckTwice(*holder), c.expected);
    // After a refusal the old engine still serves, with all 100 signatures.
    const uint32_t serving = c.expected == Result::kRefused ? 100u : static_cast<uint32_t>(c.after);
    EXPECT_EQ(holder->Current()->info().signatures, serving);
    if (c.expected == Result::kRefused) {
      // The log gathers the lines of all rounds, so only the last one belongs to this case.
      const auto log = Log();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back().first, LogPriority::kWarning);
      EXPECT_NE(log.back().second.find("fell from 100 to " + std::to_string(c.after)), std::string::npos)
          << log.back().second;
      // Not tried again until the database changes again; forced, refused again.
      EXPECT_EQ(holder->Reload(false), Result::kUnchanged);
      // Force skips the check for a change but not the limit on the fall.
      EXPECT_EQ(holder->Reload(true), Result::kRefused);
    }
  }
}

// A FIFO named as a database: left out of every load, and neither a load, the watcher nor the
// holder's end waits on it.
TEST_F(EngineHolderTest, AFifoNamedAsADatabaseIsLeftOutAndBlocksNothing) {
  // The limit of 25 seconds lies below the 30 that WaitForLoads allows. The inner block ends the
  // holder before the time is taken, so a destructor that hangs is caught as well.
  const auto started = std::chrono::steady_clock::now();
  {
    // No process writes to the FIFO, so an ordinary open for reading would wait without end.
    ASSERT_EQ(mkfifo((folder_ / "evil.hdb").c_str(), 0600), 0);
    const auto holder = MakeHolder();
    EXPECT_EQ(Found(*holder->Current(), kBaseMarker), Strings{kBase});
    holder->StartWatching(std::chrono::seconds(1));
    AddNewSignature();
    ASSERT_TRUE(WaitForLoads(*holder, 2));
    EXPECT_EQ(Found(*holder->Current(), kNewMarker), Strings{kNew});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST_F(EngineHolderTest, SignaturesOlderThanThePolicyAreWarnedOf) {
  // The database's age is its newest file's, for files without a build time of their own.
  const auto ten_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
  // base.ndb is the only file in the folder, so its time is the age of the whole database. It is
  // set before the holder is made, because the first load reads it.
  fs::last_write_time(folder_ / "base.ndb", ten_days_ago);
  const auto holder = MakeHolder();
  // With the default policy the limit is 7 days, as the expected text shows, and 10 days are over
  // it.
  const std::optional<std::string> warning = holder->AgeWarning();
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find("'" + folder_.string() + "' are 10 days old (more than --max-database-age 7)"),
            std::string::npos)
      << *warning;
  // The watcher says so again at every check.
  holder->StartWatching(std::chrono::seconds(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Counts by priority and text together, so that other lines of the watcher do not add to it.
  const auto warnings = [this] {
    int count = 0;
    for (const auto& [priority, line] : Log()) count += priority == LogPriority::kWarning && line.find("10 days old") != std::string::npos;
    return count;
  };
  // Two are waited for, since one alone would not show that the warning is repeated.
  while (warnings() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(warnings(), 2);

  qvservice::HolderPolicy lenient;
  // A limit of 30 days covers the 10 of this database.
  lenient.max_age_days = 30;
  EXPECT_EQ(MakeHolder(lenient)->AgeWarning(), std::nullopt);
  lenient.max_age_days = 0;
  EXPECT_EQ(MakeHolder(lenient)->AgeWarning(), std::nullopt) << "0: never";

  // Without a build time the age cannot be told: it is named unknown, and no warning is given
  // whatever the limit.
  qvmail::EngineInfo unknown;
  EXPECT_EQ(qvservice::DatabaseAge(unknown, 1000000), "unknown");
  EXPECT_EQ(qvservice::DatabaseAgeWarning(unknown, 7, 1000000), std::nullopt);
  qvmail::EngineInfo fresh;
  fresh.built = 1000000;
  // Days are counted whole: 86399 seconds are one short of a day, 86400 make the first.
  EXPECT_EQ(qvservice::DatabaseAge(fresh, 1000000 + 86399), "less than a day");
  EXPECT_EQ(qvservice::DatabaseAge(fresh, 1000000 + 86400), "1 day");
}

// A concurrent reload holds two engines at once, so the memory available must cover a second one
// with something to spare: 1250 MiB are enough for an engine of 1000, 1200 are not. A zero for
// either figure leaves the wanted mode as it is, and a wanted blocking reload stays blocking
// however much memory there is.
TEST(ReloadMode, AConcurrentReloadThatWouldNotFitIsBlocking) {
  using qvservice::ReloadMode;
  struct Case {
    ReloadMode wanted;
    uint64_t available, engine;
    ReloadMode expected;
  };
  const uint64_t mib = 1 << 20;
  for (const Case& c : {Case{ReloadMode::kConcurrent, 4000 * mib, 1000 * mib, ReloadMode::kConcurrent},
                        Case{ReloadMode::kConcurrent, 1250 * mib, 1000 * mib, ReloadMode::kConcurrent},
                        Case{ReloadMode::kConcurrent, 1200 * mib, 1000 * mib, ReloadMode::kBlocking},
                        Case{ReloadMode::kConcurrent, 0, 1000 * mib, ReloadMode::kConcurrent},
                        Case{ReloadMode::kConcurrent, 10 * mib, 0, ReloadMode::kConcurrent},
                        Case{ReloadMode::kBlocking, 4000 * mib, 1 * mib, ReloadMode::kBlocking}}) {
    EXPECT_EQ(qvservice::ChooseReloadMode(c.wanted, c.available, c.engine), c.expected)
        << c.available / mib << " MiB available, engine " << c.engine / mib << " MiB";
  }
  EXPECT_EQ(qvservice::ReloadModeNamed("blocking"), ReloadMode::kBlocking);
  // Names are matched exactly, case included; any other gives no mode.
  EXPECT_EQ(qvservice::ReloadModeNamed("Blocking"), std::nullopt);
  EXPECT_GT(qvservice::AvailableMemory(), 0u);
}

// A blocking reload frees the running engine once the message on it is done, and only then
// loads; a message meanwhile gets no engine (never an unscanned pass) or waits for the new one.
TEST_F(EngineHolderTest, ABlockingReloadFreesTheOldEngineFirstAndMessagesWait) {
  qvservice::HolderPolicy policy;
  policy.reload = qvservice::ReloadMode::kBlocking;
  const auto holder = MakeHolder(policy);
  std::shared_ptr<const qvmail::ScanEngine> in_flight = holder->Current();
  // A weak pointer sees whether the old engine has been freed without keeping it alive itself.
  const std::weak_ptr<const qvmail::ScanEngine> old = in_flight;
  AddNewSignature();
  // Reload does not return while in_flight is held, so it needs a thread of its own; called here
  // it would wait for a pointer that this same thread has yet to let go.
  std::thread reload([&] { EXPECT_EQ(holder->Reload(true), Result::kReloaded); });
  // Gives the reload time to withdraw the old engine before the checks that follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(holder->loads(), 1u) << "the load waits for the message on the old engine";
  // The wait ends after 50 ms with a null pointer, which callers must be ready for.
  EXPECT_EQ(holder->Current(std::chrono::milliseconds(50)), nullptr) << "no engine meanwhile";
  // Withdrawn from new messages, the old engine still works for the one that holds it.
  EXPECT_EQ(Found(*in_flight, kBaseMarker), Strings{kBase});
  // Drops the last reference to the old engine, and with it the one thing the load was waiting
  // for.
  in_flight.reset();
  const auto waiting = holder->Current(std::chrono::seconds(30));
  // Joined before the checks, so that the reload has finished and its log line is written.
  reload.join();
  EXPECT_TRUE(old.expired());
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(Found(*waiting, kNewMarker), Strings{kNew});
  EXPECT_EQ(Log().back().second.rfind("engine reloaded (on request, blocking): 2 signatures", 0), 0u)
      << Log().back().second;
}

TEST_F(EngineHolderTest, AFailedBlockingReloadLeavesNoEngineUntilOneLoads) {
  qvservice::HolderPolicy policy;
  policy.reload = qvservice::ReloadMode::kBlocking;
  const auto holder = MakeHolder(policy);
  Write("broken.ndb", "Qvmail.Test.Broken:0:*:zz-not-hex\n");
  // The old engine was freed before the load was tried, so unlike a concurrent reload there is
  // none to go back to.
  EXPECT_EQ(holder->Reload(true), Result::kFailed);
  const auto started = std::chrono::steady_clock::now();
  // No load is under way that could be waited for, so the null pointer comes without delay.
  EXPECT_EQ(holder->Current(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "at once";
  EXPECT_EQ(Log().back().first, LogPriority::kError);
  fs::remove(folder_ / "broken.ndb");
  // Removing the broken file changes the database again, so ordinary checks bring an engine back
  // without a forced reload.
  EXPECT_EQ(CheckTwice(*holder), Result::kReloaded);
  ASSERT_NE(holder->Current(), nullptr);
  EXPECT_EQ(Found(*holder->Current(), kBaseMarker), Strings{kBase});
}

TEST_F(EngineHolderTest, TheSummaryNamesTheSignaturesTheDatabaseAndItsVersions) {
  qvmail::EngineInfo info;
  info.signatures = 8700000;
  info.database = "/var/lib/clamav";
  // Of each entry the summary shows the file name and the first number, the version; the larger
  // number after it does not appear.
  info.versions = {{"bytecode.cvd", 335, 91, ""}, {"daily.cld", 27431, 2070000, ""}, {"main.cvd", 62, 6647427, ""}};
  info.engine_version = "1.4.2";
  EXPECT_EQ(qvservice::EngineSummary(info),
            "8700000 signatures from '/var/lib/clamav' (bytecode.cvd 335, daily.cld 27431, main.cvd 62), libclamav 1.4.2");
  info.test_signatures_only = true;
  // Emptied so that the note on test signatures stands alone in the brackets.
  info.versions.clear();
  EXPECT_EQ(qvservice::EngineSummary(info),
            "8700000 signatures from '/var/lib/clamav' (test signatures only), libclamav 1.4.2");
}

}  // namespace
