#include "mail/scan_engine.h"

#include <clamav.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "mail/engine_messages.h"
#include "mail/scan_objects.h"

namespace qvmail {
namespace fs = std::filesystem;

namespace {

// The file endings of signature databases libclamav loads from a folder.
constexpr std::array<std::string_view, 25> kDatabaseEndings = {
    ".cvd", ".cld", ".cud", ".db",  ".hdb", ".hdu", ".hsb", ".hsu", ".mdb",
    ".mdu", ".msb", ".msu", ".ndb", ".ndu", ".ldb", ".ldu", ".sdb", ".idb",
    ".cdb", ".cbc", ".pdb", ".gdb", ".wdb", ".yar", ".yara"};

// The other files the engine reads from a database folder: allow-lists, file type and
// configuration files, certificates, the .info of a signed set.
constexpr std::array<std::string_view, 14> kOtherEngineEndings = {
    ".fp", ".sfp", ".ign", ".ign2", ".ftm", ".cfg", ".cat", ".crb",
    ".ioc", ".pwdb", ".imp", ".info", ".zmd", ".rmd"};

bool IsDatabaseFile(const fs::path& path) { return IsSignatureDatabase(path.filename().string()); }

// Whether the engine reads `name` from a database folder.
bool EngineReads(const std::string& name) {
  if (IsSignatureDatabase(name)) return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ending = std::string_view(name).substr(dot);
  return std::find(kOtherEngineEndings.begin(), kOtherEngineEndings.end(), ending) !=
         kOtherEngineEndings.end();
}

// True when `folder` is a folder with at least one database file in it.
bool HoldsDatabases(const std::string& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (IsDatabaseFile(it->path()) && it->is_regular_file(error)) return true;
  }
  return false;
}

// `parse`: with the engine's parsers; without, its signatures are matched on the bytes alone.
cl_scan_options ScanOptions(bool parse = true) {
  cl_scan_options options{};
  // All-match: the scan goes on after a hit, so every later file is seen. Heuristic alerts
  // count at once (precedence), so they arrive while the file they concern is open.
  options.general = CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTICS |
                    CL_SCAN_GENERAL_HEURISTIC_PRECEDENCE;
  // Every parser, mail's included: a part is read as the engine reads it (a TNEF attachment, an
  // HTML part's data: links, a mail file attached as data), and a whole message read a second
  // time is read by the engine's own mail reader.
  options.parse = parse ? ~static_cast<unsigned int>(0) : 0u;
  // An encrypted archive or a limit reached is an alert (then kIncomplete), never silence.
  // No structured-data (card and social security numbers) alerts: false alerts on ordinary mail.
  options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  return options;
}

constexpr const char* kFileSizeExceeded = "Heuristics.Limits.Exceeded.MaxFileSize";

// Content up to this many bytes the engine ignores ("too small") without inspecting it.
constexpr size_t kEngineIgnoresUpTo = 5;

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void Fail(const std::string& what, const std::string& reason) {
  throw EngineError(what + ": " + reason);
}

// The reason for a failed engine call: the library's text for `code`, and its last error
// message when it printed one.
std::string Reason(cl_error_t code, const LoadRoute& route) {
  std::string reason = cl_strerror(code);
  if (!route.last_error().empty()) reason += " (" + route.last_error() + ")";
  return reason;
}

void CheckLimits(const EngineLimits& limits) {
  const std::pair<const char*, uint64_t> all[] = {{"max_file_size", limits.max_file_size},
                                                  {"max_scan_size", limits.max_scan_size},
                                                  {"max_recursion", limits.max_recursion},
                                                  {"max_files", limits.max_files},
                                                  {"max_scan_seconds", limits.max_scan_seconds}};
  for (const auto& [name, value] : all) {
    if (value == 0) Fail(std::string("scan limit ") + name, "must be above zero");
    if (value > static_cast<uint64_t>(LLONG_MAX)) Fail(std::string("scan limit ") + name, "too large");
  }
  if (limits.max_scan_seconds > UINT32_MAX / 1000) Fail("scan limit max_scan_seconds", "too large");
}

// The engine's alert for a scan past its time limit.
constexpr std::string_view kScanTimeExceeded = "Heuristics.Limits.Exceeded.MaxScanTime";

// The database files of a folder (or the one file), each opened without blocking and without
// waiting on anything that is not a regular file (a FIFO, a device), and offered to the engine
// as a link to the open file (/proc/self/fd/N) in a private staging folder, under the file's own
// name: the engine reads exactly the files checked here, whatever is swapped in meanwhile
// (without /proc, the link names the file's path, checked but open to a swap).
// What is not a regular file is left out, and named in `skipped`.
class StagedDatabase final {
 public:
  StagedDatabase(const std::string& database, const std::string& stage, bool is_folder)
      : stage_(stage) {
    std::vector<std::string> names;
    std::string folder = database;
    if (is_folder) {
      std::error_code error;
      for (fs::directory_iterator it(database, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (EngineReads(name)) names.push_back(name);
      }
      if (error) Fail("scan database " + Quoted(database), error.message());
    } else {
      const fs::path path(database);
      folder = path.parent_path().string();
      if (folder.empty()) folder = ".";
      names.push_back(path.filename().string());
    }
    std::sort(names.begin(), names.end());
    if (mkdir(stage_.c_str(), 0700) != 0) Fail("scan engine staging folder " + Quoted(stage_), std::strerror(errno));
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        skipped_.push_back(name + " (" + std::strerror(errno) + ")");
        continue;
      }
      struct stat info {};
      if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        skipped_.push_back(name + " (not a regular file)");
        continue;
      }
      fds_.push_back(fd);
      const std::string link = stage_ + "/" + name;
      // Without /proc (a bare chroot) the link names the checked path itself.
      std::string target = "/proc/self/fd/" + std::to_string(fd);
      std::error_code absolute_error;
      if (access(target.c_str(), R_OK) != 0) target = fs::absolute(path, absolute_error).string();
      if (symlink(target.c_str(), link.c_str()) != 0) {
        Fail("scan engine staging folder " + Quoted(stage_), std::strerror(errno));
      }
      mtimes_.push_back(static_cast<int64_t>(info.st_mtim.tv_sec));
      staged_.push_back(name);
    }
  }
  ~StagedDatabase() {
    for (const int fd : fds_) close(fd);
    std::error_code ignored;
    fs::remove_all(stage_, ignored);
  }
  StagedDatabase(const StagedDatabase&) = delete;
  StagedDatabase& operator=(const StagedDatabase&) = delete;

  const std::string& folder() const { return stage_; }
  const std::vector<std::string>& staged() const { return staged_; }
  const std::vector<std::string>& skipped() const { return skipped_; }
  // The newest modification time of the staged files that carry no build time of their own.
  int64_t NewestUnsigned() const {
    int64_t newest = 0;
    for (size_t i = 0; i < staged_.size(); ++i) {
      const std::string ending = fs::path(staged_[i]).extension().string();
      if (IsSignatureDatabase(staged_[i]) && ending != ".cvd" && ending != ".cld") {
        newest = std::max(newest, mtimes_[i]);
      }
    }
    return newest;
  }

 private:
  std::string stage_;
  std::vector<int> fds_;
  std::vector<std::string> staged_;
  std::vector<std::string> skipped_;
  std::vector<int64_t> mtimes_;
};

