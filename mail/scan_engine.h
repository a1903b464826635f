// The anti-virus engine of the mail host: libclamav, in process, loaded and compiled once and
// shared by every thread that scans.
//
// One Scan call examines one MIME part's decoded content and reports every object the engine
// looked at: the part itself first, then each file it unpacked, in inspection order, each with
// its own status. An alert is charged to the innermost object open when it fires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

// The status codes the host's anti-virus filter records per object.
enum class ObjectStatus : int32_t {
  kClean = 0,
  kInfected = 1,     // a signature matched
  kDisinfected = 2,  // infected, and the content was removed (set by the caller, never by Scan)
  kSuspicious = 3,   // a heuristic or potentially-unwanted detection ("Heuristics.", "PUA.")
  kIncomplete = 8,   // could not be scanned fully: encrypted, a limit exceeded, an engine error
                     // on the content (a failure of our own resources is a ScanResourceError)
};

struct ScannedObject {
  // UTF-8. Object 1 carries the name given to Scan; an unpacked file is a path of its
  // ancestors' names and its own, "invoice.zip/inner.zip/eicar.com".
  std::string name;
  ObjectStatus status = ObjectStatus::kClean;
  // The engine's names for what it found in this object, each once, in the order found (names
  // from an unofficial database carry the engine's ".UNOFFICIAL" suffix). The alerts that mean
  // "not fully scanned" are in `incomplete` instead.
  std::vector<std::string> detections;
  // Why the object could not be scanned fully: the engine's alert names ("Heuristics.Encrypted.Zip",
  // "Heuristics.Limits.Exceeded.MaxFileSize") or "engine error: ...", joined by ", ". Set
  // whenever the status is kIncomplete; also kept when a detection outranks it (status
  // kInfected or kSuspicious with `incomplete` set), and when the only reasons are alerts the
  // EngineAlerts turned off (status kClean with `incomplete` set). Empty otherwise.
  std::string incomplete;
  // Detections the allow-list (EngineOptions::allow_list) dropped from this object, each once:
  // "NAME (name on the allow-list)" or "NAME (file on the allow-list: ENTRY)".
  std::vector<std::string> allowed = {};
};

// Thrown when the engine cannot be set up; what() is one line naming the database or setting
// and the reason.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by Scan when the engine failed for want of our own resources (memory, or its temporary
// folder: a full disk, no file descriptors) rather than because of the content: the part was
// not scanned, and scanning it again later may succeed. what() is one line naming the engine's
// reason ("scan engine: Can't write to file").
class ScanResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by Scan, after the scan has ended, when the engine gave up on the content because its
// time limit (EngineLimits::max_scan_seconds) ran out: the part was not scanned fully, whatever
// alerts are turned off. what() is one line naming the limit.
class ScanTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives each message the engine itself prints (one line, no line break). May be called
// from any scanning thread at once.
using EngineLog = std::function<void(const std::string& line)>;

// Bounds on what the engine examines in one part. A bound reached makes the object where it was
// reached kIncomplete (the engine's "Heuristics.Limits.Exceeded..." alert names which one).
// Each must be above zero; the defaults are those of the mail/README.md table.
struct EngineLimits {
  uint64_t max_file_size = 100ull << 20;  // bytes of one file (the part itself or an unpacked one)
  uint64_t max_scan_size = 400ull << 20;  // bytes scanned per part, all its files together
  uint32_t max_recursion = 17;            // archive nesting depth below the part
  uint32_t max_files = 10000;             // files unpacked per part
  // Seconds the engine may spend on one Scan or ScanMessage call (its CL_ENGINE_MAX_SCANTIME);
  // past it the call throws ScanTimeError. Below the 300 s a mail server waits for a milter's
  // answer by default (Postfix's milter_content_timeout).
  uint32_t max_scan_seconds = 120;
};

