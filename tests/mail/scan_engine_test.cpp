// The scan engine on a real libclamav loaded with the project's test signatures: the objects and
// statuses of a table of samples, the limits, every packed and archived form of the clam.exe
// test file, database errors, the engine's messages and temporary folder, and many threads at
// once, and a scan that fails for want of temporary space. The engines are loaded once per
// program.
#include "mail/scan_engine.h"

#include <clamav.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <tuple>

#include "mail/scan_objects.h"
#include "tests/mail/mail_samples.h"

namespace qvmail {

bool operator==(const ScannedObject& a, const ScannedObject& b) {
  return a.name == b.name && a.status == b.status && a.detections == b.detections &&
         a.incomplete == b.incomplete;
}

void PrintTo(const ScannedObject& object, std::ostream* out) {
  *out << "{\"" << object.name << "\", " << static_cast<int>(object.status) << ", [";
  for (const std::string& name : object.detections) *out << name << " ";
  *out << "], \"" << object.incomplete << "\"}";
}

}  // namespace qvmail

namespace {

namespace fs = std::filesystem;
using qvmail::EngineError;
using qvmail::EngineOptions;
using qvmail::ObjectStatus;
using qvmail::ScanEngine;
using qvmail::ScannedObject;
using qvmail_test::SampleFolder;

const std::string kEicar = "Qvmail.Test.EICAR.UNOFFICIAL";
const std::string kClamExe = "Qvmail.Test.ClamExe.UNOFFICIAL";
const std::string kSuspicious = "Heuristics.Qvmail.Test.Suspicious.UNOFFICIAL";
const std::string kUnwanted = "PUA.Qvmail.Test.Unwanted.UNOFFICIAL";
const std::string kTestFiles = QV_CLAMAV_TESTFILES;

ScannedObject Clean(const std::string& name) { return {name, ObjectStatus::kClean, {}, {}}; }
ScannedObject Found(const std::string& name, ObjectStatus status, std::vector<std::string> found) {
  return {name, status, std::move(found), {}};
}
ScannedObject Incomplete(const std::string& name, const std::string& why) {
  return {name, ObjectStatus::kIncomplete, {}, why};
}

// The engines' messages, from any thread.
std::mutex log_mutex;
std::vector<std::string> log_lines;
void Collect(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.push_back(line);
}

const SampleFolder& Samples() {
  static const SampleFolder folder;
  return folder;
}

std::unique_ptr<ScanEngine> LoadTestEngine(const qvmail::EngineLimits& limits) {
  EngineOptions options;
  options.database = qvmail::DefaultTestSignatures();
  options.limits = limits;
  return ScanEngine::Load(options, Collect);
}

// The engine most tests share, with the default limits.
const ScanEngine& SharedEngine() {
  static const std::unique_ptr<ScanEngine> engine = LoadTestEngine({});
  return *engine;
}

struct Sample {
  std::string label;
  std::string name;     // object 1's name
  std::string content;
  std::vector<ScannedObject> expected;
};

// Every sample of the main table, built once.
const std::vector<Sample>& SampleTable() {
  static const std::vector<Sample> table = [] {
    const SampleFolder& s = Samples();
    const std::string padded = qvmail_test::PaddedEicar();
    const std::string inner = s.Zip({{"eicar.com", padded}});
    return std::vector<Sample>{
        {"clean text", "notes.txt", "Meeting at ten.\n", {Clean("notes.txt")}},
        {"empty part", "empty.txt", "", {Clean("empty.txt")}},
        {"clean zip", "photos.zip", s.Zip({{"a.txt", "First page of the list.\n"}, {"b.txt", "Second page.\n"}}),
         {Clean("photos.zip"), Clean("photos.zip/a.txt"), Clean("photos.zip/b.txt")}},
        {"EICAR", "eicar.com", qvmail_test::Eicar(),
         {Found("eicar.com", ObjectStatus::kInfected, {kEicar})}},
        {"EICAR in a zip in a zip", "invoice.zip",
         s.Zip({{"inner.zip", inner}, {"readme.txt", "Read me.\n"}}),
         {Clean("invoice.zip"), Clean("invoice.zip/inner.zip"),
          Found("invoice.zip/inner.zip/eicar.com", ObjectStatus::kInfected, {kEicar}),
          Clean("invoice.zip/readme.txt")}},
        {"several infected files in one zip", "batch.zip",
         s.Zip({{"a.com", padded}, {"clean.txt", "Nothing.\n"}, {"b.com", padded + "b"},
                {"c.com", "c" + padded}}),
         {Clean("batch.zip"), Found("batch.zip/a.com", ObjectStatus::kInfected, {kEicar}),
          Clean("batch.zip/clean.txt"), Found("batch.zip/b.com", ObjectStatus::kInfected, {kEicar}),
          Found("batch.zip/c.com", ObjectStatus::kInfected, {kEicar})}},
        // A stored entry's bytes are the archive's bytes too: both match.
        {"EICAR stored uncompressed in a zip", "stored.zip",
         s.Zip({{"eicar.com", qvmail_test::Eicar()}}, "", true),
         {Found("stored.zip", ObjectStatus::kInfected, {kEicar}),
          Found("stored.zip/eicar.com", ObjectStatus::kInfected, {kEicar})}},
        {"encrypted zip", "locked.zip", s.Zip({{"eicar.com", padded}}, "secret"),
         {Incomplete("locked.zip", "Heuristics.Encrypted.Zip")}},
        {"encrypted zip inside a zip", "outer.zip",
         s.Zip({{"locked.zip", s.Zip({{"a.txt", "a"}, {"b.txt", "b"}}, "secret")},
                {"note.txt", "Password by phone.\n"}}),
         {Clean("outer.zip"), Incomplete("outer.zip/locked.zip", "Heuristics.Encrypted.Zip"),
          Clean("outer.zip/note.txt")}},
        {"suspicious marker", "report.txt", "see " + qvmail_test::SuspiciousMarker() + "\n",
         {Found("report.txt", ObjectStatus::kSuspicious, {kSuspicious})}},
        {"potentially unwanted marker", "tool.txt", qvmail_test::UnwantedMarker(),
         {Found("tool.txt", ObjectStatus::kSuspicious, {kUnwanted})}},
        {"all three in one file", "mixed.txt",
         qvmail_test::SuspiciousMarker() + " " + qvmail_test::UnwantedMarker() + " " +
             qvmail_test::Eicar(),
         {Found("mixed.txt", ObjectStatus::kInfected, {kSuspicious, kUnwanted, kEicar})}},
        {"nameless unpacked file", "tool.exe.bz2",
         qvmail_test::ReadFile(kTestFiles + "/clam.exe.bz2"),
         {Clean("tool.exe.bz2"),
          Found("tool.exe.bz2/[msexe 1]", ObjectStatus::kInfected, {kClamExe})}},
        {"nameless layer between named ones", "tools.tar.gz",
         qvmail_test::ReadFile(kTestFiles + "/clam.tar.gz"),
         {Clean("tools.tar.gz"), Clean("tools.tar.gz/[posix_tar 1]"),
          Found("tools.tar.gz/[posix_tar 1]/clam.exe", ObjectStatus::kInfected, {kClamExe})}},
        {"entry name not UTF-8", "names.zip", s.Zip({{"caf\xe9.com", padded}}),
         {Clean("names.zip"),
          Found("names.zip/caf\xef\xbf\xbd.com", ObjectStatus::kInfected, {kEicar})}},
    };
  }();
  return table;
}

// Each sample twice: a clean-file cache would hide a clean archive's files the second time.
TEST(ScanEngine, SamplesGiveEachObjectItsStatus) {
  for (const Sample& sample : SampleTable()) {
    SCOPED_TRACE(sample.label);
    EXPECT_EQ(SharedEngine().Scan(sample.content, sample.name), sample.expected);
    EXPECT_EQ(SharedEngine().Scan(sample.content, sample.name), sample.expected) << "again";
  }
}

TEST(ScanEngine, ManyThreadsOnOneEngineSeeWhatOneThreadSees) {
  const std::vector<Sample>& table = SampleTable();
  std::vector<std::vector<ScannedObject>> alone;
  for (const Sample& sample : table) alone.push_back(SharedEngine().Scan(sample.content, sample.name));

  std::atomic<int> differences{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 3; ++round) {
        for (size_t i = 0; i < table.size(); ++i) {
          const size_t at = (i + t) % table.size();  // threads in different places of the table
          if (SharedEngine().Scan(table[at].content, table[at].name) != alone[at]) ++differences;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(differences.load(), 0);
}

// Bytes alone: a signature in them matches, a zip is not opened, and header fields the mail
// reader would stop at (too many Content-Type parameters) are only bytes.
TEST(ScanEngine, ScanBytesMatchesTheBytesWithoutParsing) {
  std::string fields = "Received: by example.net\nContent-Type: text/html";
  for (int i = 0; i < 1000; ++i) fields += " ;";
  fields += "\n";
  const std::vector<Sample> samples = {
      {"test file in a field", "blocks", fields + "X-Note: " + qvmail_test::Eicar() + "\n\n",
       {Found("blocks", ObjectStatus::kInfected, {kEicar})}},
      {"zip", "e.zip", Samples().Zip({{"eicar.com", qvmail_test::PaddedEicar()}}), {Clean("e.zip")}},
      {"many parameters", "blocks", fields + "\n", {Clean("blocks")}},
  };
  for (const Sample& sample : samples) {
    EXPECT_EQ(SharedEngine().ScanBytes(sample.content, sample.name), sample.expected) << sample.label;
  }
  EXPECT_NE(SharedEngine().Scan(samples[2].content, "blocks"), samples[2].expected)
      << "the engine's mail reader no longer stops at many parameters: find another sample";
}

// Small limits, each reached by one sample.
TEST(ScanEngine, ALimitReachedMakesTheObjectIncomplete) {
  qvmail::EngineLimits limits;
  limits.max_file_size = 4096;
  limits.max_scan_size = 1 << 20;
  limits.max_recursion = 3;
  limits.max_files = 4;
  const std::unique_ptr<ScanEngine> engine = LoadTestEngine(limits);
  EXPECT_EQ(engine->limits().max_files, 4u);

  const SampleFolder& s = Samples();
  std::string deep = s.Zip({{"level5.txt", "deep\n"}});
  for (int level = 4; level >= 1; --level) {
    deep = s.Zip({{"level" + std::to_string(level) + ".zip", deep}});
  }
  const std::vector<Sample> table = {
      {"part over the file size", "big.bin", std::string(5000, 'a'),
       {Incomplete("big.bin", "Heuristics.Limits.Exceeded.MaxFileSize")}},
      // The engine itself skips such a zip entry without an alert: the archive's directory tells.
      {"zip entry over the file size", "big.zip",
       s.Zip({{"small.txt", "small\n"}, {"big.txt", std::string(20000, 'a')}}),
       {Incomplete("big.zip", "Heuristics.Limits.Exceeded.MaxFileSize"), Clean("big.zip/small.txt")}},
      {"too many files", "many.zip",
       s.Zip({{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}, {"4.txt", "4"}, {"5.txt", "5"},
              {"6.txt", "6"}}),
       {Incomplete("many.zip", "Heuristics.Limits.Exceeded.MaxFiles")}},
      {"nested too deep", "deep.zip", deep,
       {Clean("deep.zip"), Clean("deep.zip/level1.zip"),
        Incomplete("deep.zip/level1.zip/level2.zip", "Heuristics.Limits.Exceeded.MaxRecursion")}},
  };
  for (const Sample& sample : table) {
    SCOPED_TRACE(sample.label);
    EXPECT_EQ(engine->Scan(sample.content, sample.name), sample.expected);
  }
}

// With the alerts turned off, an encrypted archive and a limit reached still name themselves in
// `incomplete` but leave the object clean, and no potentially-unwanted signature is loaded;
// what is not an alert (a RAR archive not unpacked, a signature) is as ever.
TEST(ScanEngine, AlertsTurnedOffLeaveTheObjectCleanButNamed) {
  EngineOptions options;
  options.database = qvmail::DefaultTestSignatures();
  options.limits.max_file_size = 4096;
  options.alerts = {false, false, false};
  const std::unique_ptr<ScanEngine> engine = ScanEngine::Load(options, Collect);
  EXPECT_EQ(engine->info().signatures, 3u);

  const SampleFolder& s = Samples();
  auto named = [](const std::string& name, const std::string& why) {
    return ScannedObject{name, ObjectStatus::kClean, {}, why};
  };
  const std::string rar = qvmail_test::StoredRar("a.txt", "a\n");
  const std::vector<Sample> table = {
      {"encrypted zip", "locked.zip", s.Zip({{"eicar.com", qvmail_test::PaddedEicar()}}, "secret"),
       {named("locked.zip", "Heuristics.Encrypted.Zip")}},
      {"part over the file size", "big.bin", std::string(5000, 'a'),
       {named("big.bin", "Heuristics.Limits.Exceeded.MaxFileSize")}},
      {"zip entry over the file size", "big.zip", s.Zip({{"big.txt", std::string(20000, 'a')}}),
       {named("big.zip", "Heuristics.Limits.Exceeded.MaxFileSize")}},
      {"potentially unwanted marker", "tool.txt", qvmail_test::UnwantedMarker(),
       {Clean("tool.txt")}},
      {"EICAR beside the unwanted marker", "mixed.txt",
       qvmail_test::UnwantedMarker() + " " + qvmail_test::Eicar(),
       {Found("mixed.txt", ObjectStatus::kInfected, {kEicar})}},
  };
  for (const Sample& sample : table) {
    SCOPED_TRACE(sample.label);
    EXPECT_EQ(engine->Scan(sample.content, sample.name), sample.expected);
  }
  if (!engine->info().unpacks_rar) {
    EXPECT_EQ(engine->Scan(rar, "a.rar"),
              std::vector<ScannedObject>{Incomplete("a.rar", qvmail::kRarNotUnpacked)});
  }
  // The shared engine, with every alert on, still tags the same samples.
  EXPECT_EQ(SharedEngine().Scan(table[0].content, "locked.zip")[0].status, ObjectStatus::kIncomplete);
  EXPECT_EQ(SharedEngine().Scan(table[3].content, "tool.txt")[0].status, ObjectStatus::kSuspicious);
  EXPECT_EQ(SharedEngine().info().signatures, 4u);
}

// Every file of Debian's clamav-testfiles holds clam.exe packed, archived or encoded some way,
// mail forms included (a mail file, an mbox with a base64 or uuencoded attachment, TNEF, an HTML
// data: link): the engine reads each part as it reads a file, its mail reader on.
TEST(ScanEngine, ClamExeTestFilesInEveryForm) {
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(kTestFiles)) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 44u) << "clamav-testfiles changed";

  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<ScannedObject> objects =
        SharedEngine().Scan(qvmail_test::ReadFile(kTestFiles + "/" + file), file);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects[0].name, file);
    EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [](const ScannedObject& o) {
      return o.status == ObjectStatus::kInfected && o.detections == std::vector<std::string>{kClamExe};
    }));
  }
}