void InitialiseLibrary() {
  static std::once_flag once;
  static cl_error_t result = CL_SUCCESS;
  std::call_once(once, [] {
    InstallEngineMessages();
    result = cl_init(CL_INIT_DEFAULT);
  });
  if (result != CL_SUCCESS) Fail("scan engine", std::string("cannot initialise libclamav: ") + cl_strerror(result));
}

// A private folder for the engine's temporary files: mode 0700, in `root` (EngineOptions::temp_root).
std::string MakeTempFolder(const std::string& root) {
  std::string pattern = root;
  if (pattern.empty()) {
    const char* base = std::getenv("TMPDIR");
    pattern = (base != nullptr && base[0] == '/') ? base : "/tmp";
  } else if (pattern[0] != '/') {
    Fail("scan engine temporary folder " + Quoted(root), "not an absolute path");
  }
  pattern += "/qvmail-engine-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("scan engine temporary folder " + Quoted(pattern), std::strerror(errno));
  }
  return pattern;
}

// Which database to load; `test_only` tells whether it is the test signatures.
std::string ChooseDatabase(const EngineOptions& options, bool& test_only, std::string& searched) {
  test_only = false;
  if (!options.database.empty()) return options.database;
  const char* system = cl_retdbdir();
  if (system != nullptr && HoldsDatabases(system)) return system;
  test_only = true;
  searched = system != nullptr ? system : "";
  return options.test_signatures.empty() ? DefaultTestSignatures() : options.test_signatures;
}