// Which of the engine's alerts count, as the engine's own daemon has them (AlertEncryptedArchive,
// AlertExceedsMax, DetectPUA). An alert turned off no longer marks its object kIncomplete: the
// object keeps the alert's name in `incomplete` but is kClean unless something else marks it.
// With `pua` off the potentially-unwanted ("PUA.") signatures are not loaded at all.
struct EngineAlerts {
  bool encrypted = true;    // an encrypted archive ("Heuristics.Encrypted.*") is kIncomplete
  bool exceeds_max = true;  // a limit reached ("Heuristics.Limits.Exceeded*") is kIncomplete
  bool pua = true;          // "PUA." signatures are loaded, and alert (kSuspicious)
};

// One database file's version header (the signed .cvd and .cld files; other kinds have none).
struct DatabaseVersion {
  std::string file;      // the file name, "daily.cld"
  uint32_t version = 0;
  uint32_t signatures = 0;
  std::string built;     // the build time as the header gives it, "09 Jun 2024 08-29 +0000"
  int64_t built_at = 0;  // the same, in seconds since 1970
};

struct EngineOptions {
  // A database folder or file. Empty: the system's database folder (cl_retdbdir()) when it
  // holds databases, else `test_signatures`.
  std::string database;
  // The project's test signature folder or file; empty: DefaultTestSignatures().
  std::string test_signatures;
  EngineLimits limits;
  EngineAlerts alerts;
  // The folder the engine's private temporary folder is made in (an absolute path). Empty:
  // $TMPDIR when that is an absolute path, else /tmp. The engine makes and removes a folder in
  // its private one for every scan, and writes there what it unpacks, so a folder in memory
  // (tmpfs) saves it a disk's directory work.
  std::string temp_root;
  // A folder of the administrator's allow-lists in the engine's own formats, loaded with the
  // database: signature names to ignore (".ign2", ".ign": one name a line) and file hashes
  // whose detections do not count (".fp" MD5, ".sfp" SHA-1/SHA-256: hash:size:name). Empty:
  // none. A detection it allowed is named in ScannedObject::allowed.
  std::string allow_list;
};

// What Load loaded, for the program's banner and reports.
struct EngineInfo {
  std::string database;               // the folder or file the signatures came from
  bool test_signatures_only = false;  // true: no real database was found, only test signatures
  // The system's database folder looked in and found without databases, when
  // test_signatures_only; empty otherwise.
  std::string searched;
  // When the newest signatures were made, in seconds since 1970: the newest build time of the
  // signed files (.cvd, .cld), or the newest modification time of a file without one. 0: unknown.
  int64_t built = 0;
  // The files of the allow-list folder loaded (EngineOptions::allow_list), sorted; empty
  // without one.
  std::vector<std::string> allow_files;
  uint32_t signatures = 0;            // as counted by the engine
  std::string engine_version;         // libclamav's version string
  // The versioned files of the database, by file name; empty when it has none (the test
  // signatures).
  std::vector<DatabaseVersion> versions;
  // Whether this libclamav unpacks RAR (Debian's does not: it lacks the non-free unrar module).
  // When not, every RAR archive is kIncomplete.
  bool unpacks_rar = false;
};

// One engine per process, shared by every scanning thread (several may live at once, each with
// its own database and limits, as the tests do). Not copyable or movable.
class ScanEngine final {
 public:
  // Initialises libclamav (once per process), creates the engine with the scan settings of
  // mail/README.md and a private temporary folder (mode 0700, in EngineOptions::temp_root), loads the database chosen as EngineOptions
  // says (with the potentially-unwanted signatures unless alerts.pua is off), compiles it, and
  // reads the database's version headers (DatabaseVersions).
  // Throws EngineError, one line naming the database or limit and the reason, when a limit is
  // zero, temp_root is not an absolute path or no folder can be made in it, the database is missing, unreadable, malformed or holds no signatures, or the engine
  // cannot be set up (also when probing RAR support meets a ScanResourceError). `log` (may be empty: then the messages are dropped) receives the engine's
  // own messages while loading and scanning, from any thread; it must not call back into the
  // engine.
  static std::unique_ptr<ScanEngine> Load(const EngineOptions& options, EngineLog log);
  // Frees the engine and removes its temporary folder. No Scan may be running.
  ~ScanEngine();
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;