// Debian's libclamav has no unrar module: a RAR archive's files go unseen, so it is incomplete.
TEST(ScanEngine, ARarArchiveIsIncompleteWhenRarIsNotUnpacked) {
  const std::string rar = qvmail_test::StoredRar("clam.exe", qvmail_test::ReadFile(kTestFiles + "/clam.exe"));
  const std::vector<ScannedObject> objects = SharedEngine().Scan(rar, "tools.rar");
  if (SharedEngine().info().unpacks_rar) {
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1], Found("tools.rar/clam.exe", ObjectStatus::kInfected, {kClamExe}));
  } else {
    EXPECT_EQ(objects, std::vector<ScannedObject>{Incomplete("tools.rar", qvmail::kRarNotUnpacked)});
  }
  const std::string zipped = Samples().Zip({{"tools.rar", rar}});
  EXPECT_EQ(SharedEngine().Scan(zipped, "t.zip").at(1).status,
            SharedEngine().info().unpacks_rar ? ObjectStatus::kClean : ObjectStatus::kIncomplete);
}

TEST(ScanEngine, InfoNamesWhatWasLoaded) {
  const qvmail::EngineInfo& info = SharedEngine().info();
  EXPECT_EQ(info.database, qvmail::DefaultTestSignatures());
  EXPECT_FALSE(info.test_signatures_only);
  EXPECT_EQ(info.signatures, 4u);
  EXPECT_EQ(info.engine_version, cl_retver());
}

