/*
 * Reports what a service has done and which engine it runs, as JSON or as Prometheus text. Report
 * copies the atomic counters and the engine holder's figures into a StatusReport, and StatusJson
 * and PrometheusText render that copy without touching the live state. The name tables tie the
 * parts together: an enumerator's value is the index of its count and of its name, in both
 * outputs.
 */
#include "service/service_state.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

namespace qvservice {
namespace {

using json = nlohmann::ordered_json;

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order of each table must follow its enum's values, since names are looked up by index. A
// name too many does not compile, but a name too few leaves a null pointer at the end, so a new
// enumerator needs its name here at the same time.
constexpr const char* kVerdictNames[kVerdicts] = {"clean", "disinfected", "suspicious", "infected"};
constexpr const char* kActionNames[kActions] = {"tag",    "reject", "quarantine", "discard",
                                                "mark",   "accept", "tempfail",   "fail"};
constexpr const char* kUnscannedNames[kUnscannedKinds] = {"failed", "skipped", "oversized",
                                                          "refused"};
constexpr const char* kReloadNames[kReloadResults] = {"unchanged", "reloaded", "failed",
                                                      "settling", "refused"};
constexpr const char* kSettingsReloadNames[kSettingsReloadResults] = {"reloaded", "failed"};

// N is deduced from both the counts and the names, so a table of the wrong length does not
// compile. The keys come out in table order because ordered_json keeps the order of insertion.
template <size_t N>
json CountsObject(const std::array<uint64_t, N>& counts, const char* const (&names)[N]) {
  json object = json::object();
  for (size_t i = 0; i < N; ++i) object[names[i]] = counts[i];
  return object;
}

// A Prometheus label value: backslash, quote and line break escaped.
std::string LabelValue(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // A file called a"b becomes a\"b; left bare, the quote would end the label value early and
    // spoil the sample line.
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Writes the two header lines that go once before a metric's samples. `help` is not escaped, so it
// must hold no backslash or line break.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Writes one sample per name, zero counts included, so a series exists before its first event.
// Three clean messages give qvmail_messages_scanned_total{verdict="clean"} 3.
template <size_t N>
void LabelledCounts(std::string& out, const char* name, const char* help, const char* label,
                    const std::array<uint64_t, N>& counts, const char* const (&names)[N]) {
  Family(out, name, "counter", help);
  for (size_t i = 0; i < N; ++i) {
    out += std::string(name) + "{" + label + "=\"" + names[i] + "\"} " +
           std::to_string(counts[i]) + "\n";
  }
}

void Counter(std::string& out, const char* name, const char* help, uint64_t value) {
  Family(out, name, "counter", help);
  out += std::string(name) + " " + std::to_string(value) + "\n";
}

void Gauge(std::string& out, const char* name, const char* help, int64_t value) {
  Family(out, name, "gauge", help);
  out += std::string(name) + " " + std::to_string(value) + "\n";
}

}  // namespace

// The value indexes the table unchecked, here and in the three functions below, so it must be a
// real enumerator and not a number cast from elsewhere.
const char* VerdictName(Verdict verdict) noexcept {
  return kVerdictNames[static_cast<size_t>(verdict)];
}

const char* ActionName(Action action) noexcept { return kActionNames[static_cast<size_t>(action)]; }

const char* UnscannedName(Unscanned kind) noexcept {
  return kUnscannedNames[static_cast<size_t>(kind)];
}

const char* ReloadResultName(EngineHolder::ReloadResult result) noexcept {
  return kReloadNames[static_cast<size_t>(result)];
}

ServiceState::ServiceState(std::string service)
    : service_(std::move(service)), started_(WallNow()) {}

StatusReport ServiceState::Report() const {
  StatusReport report;
  report.service = service_;
  report.started = started_;
  report.now = WallNow();
  // Relaxed loads suffice because no other data depends on a count. Each is read on its own, so a
  // report made while messages are being counted may show totals that differ slightly from one
  // another.
  const auto read = [](const Count& count) {
    return static_cast<uint64_t>(count.value.load(std::memory_order_relaxed));
  };
  for (size_t i = 0; i < kVerdicts; ++i) report.verdicts[i] = read(verdicts_[i]);
  for (size_t i = 0; i < kActions; ++i) report.actions[i] = read(actions_[i]);
  for (size_t i = 0; i < kUnscannedKinds; ++i) report.unscanned[i] = read(unscanned_[i]);
  for (size_t i = 0; i < kSettingsReloadResults; ++i) {
    report.settings_reloads[i] = read(settings_reloads_[i]);
  }
  report.connections = connections_.value.load(std::memory_order_relaxed);
  const EngineHolder* engines = engines_.load();
  // Without an engine holder the report ends here, with the service's own counts filled in and the
  // engine fields left as StatusReport starts them.
  if (engines == nullptr) return report;
  for (size_t i = 0; i < kReloadResults; ++i) {
    // The cast relies on ReloadResult's values running from 0 to kReloadResults - 1, in the order
    // of kReloadNames.
    report.reloads[i] = engines->reloads(static_cast<EngineHolder::ReloadResult>(i));
  }
  report.engine_loads = engines->loads();
  report.allowed_messages = engines->allowed_messages();
  const EngineHolder::LoadStamp loaded = engines->loaded();
  report.engine.loaded_at = loaded.at;
  report.engine.load_milliseconds = loaded.milliseconds;
  // Asks with a wait of zero, so that a status request is not held up for an engine. When none
  // comes back, the details below stay unset, though the load stamp above is already filled in.
  if (const auto engine = engines->Current(std::chrono::milliseconds(0))) {
    const qvmail::EngineInfo& info = engine->info();
    report.engine.present = true;
    report.engine.database = info.database;
    report.engine.signatures = info.signatures;
    report.engine.engine_version = info.engine_version;
    report.engine.versions = info.versions;
    report.engine.built = info.built;
    report.engine.test_signatures_only = info.test_signatures_only;
  }
  return report;
}

std::string StatusJson(const StatusReport& report) {
  json object = json::object();
  object["service"] = report.service;
  object["started"] = report.started;
  // Both times are wall-clock seconds taken from the report, so the same report always gives the
  // same uptime: started at 1000 and reported at 1600, it is 600.
  object["uptime_seconds"] = report.now - report.started;
  // nlohmann::json makes an object of a braced list when each element is a pair that starts with a
  // string; otherwise it makes an array.
  object["messages"] = {{"by_verdict", CountsObject(report.verdicts, kVerdictNames)},
                        {"by_action", CountsObject(report.actions, kActionNames)},
                        {"unscanned", CountsObject(report.unscanned, kUnscannedNames)}};
  object["connections"] = report.connections;
  object["reloads"] = CountsObject(report.reloads, kReloadNames);
  object["settings_reloads"] = CountsObject(report.settings_reloads, kSettingsReloadNames);
  object["engine_loads"] = report.engine_loads;
  object["allowed_messages"] = report.allowed_messages;
  json engine = json::object();
  engine["present"] = report.engine.present;
  // Without an engine these keys are left out rather than sent empty, so a reader must check
  // "present" first. The two load figures after this block are written either way.
  if (report.engine.present) {
    engine["path"] = report.engine.database;
    engine["signatures"] = report.engine.signatures;
    engine["engine_version"] = report.engine.engine_version;
    engine["test_signatures_only"] = report.engine.test_signatures_only;
    engine["built"] = report.engine.built;
    // A build time of 0 means unknown; subtracting it would give an age counted from 1970, so the
    // age is reported as 0 too.
    engine["age_seconds"] = report.engine.built != 0 ? report.now - report.engine.built : 0;
    json versions = json::array();
    for (const qvmail::DatabaseVersion& version : report.engine.versions) {
      versions.push_back({{"file", version.file},
                          {"version", version.version},
                          {"signatures", version.signatures},
                          {"built", version.built_at}});
    }
    engine["versions"] = std::move(versions);
  }
  engine["loaded_at"] = report.engine.loaded_at;
  engine["load_milliseconds"] = report.engine.load_milliseconds;
  object["engine"] = std::move(engine);
  // An indent of -1 puts the whole object on one line. The replace handler turns invalid UTF-8,
  // which a database path may contain, into U+FFFD; the default handler would throw instead.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string PrometheusText(const StatusReport& report) {
  std::string out;
  LabelledCounts(out, "qvmail_messages_scanned_total", "Messages scanned, by verdict.", "verdict",
                 report.verdicts, kVerdictNames);
  LabelledCounts(out, "qvmail_messages_unscanned_total",
                 "Messages not scanned, by why: failed, skipped, oversized, refused.", "reason",
                 report.unscanned, kUnscannedNames);
  LabelledCounts(out, "qvmail_messages_action_total", "Messages by what was done with them.",
                 "action", report.actions, kActionNames);
  LabelledCounts(out, "qvmail_engine_reloads_total", "Engine reload attempts, by outcome.",
                 "outcome", report.reloads, kReloadNames);
  LabelledCounts(out, "qvmail_settings_reloads_total",
                 "Reloads of the settings (SIGHUP), by outcome.", "outcome",
                 report.settings_reloads, kSettingsReloadNames);
  // Gauge takes a signed value because differences such as the uptime are signed, hence the cast
  // of this unsigned count.
  Gauge(out, "qvmail_engine_loads", "Engines loaded successfully since the start.",
        static_cast<int64_t>(report.engine_loads));
  Counter(out, "qvmail_allowed_messages_total",
          "Messages let through because the allow-list dropped their detections.",
          report.allowed_messages);
  Gauge(out, "qvmail_connections", "Connections in use.", report.connections);
  Gauge(out, "qvmail_start_time_seconds", "When the service started, in seconds since 1970.",
        report.started);
  Gauge(out, "qvmail_uptime_seconds", "Seconds since the service started.",
        report.now - report.started);
  Gauge(out, "qvmail_engine_present", "1 while an engine serves, 0 during a blocking reload.",
        report.engine.present ? 1 : 0);
  Gauge(out, "qvmail_database_signatures", "Signatures of the engine in force.",
        report.engine.signatures);
  Gauge(out, "qvmail_database_built_seconds",
        "When the newest signatures were made, in seconds since 1970 (0: unknown).",
        report.engine.built);
  Gauge(out, "qvmail_database_loaded_seconds",
        "When the engine in force was loaded, in seconds since 1970.", report.engine.loaded_at);
  // Written by hand because Gauge prints whole numbers only: 1500 milliseconds become 1.500000
  // seconds.
  Family(out, "qvmail_database_load_duration_seconds", "gauge",
         "How long the engine in force took to load.");
  out += "qvmail_database_load_duration_seconds " +
         std::to_string(static_cast<double>(report.engine.load_milliseconds) / 1000.0) + "\n";
  Family(out, "qvmail_database_version", "gauge",
         "The version of each versioned database file, labelled by file and engine version.");
  // Each versioned file gets its own sample, told apart by its label; with no versions only the
  // header lines appear. The label values are text from the engine's information, so they go
  // through LabelValue, unlike the fixed names in the tables.
  for (const qvmail::DatabaseVersion& version : report.engine.versions) {
    out += "qvmail_database_version{file=\"" + LabelValue(version.file) + "\",engine=\"" +
           LabelValue(report.engine.engine_version) + "\"} " + std::to_string(version.version) +
           "\n";
  }
  return out;
}

}  // namespace qvservice
