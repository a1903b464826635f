// The scan engine of a long-running service, reloadable while it serves.
//
// One EngineHolder owns the current engine. Each message (or each request of a daemon) takes a
// counted reference with Current() when it begins and scans with that engine until it ends: a
// reload never changes or frees an engine in use. A reload loads and compiles a whole new
// engine in the calling thread while the current one keeps serving, then swaps it in at once;
// a new message gets the new engine, a message in flight finishes on the old one, and the old
// one is freed (on the watcher's thread, never on a message's) when its last message is done.
// A database that fails to load leaves the current engine in place, and says so in the log.
//
// Reloads come from three places: the watcher thread (StartWatching), which checks the
// database every `self_check` seconds and reloads when a database file was added, removed or
// changed and then held still across two checks (the second a few seconds after the first); RequestReload (the service's SIGHUP), which makes the watcher reload at once whether
// or not anything changed; and Reload, which does either in the calling thread (tests, tools).
// They are serialised: one load at a time.
//
// Typical use (the milter, the daemon):
//   EngineHolder engines(options, engine_log, log);          // throws EngineError: exit 2
//   log(LogPriority::kInfo, "engine loaded: " + EngineSummary(engines.Current()->info()));
//   engines.StartWatching(std::chrono::seconds(600));
//   ... per message:  const auto engine = engines.Current();  ProcessMessage(raw, *engine, ...);
//   ... on SIGHUP:    engines.RequestReload();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail/scan_engine.h"
#include "service/database_stamp.h"
#include "service/reload_mode.h"
#include "service/service_log.h"

namespace qvservice {

// Receives the holder's log lines (reloads and failed reloads); called from the thread that
// reloads. A ServiceLog's Write fits: [&log](LogPriority p, std::string_view l) { log.Write(p, l); }.
using LogSink = std::function<void(LogPriority priority, std::string_view line)>;

// The default interval of the database check, in seconds (`self-check`; 0 turns it off).
inline constexpr uint32_t kDefaultSelfCheckSeconds = 600;

// One line about a loaded engine for the log: "6 signatures from '/var/lib/clamav' (daily.cld
// 27431, main.cvd 62), libclamav 1.4.2", or "... (test signatures only)". Never throws but std::bad_alloc.
std::string EngineSummary(const qvmail::EngineInfo& info);
// The warning for an engine holding only the project's test signatures; to be given once per
// start of a service or a batch, never per message.
std::string TestSignaturesWarning(const qvmail::EngineInfo& info);
// Why a service refuses to serve an engine that fell back to the test signatures: one line
// naming the folder looked in and what to do.
std::string TestSignaturesRefusal(const qvmail::EngineInfo& info);

// The default of `max-database-age`, in days.
inline constexpr uint32_t kDefaultMaxDatabaseAgeDays = 7;
// The default of `max-signature-drop`, in percent.
inline constexpr uint32_t kDefaultMaxSignatureDrop = 50;

// "3 days" (whole days, rounded down; "less than a day" below one): how old the engine's newest
// signatures are at `now` (seconds since 1970); "unknown" when info.built is 0.
std::string DatabaseAge(const qvmail::EngineInfo& info, int64_t now);
// The warning for signatures older than `max_days` at `now` (one line naming the database and
// its age); nullopt when they are not, when `max_days` is 0, or when their age is unknown.
std::optional<std::string> DatabaseAgeWarning(const qvmail::EngineInfo& info, uint32_t max_days,
                                              int64_t now);

// The mode a reload takes: `wanted`, unless it is concurrent and `available` bytes (the
// AvailableMemory) do not hold a second engine of `engine_bytes` with a quarter to spare;
// then blocking. An unknown size or availability (0) keeps `wanted`.
ReloadMode ChooseReloadMode(ReloadMode wanted, uint64_t available, uint64_t engine_bytes);

// The memory the process may still take, in bytes: the system's MemAvailable (/proc/meminfo),
// or less when its control group's memory.max (a unit's MemoryMax=) leaves less; 0 when unknown.
uint64_t AvailableMemory();

// How an EngineHolder judges a database and its reloads.
struct HolderPolicy {
  ReloadMode reload = ReloadMode::kConcurrent;
  // Signatures older than this many days are warned of at every check; 0: never.
  uint32_t max_age_days = kDefaultMaxDatabaseAgeDays;
  // A reload whose engine has fewer signatures than the running one by more than this percent
  // is refused with a warning (a database cut short, say); 100: any count is taken.
  uint32_t max_signature_drop = kDefaultMaxSignatureDrop;
};

class EngineHolder final {
 public:
  enum class ReloadResult {
    kUnchanged,  // not forced, and the database had not changed: nothing loaded
    kReloaded,   // a new engine serves from now on (logged at info)
    kFailed,     // the new engine could not be loaded; the current one keeps serving (logged
                 // at error, with the reason)
    kSettling,   // the database changed since the last check: it is loaded once a next check
                 // finds it as this one did (a file still being written is never loaded)
    kRefused,    // the new engine lost more signatures than the policy allows; the current one
                 // keeps serving (logged at warning)
  };