// A signed database file starts with a 512-byte header line, "ClamAV-VDB:" and its fields.
TEST(ScanEngine, DatabaseVersionsComeFromTheSignedFilesHeaders) {
  const SampleFolder folder;
  auto header = [](const std::string& fields) {
    std::string text = "ClamAV-VDB:" + fields;
    text.resize(512, ' ');
    return text;
  };
  folder.Write("main.cvd", header("16 Sep 2021 08-32 -0400:62:6647427:90:abc:def:builder:1631795553"));
  folder.Write("daily.cld", header("09 Jun 2024 08-29 +0000:27300:2061891:90:abc:def:builder:1717921740"));
  folder.Write("broken.cvd", "not a header");
  folder.Write("local.ndb", "Local.Sig:0:*:414243\n");
  const std::vector<qvmail::DatabaseVersion> versions = qvmail::DatabaseVersions(folder.path());
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].file, "daily.cld");
  EXPECT_EQ(versions[0].version, 27300u);
  EXPECT_EQ(versions[0].signatures, 2061891u);
  EXPECT_EQ(versions[0].built, "09 Jun 2024 08-29 +0000");
  EXPECT_EQ(versions[1].file, "main.cvd");
  EXPECT_EQ(versions[1].version, 62u);
  EXPECT_EQ(qvmail::DatabaseVersions(folder.path() + "/main.cvd").size(), 1u);
  EXPECT_TRUE(qvmail::DatabaseVersions(qvmail::DefaultTestSignatures()).empty());
  EXPECT_TRUE(SharedEngine().info().versions.empty());
}