cl_error_t OnInspect(int, const char* type, const char**, size_t, const char* file_name,
                     size_t file_size, const char* file_buffer, uint32_t level, uint32_t,
                     void* context) {
  auto* scan = static_cast<ScanContext*>(context);
  try {
    scan->objects->Open(level, type, file_name);
    scan->objects->CheckAllowed(file_buffer, file_size);
  } catch (const std::bad_alloc&) {
    scan->out_of_memory = true;
  }
  return CL_CLEAN;
}

cl_error_t OnScanned(int, int result, const char*, void* context) {
  auto* scan = static_cast<ScanContext*>(context);
  try {
    scan->objects->Close(result);
  } catch (const std::bad_alloc&) {
    scan->out_of_memory = true;
  }
  return CL_CLEAN;  // the result stands
}

void OnAlert(int, const char* name, void* context) {
  auto* scan = static_cast<ScanContext*>(context);
  try {
    scan->objects->Alert(name);
  } catch (const std::bad_alloc&) {
    scan->out_of_memory = true;
  }
}

// An archive entry as its archive's directory describes it, before it is unpacked. libclamav
// 1.4 cuts a zip entry larger than the file-size limit down to nothing and skips it without the
// exceeds-limits alert; the archive is then charged with the alert here.
cl_error_t OnArchiveEntry(const char*, unsigned long, const char*, unsigned long real_size, int,
                          unsigned int, void* context) {
  auto* scan = static_cast<ScanContext*>(context);
  if (real_size > scan->max_file_size) {
    try {
      scan->objects->Alert(kFileSizeExceeded);
    } catch (const std::bad_alloc&) {
      scan->out_of_memory = true;
    }
  }
  return CL_CLEAN;
}

// A RAR archive (version 4) holding one stored text file, probe.txt. An engine that unpacks
// RAR shows that file as a second object.
constexpr std::string_view kRarProbe(
    "\x52\x61\x72\x21\x1a\x07\x00\xcf\x90\x73\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00\x7c\x34"
    "\x74\x00\x80\x29\x00\x1d\x00\x00\x00\x1d\x00\x00\x00\x00\xa1\x0e\xd3\x21\x00\x00\x00\x00"
    "\x14\x30\x09\x00\x20\x00\x00\x00\x70\x72\x6f\x62\x65\x2e\x74\x78\x74\x41\x20\x66\x69\x6c"
    "\x65\x20\x69\x6e\x73\x69\x64\x65\x20\x74\x68\x65\x20\x52\x41\x52\x20\x70\x72\x6f\x62\x65"
    "\x2e\x0a\xc4\x3d\x7b\x00\x40\x07\x00",
    97);

thread_local std::vector<RecordedScan>* recording = nullptr;

void Record(std::string_view content, const std::string& name, bool whole_message,
            bool bytes_only = false) {
  if (recording != nullptr) {
    recording->push_back(RecordedScan{std::string(content), name, whole_message, bytes_only});
  }
}

}  // namespace

ScanRecording::ScanRecording(std::vector<RecordedScan>& into) : previous_(recording) {
  recording = &into;
}

ScanRecording::~ScanRecording() { recording = previous_; }

struct ScanEngine::Private {
  cl_engine* engine = nullptr;
  std::string temp_dir;
  std::shared_ptr<const EngineLog> log;
  EngineInfo info;
  EngineLimits limits;
  EngineAlerts alerts;
  AllowList allow;

  Private() = default;
  Private(const Private&) = delete;
  Private& operator=(const Private&) = delete;
  ~Private() {
    if (engine != nullptr) {
      LoadRoute route(log.get());
      cl_engine_free(engine);
    }
    ClearProcessLog(log.get());
    if (!temp_dir.empty()) {
      std::error_code ignored;
      fs::remove_all(temp_dir, ignored);
    }
  }

