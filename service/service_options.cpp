#include "service/service_options.h"

namespace qvservice {

void AddServiceOptions(CLI::App& command, ServiceOptions& options) {
  command
      .add_option_function<std::string>(
          "--log",
          [&options](const std::string& text) {
            if (text == "stderr") {
              options.log = LogTarget::kStderr;
            } else if (text == "syslog") {
              options.log = LogTarget::kSyslog;
            } else {
              throw CLI::ValidationError("--log", "'" + text + "' is neither stderr nor syslog");
            }
          },
          "where the log goes: stderr (default) or syslog (facility --log-facility, ident qvmail)")
      ->type_name("stderr|syslog");
  command
      .add_option_function<std::string>(
          "--log-facility",
          [&options](const std::string& text) {
            const std::optional<int> facility = SyslogFacility(text);
            if (!facility) {
              throw CLI::ValidationError("--log-facility",
                                         "'" + text + "' is none of mail, daemon, user, local0-local7");
            }
            options.log_facility = *facility;
          },
          "the syslog facility (default mail, beside the mail server's own lines)")
      ->type_name("NAME");
  command.add_option("--log-socket", options.log_socket,
                     "the syslog daemon's socket (default /dev/log)")
      ->type_name("PATH");
  command.add_option("--user", options.user,
                     "once the socket is open, run as this user (and its groups) for good; "
                     "started as root without it, the service warns")
      ->type_name("NAME");
  command.add_option("--self-check", options.self_check,
                     "check the database folder for changes every N seconds and reload the "
                     "engine when it changed (default 600; 0: only on SIGHUP)")
      ->type_name("SECONDS");
  command.add_flag("--allow-test-signatures", options.allow_test_signatures,
                   "serve even when no database is found and only the project's test signatures "
                   "load (they detect test files, no real malware); without it the service "
                   "refuses to start, unless --database names them");
  command.add_option("--max-database-age", options.engine.max_age_days,
                     "warn at start and at every check when the newest signatures are older "
                     "than DAYS (default 7; 0: never)")
      ->type_name("DAYS");
  command
      .add_option_function<std::string>(
          "--reload",
          [&options](const std::string& text) {
            const std::optional<ReloadMode> mode = ReloadModeNamed(text);
            if (!mode) throw CLI::ValidationError("--reload", "'" + text + "' is neither concurrent nor blocking");
            options.engine.reload = *mode;
          },
          "concurrent (default): load the new engine while the old one serves, which takes "
          "memory for both (when the available memory cannot hold a second engine, the reload "
          "is blocking and says so); blocking: free the old one first, new messages waiting "
          "for the load (up to 60 s, then a temporary failure)")
      ->type_name("concurrent|blocking");
  command.add_option("--max-signature-drop", options.engine.max_signature_drop,
                     "refuse a reload whose database has fewer signatures than the running one "
                     "by more than PERCENT, and keep the running one (default 50; 100: take any)")
      ->type_name("PERCENT")
      ->check(CLI::Range(0u, 100u));
  command.add_option("--metrics", options.metrics,
                     "serve the service's counts as Prometheus text at http://ADDRESS/metrics "
                     "(inet:PORT@127.0.0.1; beyond loopback only with --metrics-allow-network)")
      ->type_name("ADDRESS");
  command.add_option("--metrics-allow-network", options.metrics_allow_networks,
                     "with --metrics: a network (ADDRESS[/BITS]) besides loopback that may "
                     "scrape; may be repeated")
      ->type_name("NETWORK");
}

LogOptions LogOptionsOf(const ServiceOptions& options, const std::string& prefix) {
  LogOptions log;
  log.target = options.log;
  log.prefix = prefix;
  log.facility = options.log_facility;
  log.socket = options.log_socket;
  return log;
}

}  // namespace qvservice
