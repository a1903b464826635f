/*
 * Keeps one scan engine in service and replaces it when the database files' stamps change or a
 * reload is requested. Reloads run one at a time under reload_mutex_; current_mutex_ is held only
 * briefly, for the engine pointer and its load figures, so messages can take an engine during a
 * concurrent load. A concurrent reload loads beside the running engine and retires the old one
 * until its users let go. A blocking one withdraws the engine, waits for its users and frees it
 * before loading, while Current waits. The watcher thread does the periodic checks and the
 * requested reloads, and frees retired engines.
 */
#include "service/engine_holder.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <sstream>
#include <utility>

namespace qvservice {
namespace {

// How often the watcher looks whether a retired engine is free, while one is waiting.
constexpr std::chrono::seconds kRetiredCheck{1};
// How soon after a check that saw the database change the watcher checks it again.
constexpr std::chrono::seconds kSettleCheck{2};
constexpr int64_t kSecondsPerDay = 86400;

// The process's resident size in bytes (/proc/self/statm); 0 when unknown.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  // statm counts pages, total size first and resident second: 25600 resident pages of 4096 bytes
  // are 100 MiB.
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// How long a blocking reload waits for the messages on the running engine, at most, before it
// loads anyway.
constexpr std::chrono::seconds kDrainWait{300};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "daily.cld 27431, main.cvd 62".
std::string Joined(const std::vector<qvmail::DatabaseVersion>& versions) {
  std::string out;
  for (const qvmail::DatabaseVersion& version : versions) {
    if (!out.empty()) out += ", ";
    out += version.file + " " + std::to_string(version.version);
  }
  return out;
}

}  // namespace

std::string EngineSummary(const qvmail::EngineInfo& info) {
  std::string line = std::to_string(info.signatures) + " signatures from '" + info.database + "'";
  if (info.test_signatures_only) {
    line += " (test signatures only)";
  } else if (!info.versions.empty()) {
    line += " (" + Joined(info.versions) + ")";
  }
  return line + ", libclamav " + info.engine_version;
}

std::string TestSignaturesWarning(const qvmail::EngineInfo& info) {
  return "only the project's test signatures are loaded (" + info.database +
         "): they detect test files, not real malware; name real databases with --database";
}

ReloadMode ChooseReloadMode(ReloadMode wanted, uint64_t available, uint64_t engine_bytes) {
  // Zero stands for unknown in both figures; without both there is nothing to compare, so the
  // wanted mode stays.
  if (wanted == ReloadMode::kBlocking || available == 0 || engine_bytes == 0) return wanted;
  // The engine may take four fifths of what is available: with 1000 MiB available, one of 800 MiB
  // loads concurrently and one of 801 MiB blocking. Dividing first keeps the product from
  // overflowing.
  return available / 5 * 4 >= engine_bytes ? ReloadMode::kConcurrent : ReloadMode::kBlocking;
}

namespace {

// The first number of the file at `path`; nullopt when it cannot be read or holds none ("max").
std::optional<uint64_t> NumberIn(const std::string& path) {
  std::ifstream file(path);
  uint64_t value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

// What the process's own control group (cgroup v2) still lets it take: memory.max less
// memory.current; nullopt without a limit.
std::optional<uint64_t> GroupRoom() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // The cgroup v2 entry starts with "0::"; lines of v1 hierarchies are passed over. Cutting
    // three characters keeps the slash, so "0::/a/b" gives "/sys/fs/cgroup/a/b".
    if (line.rfind("0::", 0) != 0) continue;
    const std::string folder = "/sys/fs/cgroup" + line.substr(3);
    const std::optional<uint64_t> limit = NumberIn(folder + "/memory.max");
    const std::optional<uint64_t> used = NumberIn(folder + "/memory.current");
    if (!limit || !used) return std::nullopt;
    // Usage can stand above the limit, for instance after the limit was lowered; the unsigned
    // difference would then wrap to a huge value.
    return *limit > *used ? *limit - *used : 0;
  }
  return std::nullopt;
}

}  // namespace