  const EngineInfo& info() const noexcept;
  const EngineLimits& limits() const noexcept;
  const EngineAlerts& alerts() const noexcept;

  // Scans one part's decoded content; thread-safe (many threads at once on one engine).
  // `name` (UTF-8) becomes object 1's name; unpacked files follow in inspection order, named
  // as ScannedObject::name says (a file the engine gives no usable name is "[type n]": the
  // engine's type without "CL_TYPE_", lower case, and its ordinal among its parent's files).
  // Returns at least one object. An engine failure on the content is reported as status
  // kIncomplete with `incomplete` set, never thrown. Throws ScanResourceError, after the scan
  // has ended, when the engine reported a failure of our own resources on any object or as the
  // scan's result (libclamav's CL_EMEM, CL_ETMPFILE, CL_ETMPDIR, CL_ECREAT, CL_EOPEN, CL_EWRITE,
  // CL_EUNLINK, CL_EDUP: a scan from memory opens and writes only the engine's own temporary
  // files), whatever else it found; also when the engine returned without examining content of
  // more than 5 bytes at all (libclamav 1.4 does so, reporting clean, when it cannot make the
  // scan's folder in its temporary folder); and std::bad_alloc.
  std::vector<ScannedObject> Scan(std::string_view content, const std::string& name) const;

  // Scans `content` as Scan does, but with none of the engine's parsers: its signatures are
  // matched on the bytes as they are, whatever type the engine takes them for (raw header
  // blocks, which it would otherwise read as mail). Throws as Scan does.
  std::vector<ScannedObject> ScanBytes(std::string_view content, const std::string& name) const;

  // Scans a whole raw message as Scan does (the engine's mail reader is among its parsers),
  // and tells whether the engine took it for mail: `read_as_mail` false means its type
  // detection saw other data, so the message was not read as mail at all (only matched as
  // bytes, with whatever it recognised inside). Throws as Scan does.
  std::vector<ScannedObject> ScanMessage(std::string_view raw, const std::string& name,
                                         bool& read_as_mail) const;

 private:
  struct Private;
  explicit ScanEngine(std::unique_ptr<Private> impl);
  std::unique_ptr<Private> impl_;
};

// One call a thread made on a ScanEngine while a ScanRecording lived on it.
struct RecordedScan {
  std::string content;         // the bytes handed to the engine
  std::string name;            // object 1's name
  bool whole_message = false;  // ScanMessage
  bool bytes_only = false;     // ScanBytes (neither: Scan)
};

// While it lives, every Scan and ScanMessage call of the thread that made it, on any engine, is
// appended to `into` (borrowed; it must outlive the recording) before it scans. For the
// benchmark's engine-only limit, which scans exactly what the pipeline hands the engine; a
// thread without one pays one thread-local read per call. Recordings nest: the previous one is
// restored after.
class ScanRecording final {
 public:
  explicit ScanRecording(std::vector<RecordedScan>& into);
  ~ScanRecording();
  ScanRecording(const ScanRecording&) = delete;
  ScanRecording& operator=(const ScanRecording&) = delete;

 private:
  std::vector<RecordedScan>* previous_;
};

// True when `file_name` ends as a signature database file the engine loads from a folder
// (".cvd", ".ndb", ".yar", ...); other files in a database folder are not read.
bool IsSignatureDatabase(std::string_view file_name);

// The project's test signatures as the build lays them out: `<exe dir>/../share/qvmail/test-signatures`
// (the build copies mail/test-signatures/ to `${CMAKE_BINARY_DIR}/share/qvmail/test-signatures/`,
// an install to `<prefix>/share/qvmail/test-signatures/`). `<exe dir>` is the running program's
// folder (/proc/self/exe). Never throws but std::bad_alloc; the folder may not exist.
std::string DefaultTestSignatures();

// libclamav's version ("1.4.3"), without loading anything.
std::string EngineVersion();

// The version headers of the .cvd and .cld files of `database` (a folder, or one file), sorted
// by file name; a file whose header cannot be read is left out. Never throws but std::bad_alloc.
std::vector<DatabaseVersion> DatabaseVersions(const std::string& database);

}  // namespace qvmail