  std::vector<ScannedObject> Scan(std::string_view content, const std::string& name,
                                  bool unpacks_rar, std::string* type = nullptr, bool parse = true) const {
    ScanObjects objects(name, temp_dir, unpacks_rar, alerts);
    if (!allow.empty()) objects.UseAllowList(&allow);
    // Nothing to map, and nothing that could match.
    if (content.empty()) return objects.Finish(CL_CLEAN);
    cl_fmap_t* map = cl_fmap_open_memory(content.data(), content.size());
    if (map == nullptr) return objects.Finish(CL_EMEM);

    ScanContext context{log.get(), &objects, limits.max_file_size, false};
    cl_scan_options options = ScanOptions(parse);
    const char* found = nullptr;
    unsigned long scanned = 0;
    const cl_error_t result =
        cl_scanmap_callback(map, name.c_str(), &found, &scanned, engine, &options, &context);
    cl_fmap_close(map);
    if (context.out_of_memory) throw std::bad_alloc();
    // libclamav 1.4 returns clean, having looked at nothing, when it cannot make the scan's
    // folder (a full or missing temporary folder): a part never examined is never clean.
    if (result == CL_CLEAN && content.size() > kEngineIgnoresUpTo && objects.Unexamined()) {
      throw ScanResourceError("scan engine: the content was not examined (no folder for the scan "
                              "could be made in " + Quoted(temp_dir) + ")");
    }
    if (type != nullptr) *type = objects.part_type();
    std::vector<ScannedObject> scanned_objects = objects.Finish(result);
    const bool out_of_time =
        result == CL_ETIMEOUT || std::any_of(scanned_objects.begin(), scanned_objects.end(), [](const ScannedObject& object) {
          return object.incomplete.find(kScanTimeExceeded) != std::string::npos ||
                 object.incomplete.find(cl_strerror(CL_ETIMEOUT)) != std::string::npos;
        });
    if (out_of_time) {
      throw ScanTimeError("scan engine: the scan took longer than " +
                          std::to_string(limits.max_scan_seconds) + " s (max_scan_seconds)");
    }
    return scanned_objects;
  }

  void SetNumber(cl_engine_field field, uint64_t value, const char* what, const LoadRoute& route) {
    const cl_error_t result = cl_engine_set_num(engine, field, static_cast<long long>(value));
    if (result != CL_SUCCESS) Fail(std::string("scan engine setting ") + what, Reason(result, route));
  }
};

ScanEngine::ScanEngine(std::unique_ptr<Private> impl) : impl_(std::move(impl)) {}

ScanEngine::~ScanEngine() = default;

bool IsSignatureDatabase(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ending = file_name.substr(dot);
  return std::find(kDatabaseEndings.begin(), kDatabaseEndings.end(), ending) != kDatabaseEndings.end();
}

std::unique_ptr<ScanEngine> ScanEngine::Load(const EngineOptions& options, EngineLog log) {
  CheckLimits(options.limits);
  InitialiseLibrary();

  auto impl = std::make_unique<Private>();
  impl->log = std::make_shared<const EngineLog>(std::move(log));
  impl->limits = options.limits;
  impl->alerts = options.alerts;
  LoadRoute route(impl->log.get());

  bool test_only = false;
  std::string searched;
  const std::string database = ChooseDatabase(options, test_only, searched);
  std::string what = (test_only ? "test signatures " : "scan database ") + Quoted(database);
  if (test_only && !searched.empty()) what = "no database in " + Quoted(searched) + ", and " + what;
  std::error_code error;
  const fs::file_status status = fs::status(database, error);
  if (error || !fs::exists(status)) {
    Fail(what, error ? error.message() : "no such file or folder");
  }
  if (fs::is_directory(status) && !HoldsDatabases(database)) Fail(what, "holds no database files");

  impl->temp_dir = MakeTempFolder(options.temp_root);
  impl->engine = cl_engine_new();
  if (impl->engine == nullptr) Fail("scan engine", "cannot create it (out of memory)");
  const cl_error_t tmp = cl_engine_set_str(impl->engine, CL_ENGINE_TMPDIR, impl->temp_dir.c_str());
  if (tmp != CL_SUCCESS) Fail("scan engine temporary folder", Reason(tmp, route));
  // No clean-file cache: a cached clean archive would not be unpacked again, and its files
  // would be missing from the next report.
  impl->SetNumber(CL_ENGINE_DISABLE_CACHE, 1, "disable_cache", route);
  impl->SetNumber(CL_ENGINE_MAX_FILESIZE, options.limits.max_file_size, "max_file_size", route);
  impl->SetNumber(CL_ENGINE_MAX_SCANSIZE, options.limits.max_scan_size, "max_scan_size", route);
  impl->SetNumber(CL_ENGINE_MAX_RECURSION, options.limits.max_recursion, "max_recursion", route);
  impl->SetNumber(CL_ENGINE_MAX_FILES, options.limits.max_files, "max_files", route);
  impl->SetNumber(CL_ENGINE_MAX_SCANTIME, uint64_t{options.limits.max_scan_seconds} * 1000,
                  "max_scan_seconds", route);

  unsigned int signatures = 0;
  const unsigned int load_options = CL_DB_STDOPT | (options.alerts.pua ? CL_DB_PUA : 0u);
  std::vector<DatabaseVersion> versions;
  int64_t newest_unsigned = 0;
  {
    const StagedDatabase staged(database, impl->temp_dir + "/database", fs::is_directory(status));
    for (const std::string& skipped : staged.skipped()) {
      if (*impl->log) (*impl->log)("left out of " + Quoted(database) + ": " + skipped);
    }
    if (staged.staged().empty()) Fail(what, "holds no readable database files");
    const cl_error_t loaded = cl_load(staged.folder().c_str(), impl->engine, &signatures, load_options);
    if (loaded != CL_SUCCESS) Fail(what, Reason(loaded, route));
    versions = DatabaseVersions(staged.folder());
    newest_unsigned = staged.NewestUnsigned();
  }
  if (signatures == 0) Fail(what, "holds no signatures");
  if (!options.allow_list.empty()) {
    impl->allow = LoadAllowList(options.allow_list);
    impl->info.allow_files = impl->allow.files;
  }
  const cl_error_t compiled = cl_engine_compile(impl->engine);
  if (compiled != CL_SUCCESS) Fail(what, "cannot compile: " + Reason(compiled, route));

  cl_engine_set_clcb_file_inspection(impl->engine, OnInspect);
  cl_engine_set_clcb_post_scan(impl->engine, OnScanned);
  cl_engine_set_clcb_virus_found(impl->engine, OnAlert);
  cl_engine_set_clcb_meta(impl->engine, OnArchiveEntry);

  impl->info.database = database;
  impl->info.test_signatures_only = test_only;
  impl->info.searched = searched;
  impl->info.signatures = signatures;
  impl->info.engine_version = cl_retver();
  impl->info.versions = std::move(versions);
  impl->info.built = newest_unsigned;
  for (const DatabaseVersion& version : impl->info.versions) {
    impl->info.built = std::max(impl->info.built, version.built_at);
  }
  try {
    impl->info.unpacks_rar = impl->Scan(kRarProbe, "probe.rar", true).size() > 1;
  } catch (const ScanResourceError& failure) {
    throw EngineError(std::string(failure.what()) + " (probing RAR support)");
  }
  SetProcessLog(impl->log);
  return std::unique_ptr<ScanEngine>(new ScanEngine(std::move(impl)));
}