  // Loads and compiles the first engine as qvmail::ScanEngine::Load does with `options` and
  // `engine_log` (the engine's own messages, from any thread; kept for every reload). Logs
  // nothing: the caller says at start what it loaded (EngineSummary). Throws
  // qvmail::EngineError, one line naming the database and the reason.
  EngineHolder(qvmail::EngineOptions options, qvmail::EngineLog engine_log, LogSink log,
               HolderPolicy policy = {});
  // Stops the watcher (waiting for a load in progress to end) and drops the holder's own
  // references. A reference still held elsewhere keeps its engine alive until it is dropped.
  ~EngineHolder();
  EngineHolder(const EngineHolder&) = delete;
  EngineHolder& operator=(const EngineHolder&) = delete;

  // The engine to use for one message: keep the reference for the whole message, then drop it.
  // Thread-safe; holds a mutex only for the copy of the pointer. While a blocking reload runs
  // it waits for the new engine, up to `wait`; null when there is none by then (the message is
  // to be answered with a temporary failure, never passed unscanned as clean), and at once
  // after a blocking reload that failed, until a later one succeeds. Never null otherwise.
  std::shared_ptr<const qvmail::ScanEngine> Current(
      std::chrono::milliseconds wait = std::chrono::seconds(60)) const;

  // Starts the watcher thread: every `self_check` (zero: never by itself, only on request) it
  // reloads when the database changed; after RequestReload it reloads at once. At most one call.
  void StartWatching(std::chrono::seconds self_check);
  // Asks the watcher for a reload, whether the database changed or not. Returns at once; several
  // requests before the watcher wakes make one reload. Thread-safe, but not async-signal-safe:
  // call it from the thread that waits for the signals. Without a watcher it does nothing.
  void RequestReload();

  // Reloads in the calling thread when `force`, or when the database changed since the last
  // attempt and held still since the check before (the first check that sees a change gives
  // kSettling; a database that failed to load or was refused is tried again only once it
  // changes again, or when forced). A new engine with too few signatures (HolderPolicy) is
  // refused, forced or not. Serialised with the watcher's reloads. Never throws but
  // std::bad_alloc.
  ReloadResult Reload(bool force);

  // The policy's warning for the current engine's age now (DatabaseAgeWarning). The watcher
  // logs it at every check.
  std::optional<std::string> AgeWarning() const;

  // How many engines were loaded successfully so far: 1 after construction.
  uint64_t loads() const;

  // How many calls of Reload (the watcher's included) ended with `result`. Thread-safe.
  uint64_t reloads(ReloadResult result) const {
    return reload_counts_[static_cast<size_t>(result)].load(std::memory_order_relaxed);
  }

  // When the engine in force was loaded (seconds since 1970) and how long its load took.
  struct LoadStamp {
    int64_t at = 0;
    uint64_t milliseconds = 0;
  };
  LoadStamp loaded() const;

  // Counts one more message that the allow-list passed a detection of; returns the count so
  // far, this one included. Thread-safe.
  uint64_t NoteAllowed() { return ++allowed_messages_; }
  uint64_t allowed_messages() const { return allowed_messages_; }

 private:
  void Watch(std::chrono::seconds self_check);
  ReloadResult ReloadUncounted(bool force);
  // The database's stamp and the allow-list folder's, together.
  DatabaseStamp Stamp(const std::string& database) const;
  // Loads a new engine, measuring the memory it took (into engine_bytes_ when `measure`).
  // `stamp`: when it was loaded and how long that took.
  std::shared_ptr<const qvmail::ScanEngine> LoadMeasured(bool measure, LoadStamp& stamp);
  // current_, without waiting; null only after a failed blocking reload.
  std::shared_ptr<const qvmail::ScanEngine> Peek() const;
  // Frees the running engine once no message holds it, loads the new one, and makes it current;
  // Current() waits meanwhile. Returns the new engine, or null (having logged why) when it
  // failed to load: then there is no engine until a later reload.
  std::shared_ptr<const qvmail::ScanEngine> LoadBlocking(const char* why);
  void FreeUnusedRetired();

  const qvmail::EngineOptions options_;
  const qvmail::EngineLog engine_log_;
  const LogSink log_;
  const HolderPolicy policy_;

  mutable std::mutex current_mutex_;  // guards current_, loads_, blocked_ and engine_bytes_
  mutable std::condition_variable unblocked_;
  std::shared_ptr<const qvmail::ScanEngine> current_;
  uint64_t loads_ = 0;
  bool blocked_ = false;      // a blocking reload runs: Current() waits
  uint64_t engine_bytes_ = 0; // the memory the last load took (resident size grown), 0: unknown
  LoadStamp current_load_;    // current_'s

  std::mutex reload_mutex_;  // one load at a time; guards stamp_ and retired_
  DatabaseStamp stamp_;      // the database as it was at the last attempt
  std::string database_;     // the folder or file the last engine came from
  std::optional<DatabaseStamp> settling_;  // a change seen by the last check, not yet loaded
  // Engines swapped out, kept until no message uses them, so that the last message on an old
  // engine does not pay for freeing it.
  std::vector<std::shared_ptr<const qvmail::ScanEngine>> retired_;

  std::atomic<uint64_t> allowed_messages_{0};
  std::atomic<uint64_t> reload_counts_[5] = {};  // by ReloadResult

  std::mutex watch_mutex_;  // guards the three flags below
  std::condition_variable wake_;
  bool watching_ = false;
  bool reload_requested_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace qvservice