TEST(ScanEngine, WithoutADatabaseTheTestSignaturesAreLoaded) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(cl_retdbdir(), error)) {
    if (entry.is_regular_file()) GTEST_SKIP() << "this machine has databases in " << cl_retdbdir();
  }
  EngineOptions options;
  options.test_signatures = qvmail::DefaultTestSignatures();
  const std::unique_ptr<ScanEngine> engine = ScanEngine::Load(options, Collect);
  EXPECT_TRUE(engine->info().test_signatures_only);
  EXPECT_EQ(engine->info().database, options.test_signatures);
  EXPECT_EQ(engine->Scan(qvmail_test::Eicar(), "e")[0].status, ObjectStatus::kInfected);
}

// The hex MD5 of `content`.
std::string Md5Hex(const std::string& content) {
  unsigned char out[16];
  unsigned int length = sizeof out;
  cl_hash_data("md5", content.data(), content.size(), out, &length);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  return hex;
}

// An allow-list folder drops a detection by its signature's name or by the file's hash (also
// for a file inside an archive, and whatever the file's detections), names each one it dropped,
// and leaves every other detection as it was; a bad line is refused naming it.
TEST(ScanEngine, TheAllowListDropsListedDetectionsAndNamesEach) {
  const SampleFolder folder;
  fs::create_directory(folder.path() + "/allow");
  const std::string clam = qvmail_test::ReadFile(kTestFiles + "/clam.exe");
  folder.Write("allow/local.ign2", "# names\nQvmail.Test.EICAR\n");
  folder.Write("allow/local.fp", Md5Hex(clam) + ":" + std::to_string(clam.size()) + ":clam.exe is ours\n");
  EngineOptions options;
  options.database = qvmail::DefaultTestSignatures();
  options.allow_list = folder.path() + "/allow";
  const std::unique_ptr<ScanEngine> engine = ScanEngine::Load(options, Collect);
  EXPECT_EQ(engine->info().allow_files, (std::vector<std::string>{"local.fp", "local.ign2"}));

  const std::vector<ScannedObject> eicar = engine->Scan(qvmail_test::Eicar(), "e.com");
  EXPECT_EQ(eicar[0].status, ObjectStatus::kClean);
  EXPECT_EQ(eicar[0].allowed, (std::vector<std::string>{kEicar + " (name on the allow-list)"}));
  const std::vector<ScannedObject> zipped = engine->Scan(folder.Zip({{"clam.exe", clam}}), "c.zip");
  ASSERT_EQ(zipped.size(), 2u);
  EXPECT_EQ(zipped[1].status, ObjectStatus::kClean);
  EXPECT_EQ(zipped[1].allowed, (std::vector<std::string>{kClamExe + " (file on the allow-list: clam.exe is ours)"}));
  const std::vector<ScannedObject> other = engine->Scan(qvmail_test::UnwantedMarker(), "u.txt");
  EXPECT_EQ(other[0].detections, (std::vector<std::string>{kUnwanted}));
  EXPECT_TRUE(other[0].allowed.empty());

  for (const auto& [line, fault] : std::vector<std::pair<std::string, std::string>>{
           {"abc:12:x", "the hash has 3 digits, not 32"},
           {Md5Hex(clam) + ":many:x", "the size is neither a number nor '*'"},
           {Md5Hex(clam), "not HASH:SIZE:NAME"}}) {
    SCOPED_TRACE(line);
    const std::string bad = folder.Write("allow/bad.fp", "\n" + line + "\n");
    try {
      ScanEngine::Load(options, Collect);
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(bad + ":2: " + fault), std::string::npos) << e.what();
    }
  }
}