uint64_t AvailableMemory() {
  uint64_t available = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:"; the number after it is in KiB.
    std::istringstream fields(line.substr(13));
    uint64_t kib = 0;
    if (fields >> kib) available = kib * 1024;
    break;
  }
  if (const std::optional<uint64_t> room = GroupRoom()) {
    // The tighter bound counts: the machine may have plenty free while the group is nearly at its
    // limit. With meminfo unreadable, the group's room stands alone.
    available = available == 0 ? *room : std::min(available, *room);
  }
  return available;
}

std::string TestSignaturesRefusal(const qvmail::EngineInfo& info) {
  const std::string where = info.searched.empty() ? "the system's database folder" : "'" + info.searched + "'";
  return "no signature database in " + where + ", only the project's test signatures (" +
         info.database + "), which detect no real malware: install the databases (the package "
         "clamav-freshclam), name them with --database, or allow the test signatures with "
         "--allow-test-signatures";
}

std::string DatabaseAge(const qvmail::EngineInfo& info, int64_t now) {
  if (info.built <= 0) return "unknown";
  // A build time ahead of the clock counts as age 0. Days are rounded down: 86399 seconds are
  // "less than a day", 100000 are "1 day".
  const int64_t days = std::max<int64_t>(0, now - info.built) / kSecondsPerDay;
  if (days == 0) return "less than a day";
  return std::to_string(days) + (days == 1 ? " day" : " days");
}

std::optional<std::string> DatabaseAgeWarning(const qvmail::EngineInfo& info, uint32_t max_days,
                                              int64_t now) {
  if (max_days == 0 || info.built <= 0) return std::nullopt;
  // Compared in seconds, not rounded days: with a maximum of 7, an age of 604800 seconds passes
  // and 604801 warns.
  if (now - info.built <= int64_t{max_days} * kSecondsPerDay) return std::nullopt;
  return "the signatures of '" + info.database + "' are " + DatabaseAge(info, now) +
         " old (more than --max-database-age " + std::to_string(max_days) +
         "): is the signature updater running?";
}

EngineHolder::EngineHolder(qvmail::EngineOptions options, qvmail::EngineLog engine_log,
                           LogSink log, HolderPolicy policy)
    : options_(std::move(options)),
      engine_log_(std::move(engine_log)),
      log_(std::move(log)),
      policy_(policy) {
  // A failed first load throws out of the constructor, so a holder always starts with an engine.
  // No other engine of this holder is loaded yet, so the growth in memory is taken as this one's
  // size.
  std::shared_ptr<const qvmail::ScanEngine> first = LoadMeasured(true, current_load_);
  // The engine tells which database it was loaded from; later checks stamp that one.
  database_ = first->info().database;
  stamp_ = Stamp(database_);
  current_ = std::move(first);
  loads_ = 1;
}

EngineHolder::~EngineHolder() {
  {
    // Set under the mutex so that the watcher cannot test the flag, miss the notification and then
    // sleep. The join also waits for a reload the watcher is in the middle of.
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<const qvmail::ScanEngine> EngineHolder::Current(std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(current_mutex_);
  // Waits only while a blocking reload is loading. Null comes back when that outlasts `wait`, and
  // at once when the last blocking reload failed. The pointer returned keeps its engine alive for
  // as long as the message holds it, even after a reload.
  if (blocked_) unblocked_.wait_for(lock, wait, [this] { return !blocked_; });
  if (blocked_) return nullptr;
  return current_;
}

// Takes the engine without waiting; null during a blocking reload and after a failed one.
std::shared_ptr<const qvmail::ScanEngine> EngineHolder::Peek() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return current_;
}

std::shared_ptr<const qvmail::ScanEngine> EngineHolder::LoadMeasured(bool measure,
                                                                     LoadStamp& stamp) {
  const uint64_t before = ResidentBytes();
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const qvmail::ScanEngine> engine = qvmail::ScanEngine::Load(options_, engine_log_);
  stamp.at = Now();
  stamp.milliseconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count());
  const uint64_t after = ResidentBytes();
  // Measured only for loads with no serving engine beside them. Growth from 50 to 1250 MiB records
  // 1200 MiB; if the resident size did not grow, the earlier figure stays.
  if (measure && after > before) {
    std::lock_guard<std::mutex> lock(current_mutex_);
    engine_bytes_ = after - before;
  }
  return engine;
}

