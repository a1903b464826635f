// The state a running service keeps about itself, for `qvmail status` and the metrics: what
// came of its messages, its connections in use, its start, and the engine it serves (read from
// its EngineHolder when asked). One per service process, shared by the milter and the scan
// daemon it serves besides; fed from the place where a message's outcome is known.
//
// The counts are relaxed atomics, each on its own cache line: counting a message takes no lock
// and costs a few nanoseconds (bench/RESULTS.md); a report reads them without stopping anyone,
// so its counts are each exact but not one instant's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/engine_holder.h"

namespace qvservice {

// A scanned message's verdict.
enum class Verdict : uint8_t { kClean, kDisinfected, kSuspicious, kInfected };
inline constexpr size_t kVerdicts = 4;
// "clean", "disinfected", "suspicious", "infected".
const char* VerdictName(Verdict verdict) noexcept;

// What was done with a message, scanned or not.
enum class Action : uint8_t {
  kTag,         // delivered tagged (or returned, by the scan daemon)
  kReject,      // refused
  kQuarantine,  // tagged and held
  kDiscard,     // accepted and dropped
  kMark,        // outbound mail delivered marked by the verdict field alone
  kAccept,      // accepted unscanned (skipped, too large, or a failure with fail-open)
  kTempfail,    // answered with a temporary failure
  kFail,        // the scan daemon answered that it could not process the message
};
inline constexpr size_t kActions = 8;
const char* ActionName(Action action) noexcept;

// Why a message was not scanned.
enum class Unscanned : uint8_t {
  kFailed,     // a failure of ours (the pipeline, the engine, a deadline)
  kSkipped,    // a skip rule named it
  kOversized,  // past the size limit
  kRefused,    // a scan daemon's request it refused (a bad frame, a key, a timeout)
};
inline constexpr size_t kUnscannedKinds = 4;
const char* UnscannedName(Unscanned kind) noexcept;

// The outcomes of the engine's reloads, as EngineHolder::ReloadResult names them.
inline constexpr size_t kReloadResults = 5;
const char* ReloadResultName(EngineHolder::ReloadResult result) noexcept;

// The outcomes of a reload of the settings (SIGHUP): put in force, or refused for a bad file.
enum class SettingsReload : uint8_t { kReloaded, kFailed };
inline constexpr size_t kSettingsReloadResults = 2;

// What a report says of the engine in force.
struct EngineReport {
  bool present = false;  // false while a blocking reload has none
  std::string database;
  uint32_t signatures = 0;
  std::string engine_version;
  std::vector<qvmail::DatabaseVersion> versions;
  int64_t built = 0;       // seconds since 1970; 0: unknown
  int64_t loaded_at = 0;   // seconds since 1970
  uint64_t load_milliseconds = 0;
  bool test_signatures_only = false;
};

// One reading of a service's state.
struct StatusReport {
  std::string service;      // "milter", "daemon"
  int64_t started = 0;      // seconds since 1970
  int64_t now = 0;          // seconds since 1970, when read
  std::array<uint64_t, kVerdicts> verdicts{};
  std::array<uint64_t, kActions> actions{};
  std::array<uint64_t, kUnscannedKinds> unscanned{};
  std::array<uint64_t, kReloadResults> reloads{};
  std::array<uint64_t, kSettingsReloadResults> settings_reloads{};
  uint64_t engine_loads = 0;
  uint64_t allowed_messages = 0;  // messages passed by the allow-list
  int64_t connections = 0;        // in use now
  EngineReport engine;
};

class ServiceState final {
 public:
  // `service` names the front end ("milter"); the start time is now. Thread-safe throughout.
  explicit ServiceState(std::string service);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // The holder whose engine and reloads a report describes; borrowed, it must outlive every
  // later Report. Set once before serving.
  void Serve(const EngineHolder* engines) { engines_.store(engines); }

  void CountScanned(Verdict verdict, Action action) noexcept {
    Add(verdicts_[static_cast<size_t>(verdict)]);
    Add(actions_[static_cast<size_t>(action)]);
  }
  void CountUnscanned(Unscanned kind, Action action) noexcept {
    Add(unscanned_[static_cast<size_t>(kind)]);
    Add(actions_[static_cast<size_t>(action)]);
  }
  void CountSettingsReload(SettingsReload result) noexcept {
    Add(settings_reloads_[static_cast<size_t>(result)]);
  }
  void ConnectionOpened() noexcept { connections_.value.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() noexcept { connections_.value.fetch_sub(1, std::memory_order_relaxed); }

  // The state now. Takes the holder's lock for the engine's pointer only.
  StatusReport Report() const;

 private:
  struct alignas(64) Count {
    std::atomic<int64_t> value{0};
  };
  static void Add(Count& count) noexcept { count.value.fetch_add(1, std::memory_order_relaxed); }

  const std::string service_;
  const int64_t started_;
  std::atomic<const EngineHolder*> engines_{nullptr};
  std::array<Count, kVerdicts> verdicts_;
  std::array<Count, kActions> actions_;
  std::array<Count, kUnscannedKinds> unscanned_;
  std::array<Count, kSettingsReloadResults> settings_reloads_;
  Count connections_;
};

// The report as one JSON object (the status request's answer):
//   {"service":"milter","started":...,"uptime_seconds":...,"messages":{"by_verdict":{...},
//    "by_action":{...},"unscanned":{"failed":0,"skipped":0,...}},"connections":0,
//    "reloads":{"reloaded":1,...},"settings_reloads":{"reloaded":1,"failed":0},"engine_loads":2,"engine":{"signatures":...,...}}
std::string StatusJson(const StatusReport& report);

// The report as Prometheus text exposition (version 0.0.4), every family with HELP and TYPE.
std::string PrometheusText(const StatusReport& report);

}  // namespace qvservice
