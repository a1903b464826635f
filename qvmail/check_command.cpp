/*
 * Checks what the milter starts with, step by step, and turns each result, good or bad, into a
 * finding in one list. A failure caught in one step does not end the run: later steps still add
 * their findings, except that a failed skip-rules load leaves out the settings check. The pipeline
 * is really loaded here, and of its log output only the last failure line is kept. At the end the
 * findings are printed in the order they were added, and the worst severity becomes the exit
 * status.
 */
#include "qvmail/check_command.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "qvmail/milter_command.h"
#include "qvmail/socket_reach.h"
#include "service/engine_holder.h"
#include "service/skip_rules.h"

namespace qvmail_cmd {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int RunCheck(const ScanRequest& request, const qvmail::MilterOptions& given,
             const qvservice::ServiceOptions& service, const CheckRequest& check) {
  std::vector<Finding> findings;
  const auto add = [&findings](Severity severity, std::string text) {
    findings.push_back({severity, std::move(text)});
  };
  // Exactly one of these three findings is added: a problem takes precedence over the name of the
  // file read, and both strings empty counts as no file.
  if (!check.config_problem.empty()) {
    add(Severity::kError, "config: " + check.config_problem);
  } else if (!check.config_read.empty()) {
    add(Severity::kOk, "config: " + check.config_read + " read");
  } else {
    add(Severity::kOk, "config: no file, the defaults and the command line serve");
  }
  // The skip rules, the settings check and the socket check below all use these merged options, so
  // they judge the same values.
  const qvmail::MilterOptions milter = MilterWithRequest(given, request);
  bool rules_good = true;
  // Without a skip-rules file no finding is added and rules_good stays true, so the settings are
  // still checked.
  if (!milter.skip_rules.empty()) {
    try {
      const qvmail::SkipRules rules = qvmail::LoadSkipRules(milter);
      add(Severity::kOk, "skip rules: " + std::to_string(rules.size()) + " from " +
                             milter.skip_rules);
      for (const std::string& warning : rules.warnings()) {
        add(Severity::kWarning, "skip rules: " + warning);
      }
    } catch (const qvmail::MilterError& error) {
      add(Severity::kError, std::string("skip rules: ") + error.what());
      rules_good = false;
    }
  }
  if (rules_good) {
    try {
      qvmail::CheckMilterOptions(milter);
      add(Severity::kOk, "milter: its settings are good");
    } catch (const qvmail::MilterError& error) {
      add(Severity::kError, std::string("milter: ") + error.what());
    }
  }
  std::string failure;
  // The request is const, so the service's engine policy goes into a copy used for loading only.
  ScanRequest loading = request;
  loading.engine_policy = service.engine;
  const int loaded = RunWithPipeline(
      loading,
      [&](const PipelineService& pipeline) {
        // Holding the shared pointer keeps the engine alive while info is in use.
        const std::shared_ptr<const qvmail::ScanEngine> engine = pipeline.engines.Current();
        const qvmail::EngineInfo& info = engine->info();
        const std::string age = qvservice::DatabaseAge(info, Now());
        add(Severity::kOk, "database: " + qvservice::EngineSummary(info) + ", " + age + " old");
        if (info.test_signatures_only) {
          // Test-only signatures add an error unless the service allows them, but the callback
          // still returns kExitDone, so the load-failure finding below is not added on top.
          add(service.allow_test_signatures ? Severity::kWarning : Severity::kError,
              "database: " + (service.allow_test_signatures
                                  ? qvservice::TestSignaturesWarning(info)
                                  : qvservice::TestSignaturesRefusal(info)));
        }
        if (const std::optional<std::string> warning =
                qvservice::DatabaseAgeWarning(info, service.engine.max_age_days, Now())) {
          add(Severity::kWarning, "database: " + *warning);
        }
        add(Severity::kOk, "plug-in: loaded and initialised");
        return kExitDone;
      },
      [](qvservice::LogPriority, std::string_view) {},
      [&failure](qvservice::LogPriority, std::string_view line) { failure = std::string(line); });
  // Each line passed to the second log callback overwrites the one before, so failure holds the
  // last one, or is empty if there was none.
  if (loaded != kExitDone) {
    add(Severity::kError, "database and plug-in: " +
                              (failure.empty() ? std::string("they did not load") : failure));
  }
  SocketCheck socket;
  socket.socket = milter.socket;
  socket.socket_mode = milter.socket_mode;
  socket.socket_group = milter.socket_group;
  socket.mail_user = check.mail_user;
  socket.master_cf = check.master_cf;
  socket.postfix_root = check.postfix_root;
  for (Finding& finding : CheckMilterSocket(socket)) findings.push_back(std::move(finding));

  // The status only rises: findings ok, warning, ok give 0, 1, 1, and a single error makes it 2
  // whatever follows.
  int status = 0;
  std::string out;
  for (const Finding& finding : findings) {
    const char* label = finding.severity == Severity::kOk        ? "ok"
                        : finding.severity == Severity::kWarning ? "warning"
                                                                 : "error";
    out += std::string(label) + ": " + finding.text + "\n";
    status = std::max(status, finding.severity == Severity::kOk        ? 0
                              : finding.severity == Severity::kWarning ? 1
                                                                       : 2);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return status;
}

}  // namespace qvmail_cmd