const EngineInfo& ScanEngine::info() const noexcept { return impl_->info; }

const EngineLimits& ScanEngine::limits() const noexcept { return impl_->limits; }

const EngineAlerts& ScanEngine::alerts() const noexcept { return impl_->alerts; }

std::string EngineVersion() { return cl_retver(); }

std::vector<DatabaseVersion> DatabaseVersions(const std::string& database) {
  std::vector<fs::path> files;
  std::error_code error;
  if (fs::is_directory(database, error)) {
    for (fs::directory_iterator it(database, error), end; !error && it != end; it.increment(error)) {
      files.push_back(it->path());
    }
  } else {
    files.emplace_back(database);
  }
  std::vector<DatabaseVersion> versions;
  for (const fs::path& file : files) {
    const std::string ending = file.extension().string();
    if (ending != ".cvd" && ending != ".cld") continue;
    std::error_code kind_error;
    if (!fs::is_regular_file(file, kind_error)) continue;  // a FIFO would block the read
    cl_cvd* head = cl_cvdhead(file.c_str());
    if (head == nullptr) continue;
    DatabaseVersion version;
    version.file = file.filename().string();
    version.version = head->version;
    version.signatures = head->sigs;
    version.built = head->time != nullptr ? head->time : "";
    version.built_at = static_cast<int64_t>(head->stime);
    cl_cvdfree(head);
    versions.push_back(std::move(version));
  }
  std::sort(versions.begin(), versions.end(),
            [](const DatabaseVersion& a, const DatabaseVersion& b) { return a.file < b.file; });
  return versions;
}

std::vector<ScannedObject> ScanEngine::Scan(std::string_view content,
                                            const std::string& name) const {
  Record(content, name, false);
  return impl_->Scan(content, name, impl_->info.unpacks_rar);
}

std::vector<ScannedObject> ScanEngine::ScanBytes(std::string_view content,
                                                 const std::string& name) const {
  Record(content, name, false, true);
  return impl_->Scan(content, name, impl_->info.unpacks_rar, nullptr, false);
}

std::vector<ScannedObject> ScanEngine::ScanMessage(std::string_view raw, const std::string& name,
                                                   bool& read_as_mail) const {
  Record(raw, name, true);
  std::string type;
  std::vector<ScannedObject> objects = impl_->Scan(raw, name, impl_->info.unpacks_rar, &type);
  read_as_mail = type == "CL_TYPE_MAIL";
  return objects;
}

}  // namespace qvmail