// The engine reads a database folder's other files too, as it reads them from the folder itself:
// an .ign2 beside the signatures drops the signature it names at load.
TEST(ScanEngine, AnIgnoreFileInTheDatabaseFolderIsTheEnginesOwn) {
  const SampleFolder folder;
  fs::create_directory(folder.path() + "/db");
  for (const char* name : {"qvmail-test.ndb", "qvmail-test.hdb"}) {
    folder.Write(std::string("db/") + name, qvmail_test::ReadFile(qvmail::DefaultTestSignatures() + "/" + name));
  }
  folder.Write("db/local.ign2", "Qvmail.Test.EICAR\n");
  EngineOptions options;
  options.database = folder.path() + "/db";
  const std::unique_ptr<ScanEngine> engine = ScanEngine::Load(options, Collect);
  EXPECT_EQ(engine->Scan(qvmail_test::Eicar(), "e.com")[0].status, ObjectStatus::kClean);
  EXPECT_EQ(engine->Scan(qvmail_test::SuspiciousMarker(), "s.txt")[0].detections,
            (std::vector<std::string>{kSuspicious}));
}

TEST(ScanEngine, ABadDatabaseOrLimitIsOneLineNamingIt) {
  const SampleFolder folder;
  fs::create_directory(folder.path() + "/empty");
  fs::create_directory(folder.path() + "/other");
  folder.Write("other/readme.txt", "no signatures here\n");
  const std::string malformed = folder.Write("bad.ndb", "this is not a signature\n");
  const std::string empty = folder.Write("empty.ndb", "");
  struct Case {
    std::string label, database;
    uint32_t max_files;
    std::vector<std::string> pieces;  // each in what()
  };
  const std::vector<Case> cases = {
      {"missing", folder.path() + "/missing.ndb", 10,
       {"scan database '" + folder.path() + "/missing.ndb'", "No such file or directory"}},
      {"empty folder", folder.path() + "/empty", 10, {"/empty'", "holds no database files"}},
      {"folder without databases", folder.path() + "/other", 10, {"/other'", "holds no database files"}},
      {"malformed", malformed, 10, {"'" + malformed + "'", "Malformed database"}},
      {"no signatures", empty, 10, {"'" + empty + "'"}},
      {"zero limit", qvmail::DefaultTestSignatures(), 0,
       {"scan limit max_files: must be above zero"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineOptions options;
    options.database = c.database;
    options.limits.max_files = c.max_files;
    try {
      ScanEngine::Load(options, Collect);
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      for (const std::string& piece : c.pieces) EXPECT_NE(what.find(piece), std::string::npos) << what;
    }
  }
}

TEST(ScanEngine, TheEngineMessagesGoToTheLog) {
  const SampleFolder folder;
  EngineOptions options;
  options.database = folder.Write("bad.ndb", "this is not a signature\n");
  std::vector<std::string> lines;
  EXPECT_THROW(ScanEngine::Load(options, [&](const std::string& line) { lines.push_back(line); }),
               EngineError);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("LibClamAV Error: ", 0) == 0 && line.find('\n') == std::string::npos;
  }));
}

