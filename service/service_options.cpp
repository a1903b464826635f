/*
 * Registers the options a service takes on a command and later turns the parsed values into the
 * settings of its log. The log target and the facility are translated from words while parsing, so
 * LogOptionsOf only copies fields and has nothing left to check. It must be called after the
 * parse, or it sees just the defaults.
 */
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
            // Stored as the syslog code rather than the name, ready to be combined with a
            // severity: "mail" becomes 16.
            const std::optional<int> facility = SyslogFacility(text);
            if (!facility) {
              throw CLI::ValidationError("--log-facility",
                                         "'" + text + "' is none of mail, daemon, user, local0-local7");
            }
            options.log_facility = *facility;
          },
          "the syslog facility (default mail, beside the mail server's own lines)")
      ->type_name("NAME");
  // Taken as given, without a check that the socket exists: a path that cannot be connected shows
  // only when lines land on standard error.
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
}

LogOptions LogOptionsOf(const ServiceOptions& options, const std::string& prefix) {
  // Starts from the defaults, so `ident` stays "qvmail", as the help of --log says.
  LogOptions log;
  log.target = options.log;
  log.prefix = prefix;
  log.facility = options.log_facility;
  log.socket = options.log_socket;
  return log;
}

}  // namespace qvservice