// Needs reload_mutex_ held, since it walks and clears retired_. Returns null when the load failed,
// and then no engine serves.
std::shared_ptr<const qvmail::ScanEngine> EngineHolder::LoadBlocking(const char* why) {
  std::shared_ptr<const qvmail::ScanEngine> old;
  {
    std::lock_guard<std::mutex> lock(current_mutex_);
    // The flag is set and the pointer taken in one locked step, so no message can get the old
    // engine after this and its use count falls as messages finish.
    blocked_ = true;
    old = std::move(current_);
  }
  // The messages on the running engine finish on it; then it is freed before the load.
  const auto until = std::chrono::steady_clock::now() + kDrainWait;
  for (auto& retired : retired_) {
    // A count above one means that someone besides the holder still uses the engine. Both drain
    // loops share one deadline, so together they wait 300 seconds at most.
    while (retired.use_count() > 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  retired_.clear();
  // The caller must have dropped its own pointer to this engine, or the count would never reach
  // one and the full wait would pass.
  while (old && old.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a timeout this drops only the holder's reference: the messages still running keep the
  // old engine in memory during the load.
  old.reset();
  std::shared_ptr<const qvmail::ScanEngine> fresh;
  LoadStamp stamp;
  try {
    fresh = LoadMeasured(true, stamp);
  } catch (const qvmail::EngineError& error) {
    log_(LogPriority::kError, std::string("engine reload (") + why + ", blocking) failed, no engine "
                                  "serves until a reload succeeds (messages are answered with a "
                                  "temporary failure): " + error.what());
  } catch (const std::bad_alloc&) {
    log_(LogPriority::kError, std::string("engine reload (") + why + ", blocking) failed: out of "
                                  "memory; no engine serves until a reload succeeds");
  }
  {
    std::lock_guard<std::mutex> lock(current_mutex_);
    // Done after a failure too, with a null engine: clearing blocked_ lets waiting messages get
    // their null now instead of sitting out their whole wait. The load count and figures change
    // only on success.
    current_ = fresh;
    blocked_ = false;
    if (fresh) {
      ++loads_;
      current_load_ = stamp;
    }
  }
  unblocked_.notify_all();
  return fresh;
}

DatabaseStamp EngineHolder::Stamp(const std::string& database) const {
  DatabaseStamp stamp = StampDatabase(database);
  if (!options_.allow_list.empty()) {
    for (DatabaseFileStamp& file : StampDatabase(options_.allow_list)) {
      // The prefix keeps an allow-list file apart from a database file of the same name. Both
      // parts come sorted and in a fixed order, so equal files give equal stamps.
      file.name = "allow-list/" + file.name;
      stamp.push_back(std::move(file));
    }
  }
  return stamp;
}

std::optional<std::string> EngineHolder::AgeWarning() const {
  const std::shared_ptr<const qvmail::ScanEngine> engine = Peek();
  if (!engine) return std::nullopt;
  return DatabaseAgeWarning(engine->info(), policy_.max_age_days, Now());
}

uint64_t EngineHolder::loads() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return loads_;
}

void EngineHolder::StartWatching(std::chrono::seconds self_check) {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  // A second call does nothing, so the first interval stays in force. An interval of zero means no
  // periodic checks, only requested reloads.
  if (watching_) return;
  watching_ = true;
  watcher_ = std::thread([this, self_check] { Watch(self_check); });
}

void EngineHolder::RequestReload() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    // Without a watcher the request is dropped. Several requests made before the watcher wakes
    // merge into one reload.
    if (!watching_) return;
    reload_requested_ = true;
  }
  wake_.notify_all();
}

EngineHolder::LoadStamp EngineHolder::loaded() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return current_load_;
}