// An engine whose temporary folder is made in `folder`: named by EngineOptions::temp_root, or
// with `by_environment` by TMPDIR, the setting left empty.
std::unique_ptr<ScanEngine> LoadTestEngineIn(const std::string& folder, bool by_environment = false) {
  EngineOptions options;
  options.database = qvmail::DefaultTestSignatures();
  if (!by_environment) {
    options.temp_root = folder;
    return ScanEngine::Load(options, Collect);
  }
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", folder.c_str(), 1);
  std::unique_ptr<ScanEngine> engine = ScanEngine::Load(options, Collect);
  if (saved != nullptr) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  return engine;
}

std::vector<fs::path> EngineFolders(const std::string& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("qvmail-engine-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// The engine's temporary folder is private (0700), made where the setting says (else where
// TMPDIR says), and goes with the engine. A setting that is no absolute path is refused.
TEST(ScanEngine, TemporaryFolderIsPrivateAndRemoved) {
  for (const bool by_environment : {false, true}) {
    SCOPED_TRACE(by_environment ? "TMPDIR" : "temp_root");
    const SampleFolder folder;
    std::unique_ptr<ScanEngine> engine = LoadTestEngineIn(folder.path(), by_environment);
    const std::vector<fs::path> made = EngineFolders(folder.path());
    ASSERT_EQ(made.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(made[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // An archive makes the engine write temporary files there.
    EXPECT_EQ(engine->Scan(Samples().Zip({{"a.com", qvmail_test::PaddedEicar()}}), "a.zip").size(), 2u);
    engine.reset();
    EXPECT_TRUE(EngineFolders(folder.path()).empty());
  }
  EngineOptions relative;
  relative.database = qvmail::DefaultTestSignatures();
  relative.temp_root = "tmp";
  try {
    ScanEngine::Load(relative, Collect);
    ADD_FAILURE() << "loaded";
  } catch (const EngineError& error) {
    EXPECT_STREQ(error.what(), "scan engine temporary folder 'tmp': not an absolute path");
  }
}

// Without its temporary folder (removed under it, say by a cleaner of old files) the engine
// examines nothing and says clean: that is a failure of ours, never a verdict. Content of five
// bytes or fewer the engine never examines anyway.
TEST(ScanEngine, AScanThatCannotMakeItsFolderIsAResourceErrorNotClean) {
  const SampleFolder folder;
  const std::unique_ptr<ScanEngine> engine = LoadTestEngineIn(folder.path());
  const std::vector<fs::path> made = EngineFolders(folder.path());
  ASSERT_EQ(made.size(), 1u);
  fs::remove_all(made[0]);
  for (const std::string& content : {qvmail_test::Eicar(), std::string("Meeting at ten.\n")}) {
    try {
      engine->Scan(content, "part");
      ADD_FAILURE() << "scanned";
    } catch (const qvmail::ScanResourceError& error) {
      EXPECT_EQ(std::string(error.what()),
                "scan engine: the content was not examined (no folder for the scan could be "
                "made in '" + made[0].string() + "')");
    }
  }
  EXPECT_EQ(engine->Scan("tiny", "part"), std::vector<ScannedObject>{Clean("part")});
}

// The engine's errors as its callbacks and its result report them: a failure of our own
// resources, on an unpacked file or as the scan's result, fails the scan; any other error is
// the object's, which is then incomplete.
TEST(ScanObjects, ResourceFailuresThrowOtherErrorsMakeTheObjectIncomplete) {
  struct Case {
    std::string label;
    cl_error_t on_file, result;
    std::string thrown;                  // empty: no throw
    std::vector<ScannedObject> expected;  // when not thrown
  };
  const std::vector<Case> cases = {
      {"write failed on a file", CL_EWRITE, CL_CLEAN, "scan engine: Can't write to file", {}},
      {"no temporary file", CL_ETMPFILE, CL_VIRUS, "scan engine: Can't create temporary file", {}},
      {"no descriptor", CL_EDUP, CL_CLEAN, "scan engine: Can't duplicate file descriptor", {}},
      {"out of memory as the result", CL_CLEAN, CL_EMEM, "scan engine: Can't allocate memory", {}},
      {"no temporary folder as the result", CL_CLEAN, CL_ETMPDIR,
       "scan engine: Can't create temporary directory", {}},
      {"broken file", CL_EFORMAT, CL_CLEAN, "",
       {Clean("a.zip"), Incomplete("a.zip/b.txt", "engine error: Bad format or broken data")}},
      {"read past the end as the result", CL_CLEAN, CL_EREAD, "",
       {Incomplete("a.zip", "engine error: Can't read file"), Clean("a.zip/b.txt")}},
      {"time limit as the result", CL_CLEAN, CL_ETIMEOUT, "",
       {Incomplete("a.zip", "engine error: Exceeded time limit"), Clean("a.zip/b.txt")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qvmail::ScanObjects objects("a.zip", "/nowhere", false);
    objects.Open(0, "CL_TYPE_ZIP", "a.zip");
    objects.Open(1, "CL_TYPE_TEXT_ASCII", "b.txt");
    objects.Close(c.on_file);
    objects.Close(CL_CLEAN);
    try {
      EXPECT_EQ(objects.Finish(c.result), c.expected);
      EXPECT_EQ(c.thrown, "") << "not thrown";
    } catch (const qvmail::ScanResourceError& e) {
      EXPECT_EQ(e.what(), c.thrown);
    }
  }
}

// A tmpfs of 1 MiB mounted on a folder of its own (root only), always unmounted with the object.
class SmallDisk final {
 public:
  explicit SmallDisk(const std::string& folder) : folder_(folder) {
    fs::create_directory(folder_);
    if (::geteuid() != 0) {
      why_not_ = "a small tmpfs needs root";
    } else if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=1777") != 0) {
      why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (why_not_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted, else why not.
  const std::string& why_not() const { return why_not_; }
  const std::string& folder() const { return folder_; }
  // Writes one file until the disk has no byte left (names can still be made).
  void Fill() const {
    std::FILE* file = std::fopen(filler().c_str(), "wb");
    ASSERT_NE(file, nullptr) << std::strerror(errno);
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(65536, '\0');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    while (std::fwrite("", 1, 1, file) == 1) {
    }
    std::fclose(file);
    ASSERT_EQ(fs::space(folder_).available, 0u);
  }
  void Free() const { fs::remove(filler()); }

 private:
  std::string filler() const { return folder_ + "/filler"; }
  std::string folder_;
  std::string why_not_;
};

// With the engine's temporary folder on a full disk an archive cannot be unpacked: that is a
// failure of ours (ScanResourceError), never a verdict on the part. A part scanned without
// temporary files is scanned as ever, and the archive is scanned whole once there is room.
TEST(ScanEngine, AFullTemporaryDiskIsAResourceErrorNotAVerdict) {
  const SampleFolder folder;
  const std::string zip = Samples().Zip(
      {{"readme.txt", std::string(20000, 'a')}, {"eicar.com", qvmail_test::PaddedEicar()}});
  const SmallDisk disk(folder.path() + "/disk");
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  const std::unique_ptr<ScanEngine> engine = LoadTestEngineIn(disk.folder());
  const std::vector<ScannedObject> whole = {
      Clean("a.zip"), Clean("a.zip/readme.txt"),
      Found("a.zip/eicar.com", ObjectStatus::kInfected, {kEicar})};

  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    try {
      engine->Scan(zip, "a.zip");
      ADD_FAILURE() << "scanned";
    } catch (const qvmail::ScanResourceError& e) {
      EXPECT_STREQ(e.what(), "scan engine: Can't write to file");
    }
    EXPECT_EQ(engine->Scan("Meeting at ten.\n", "notes.txt"),
              std::vector<ScannedObject>{Clean("notes.txt")});
    EXPECT_EQ(engine->Scan(qvmail_test::Eicar(), "eicar.com"),
              std::vector<ScannedObject>{Found("eicar.com", ObjectStatus::kInfected, {kEicar})});
  }

  disk.Free();
  EXPECT_EQ(engine->Scan(zip, "a.zip"), whole);
}

// A recording sees every call of its own thread, in order, and only while it lives; an inner
// one takes the calls until it ends.
TEST(ScanEngine, ARecordingSeesWhatItsThreadHandsTheEngine) {
  const ScanEngine& engine = SharedEngine();
  std::vector<qvmail::RecordedScan> outer, inner;
  bool read_as_mail = false;
  {
    const qvmail::ScanRecording recording(outer);
    engine.Scan("first part", "a.txt");
    {
      const qvmail::ScanRecording nested(inner);
      engine.ScanMessage("Subject: x\n\nbody\n", "whole", read_as_mail);
    }
    std::thread([&] { engine.Scan("another thread's", "b.txt"); }).join();
    engine.Scan("", "empty.txt");
  }
  engine.Scan("after", "c.txt");
  const auto fields = [](const std::vector<qvmail::RecordedScan>& scans) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const qvmail::RecordedScan& scan : scans) out.emplace_back(scan.content, scan.name, scan.whole_message);
    return out;
  };
  EXPECT_EQ(fields(outer), (std::vector<std::tuple<std::string, std::string, bool>>{
                               {"first part", "a.txt", false}, {"", "empty.txt", false}}));
  EXPECT_EQ(fields(inner), (std::vector<std::tuple<std::string, std::string, bool>>{
                               {"Subject: x\n\nbody\n", "whole", true}}));
}

}  // namespace