EngineHolder::ReloadResult EngineHolder::Reload(bool force) {
  const ReloadResult result = ReloadUncounted(force);
  // The result's value is the index of its counter. A reload that ends in an exception is not
  // counted.
  reload_counts_[static_cast<size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  return result;
}

EngineHolder::ReloadResult EngineHolder::ReloadUncounted(bool force) {
  std::lock_guard<std::mutex> reload_lock(reload_mutex_);
  FreeUnusedRetired();
  // This is one more reference to the running engine; it must be dropped before LoadBlocking waits
  // for the users to go.
  std::shared_ptr<const qvmail::ScanEngine> running = Peek();
  const std::string database = database_;
  // Taken before the load, so a file that changes while the engine loads differs from stamp_ at
  // the next check.
  DatabaseStamp stamp = Stamp(database);
  // With no engine (a blocking reload failed), every check tries again.
  if (!force && running) {
    if (stamp == stamp_) {
      settling_.reset();
      return ReloadResult::kUnchanged;
    }
    // A change must look the same in two checks in a row before it is loaded, so that files still
    // being copied are left alone. If the checks see B, then C, then C again, the third one loads.
    if (!settling_ || *settling_ != stamp) {
      settling_ = std::move(stamp);
      return ReloadResult::kSettling;
    }
  }
  settling_.reset();
  // Recorded before the outcome is known: with an engine still serving, a database that failed to
  // load is not tried at each check, only when its files change again or on request.
  stamp_ = std::move(stamp);
  const char* why = force ? "on request" : "the database changed";
  // No engine serves after a failed blocking reload: the next one is blocking too.
  const bool none = running == nullptr;
  uint64_t engine_bytes = 0;
  {
    std::lock_guard<std::mutex> lock(current_mutex_);
    engine_bytes = engine_bytes_;
  }
  const uint64_t available = AvailableMemory();
  const ReloadMode mode = none ? ReloadMode::kBlocking : ChooseReloadMode(policy_.reload, available, engine_bytes);
  // Warns only when memory forced the change of mode, not when blocking was configured or there is
  // no engine to keep.
  if (mode == ReloadMode::kBlocking && policy_.reload == ReloadMode::kConcurrent && !none) {
    log_(LogPriority::kWarning, "engine reload (" + std::string(why) + "): " +
                                    std::to_string(available >> 20) + " MiB available, the engine takes about " +
                                    std::to_string(engine_bytes >> 20) +
                                    " MiB: reloading blocking instead of concurrent (messages wait for the new engine)");
  }
  if (mode == ReloadMode::kBlocking) {
    // Read now, as the old engine is gone by the time the counts are compared. With no engine
    // before, it is 0 and the comparison below cannot be true.
    const uint64_t had = running ? running->info().signatures : 0;
    running.reset();  // the running engine is freed before the new one loads
    const std::shared_ptr<const qvmail::ScanEngine> fresh = LoadBlocking(why);
    if (!fresh) return ReloadResult::kFailed;
    database_ = fresh->info().database;
    if (fresh->info().database != database) stamp_ = Stamp(fresh->info().database);
    if (fresh->info().signatures * 100 < had * (100 - std::min<uint64_t>(policy_.max_signature_drop, 100))) {
      log_(LogPriority::kWarning, "engine reload (" + std::string(why) + ", blocking): the signatures fell from " +
                                      std::to_string(had) + " to " + std::to_string(fresh->info().signatures) +
                                      "; taken, as the engine before was freed for the load");
    }
    log_(LogPriority::kInfo, std::string("engine reloaded (") + why + ", blocking): " + EngineSummary(fresh->info()));
    return ReloadResult::kReloaded;
  }
  std::shared_ptr<const qvmail::ScanEngine> fresh;
  LoadStamp load;
  // current_ is untouched until the swap below, so a failed load leaves the running engine in
  // service. Only EngineError is handled here; std::bad_alloc goes on to the caller.
  try {
    fresh = LoadMeasured(false, load);
  } catch (const qvmail::EngineError& error) {
    log_(LogPriority::kError, std::string("engine reload (") + why + ") failed, the engine loaded before keeps serving: " +
                                  error.what());
    return ReloadResult::kFailed;
  }
  // The database the new engine came from may differ (the system's folder filled since).
  if (fresh->info().database != database) stamp_ = Stamp(fresh->info().database);
  const uint64_t before = running->info().signatures;
  const uint64_t after = fresh->info().signatures;
  // With a drop of 10 allowed and 1000 signatures before, 899 are refused and 900 accepted.
  // Capping the drop at 100 keeps the unsigned subtraction from wrapping; at 100 the right side is
  // 0 and no drop is refused.
  if (after * 100 < before * (100 - std::min<uint64_t>(policy_.max_signature_drop, 100))) {
    log_(LogPriority::kWarning,
         std::string("engine reload (") + why + ") refused, the engine loaded before keeps serving: the "
             "signatures fell from " + std::to_string(before) + " to " + std::to_string(after) +
             ", by more than --max-signature-drop " + std::to_string(policy_.max_signature_drop) +
             "% (a database cut short?)");
    return ReloadResult::kRefused;
  }
  // The summary and the database name are read before the swap, which moves `fresh` away.
  const std::string summary = EngineSummary(fresh->info());
  database_ = fresh->info().database;
  {
    std::lock_guard<std::mutex> lock(current_mutex_);
    // Swapped under the lock, so Current returns either the old engine or the new one, never null
    // in between. Messages on the old engine finish on it, and FreeUnusedRetired drops it once
    // they are done.
    retired_.push_back(std::exchange(current_, std::move(fresh)));
    ++loads_;
    current_load_ = load;
  }
  log_(LogPriority::kInfo, std::string("engine reloaded (") + why + "): " + summary);
  FreeUnusedRetired();
  return ReloadResult::kReloaded;
}

// Needs reload_mutex_ held. Engines are freed here, on the reloading or watching thread, rather
// than by the message that finishes last.
void EngineHolder::FreeUnusedRetired() {
  // A count of one is the holder's own reference: no message has the engine, and none can
  // take it any more. The last reset synchronises with every other owner's release.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->use_count() == 1) {
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void EngineHolder::Watch(std::chrono::seconds self_check) {
  auto next_check = std::chrono::steady_clock::now() + self_check;
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!stopping_) {
    bool retired_waiting = false;
    {
      // Released before waiting for reload_mutex_, which another thread's reload can hold for
      // long; RequestReload and the destructor need watch_mutex_ meanwhile. It is taken back with
      // reload_mutex_ held, so nothing may take the two in the opposite order.
      lock.unlock();
      std::lock_guard<std::mutex> reload_lock(reload_mutex_);
      FreeUnusedRetired();
      retired_waiting = !retired_.empty();
      lock.lock();
    }
    auto until = std::chrono::steady_clock::time_point::max();
    if (self_check.count() > 0) until = next_check;
    if (retired_waiting) until = std::min(until, std::chrono::steady_clock::now() + kRetiredCheck);
    const auto woken = [this] { return stopping_ || reload_requested_; };
    // With no checks and no retired engine there is no time to wake at; a plain wait also avoids
    // clock arithmetic on the largest time_point.
    if (until == std::chrono::steady_clock::time_point::max()) {
      wake_.wait(lock, woken);
    } else {
      // The predicate is tested before sleeping, so a request made while the mutex was released is
      // not missed.
      wake_.wait_until(lock, until, woken);
    }
    if (stopping_) break;
    // Cleared before the reload starts: a request that arrives while it runs sets the flag again
    // and gets a reload of its own.
    const bool requested = std::exchange(reload_requested_, false);
    const bool due = self_check.count() > 0 && std::chrono::steady_clock::now() >= next_check;
    // Woken only to look at the retired engines, which the top of the loop does.
    if (!requested && !due) continue;
    lock.unlock();
    ReloadResult result = ReloadResult::kUnchanged;
    try {
      // A request forces the load even with unchanged files, while a periodic check loads only a
      // settled change. The age warning comes with periodic checks alone, so requests do not
      // repeat it.
      result = Reload(requested);
      if (due) {
        if (const std::optional<std::string> warning = AgeWarning()) log_(LogPriority::kWarning, *warning);
      }
    } catch (const std::bad_alloc&) {
      log_(LogPriority::kError, "engine reload failed: out of memory; the engine loaded before keeps serving");
    }
    lock.lock();
    if (result == ReloadResult::kSettling) {
      // The second look comes soon, so a change need not wait a whole interval: with checks every
      // 600 seconds it comes after 2, with checks every second after 1.
      next_check = std::chrono::steady_clock::now() + std::min(self_check, std::chrono::seconds(kSettleCheck));
    } else if (due) {
      // Counted from the end of the check, so a long reload is not followed by another check at
      // once. A request between checks leaves the schedule as it was.
      next_check = std::chrono::steady_clock::now() + self_check;
    }
  }
}

}  // namespace qvservice
