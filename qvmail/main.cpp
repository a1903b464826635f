// qvmail: the mail host of our own. Takes real messages (standard input, files, maildirs, or a
// mail server's milter connections), scans every part with the anti-virus engine, fills each
// message's parameter tree as the mail host does, calls the plug-in part by part, and writes
// the message back with the new subject.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/help_format.h"
#include "hostkit/host_options.h"
#include "qvmail/commands_library.h"
#include "qvmail/check_command.h"
#include "qvmail/config_file.h"
#include "qvmail/log_line.h"
#include "qvmail/scan_client.h"
#include "qvmail/scan_command.h"
#include "qvmail/settings.h"
#include "qvmail/settings_reader.h"
#include "qvmail/status_command.h"
#include "qvmail/sweep_command.h"
#include "runtime/console.h"
#include "service/daemon_messages.h"

#ifndef QVMAIL_VERSION
#  define QVMAIL_VERSION "0.0.0"
#endif

namespace {

// A header field name: one or more printable ASCII characters other than the colon.
std::string CheckFieldName(const std::string& name) { return qvservice::FieldNameProblem(name); }

// With a daemon to scan through: the one line saying why the command line cannot go to it, or "".
// The settings that set up the pipeline in this process are the daemon's, so given on the
// command line with --daemon they are refused.
std::string DaemonMisuse(const CLI::App& scan, const std::vector<std::string>& inputs) {
  if (!inputs.empty()) return "--daemon is for the filter form (standard input), not for FILE or MAILDIR";
  for (const qvmail_cmd::Setting& setting : qvmail_cmd::SettingsTable()) {
    if (!setting.in_process || !setting.TakenBy(qvmail_cmd::kScan)) continue;
    const std::string name = "--" + setting.name;
    if (scan.get_option(name)->count() != 0) {
      return name + " is a setting of the daemon's, not of a scan through it";
    }
  }
  return "";
}

// A --version flag on `command`: the versions of qvmail, the engine and the database (loaded
// after the whole command line and the configuration file are read).
void AddVersion(CLI::App& command, bool& version) {
  command.add_flag("--version", version,
                   "print qvmail's and the engine's versions and what the database holds, and "
                   "exit");
}

// Parses `arguments` into `app`.
void ParseArguments(CLI::App& app, const std::vector<std::string>& arguments) {
  std::vector<const char*> texts;
  for (const std::string& argument : arguments) texts.push_back(argument.c_str());
  app.parse(static_cast<int>(texts.size()), texts.data());
}

// Parses `arguments` again with `settings` before a "--" if there is one.
void ParseWithSettings(CLI::App& app, std::vector<std::string> arguments,
                       const std::vector<std::string>& settings) {
  auto end = std::find(arguments.begin() + 1, arguments.end(), std::string("--"));
  arguments.insert(end, settings.begin(), settings.end());
  ParseArguments(app, arguments);
}

// After a parse of the command line: parses it again with the settings of the configuration
// file (`config` when --config gave it, else the installed file when it exists) for the options
// it left unset, before a "--" if there is one. Returns false, having said why in one line
// ("FILE:LINE: what is wrong"), when the file or a setting is bad.
// Applies the configuration file to `command`'s parse. A bad file is said in one line on
// standard error, or put in `problem` when given; returns false then.
bool ApplyConfiguration(CLI::App& app, CLI::App& command, const CLI::Option& config_option,
                        const std::string& config, const std::vector<std::string>& arguments,
                        std::string* problem = nullptr) {
  const auto say = [problem](const std::string& line) {
    if (problem != nullptr) {
      *problem = line;
    } else {
      qvmail_cmd::Say(line);
    }
  };
  const bool installed = config_option.count() == 0;
  const std::string path = installed ? qvmail_cmd::DefaultConfigPath() : config;
  std::vector<qvmail_cmd::ConfigSetting> settings;
  try {
    const std::optional<std::string> text =
        installed ? qvmail_cmd::ReadInstalledConfigFile(path) : qvmail_cmd::ReadConfigFile(path);
    if (!text) return true;
    settings = qvmail_cmd::ConfigArguments(path, *text, command);
  } catch (const qvmail_cmd::ConfigError& error) {
    say(error.what());
    return false;
  }
  std::vector<std::string> all;
  for (const qvmail_cmd::ConfigSetting& setting : settings) {
    all.insert(all.end(), setting.arguments.begin(), setting.arguments.end());
  }
  if (all.empty()) return true;
  try {
    ParseWithSettings(app, arguments, all);
    return true;
  } catch (const CLI::ParseError& error) {
    // The setting at fault: the first that fails on its own.
    std::string where = path;
    std::string what = error.what();
    for (const qvmail_cmd::ConfigSetting& setting : settings) {
      try {
        ParseWithSettings(app, arguments, setting.arguments);
      } catch (const CLI::ParseError& alone) {
        where = path + ":" + std::to_string(setting.line);
        what = alone.what();
        break;
      }
    }
    say(where + ": " + what);
  }
  return false;
}

// The program's options, bound to the settings they fill. Each parse fills a fresh object, so
// that a service re-reads its settings (SIGHUP) exactly as it read them at start.
struct CommandLine {
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CLI::App app{"Scans e-mail with the anti-virus engine and runs the subject plug-in on it.",
               "qvmail"};
  bool version = false;
  qvmail_cmd::Settings scan_settings = qvmail_cmd::DefaultSettings(qvmail_cmd::kScan);
  qvmail_cmd::Settings milter_settings = qvmail_cmd::DefaultSettings(qvmail_cmd::kMilter);
  qvmail_cmd::Settings daemon_settings = qvmail_cmd::DefaultSettings(qvmail_cmd::kDaemon);
  CLI::App* scan = nullptr;
  CLI::App* milter = nullptr;
  CLI::App* daemon = nullptr;
  CLI::Option* scan_config = nullptr;
  CLI::Option* milter_config = nullptr;
  CLI::Option* daemon_config = nullptr;
  qvmail_cmd::Settings status_settings = qvmail_cmd::DefaultSettings(qvmail_cmd::kStatus);
  std::string status_address;  // empty: status_settings.daemon_address
  CLI::Option* status_config = nullptr;
  bool status_json = false;
  CLI::App* status = nullptr;
  qvmail_cmd::CheckRequest check_request;
  std::string check_config;
  CLI::App* check = nullptr;
  qvmail_cmd::SweepRequest sweep_request;
  hostkit::HostOptionParser sweep_host;
  CLI::App* sweep = nullptr;
  std::string sweep_mode = "once";
  bool sweep_strict = false;
};

CommandLine::CommandLine() {
  hostkit::UseHelpFormatter(app);
  AddVersion(app, version);
  app.require_subcommand(0, 1);
  app.allow_windows_style_options(false);
  const std::string config_help =
      "read settings from FILE (default: " + qvmail_cmd::DefaultConfigPath() +
      " when it exists); options given here win";

  scan = app.add_subcommand(
      "scan",
      "Scan messages and tag them through the plug-in. Without FILE or MAILDIR: one message "
      "from standard input to standard output (the filter form, for procmail, maildrop, Sieve "
      "and Exim's transport_filter). Files and maildirs (their new/ and cur/) are rewritten in "
      "place, atomically, or written under --output-dir.");
  scan->add_option("PATH", scan_settings.request.inputs, "message files and maildirs")
      ->type_name("FILE|MAILDIR");
  qvmail_cmd::AddSettings(*scan, scan_settings, qvmail_cmd::kScan);
  AddVersion(*scan, version);
  scan_config = scan->add_option("--config", scan_settings.config, config_help)->type_name("FILE");

  milter = app.add_subcommand(
      "milter",
      "Serve mail servers (Postfix, Sendmail) as a milter: each message goes through the "
      "pipeline of qvmail scan, with the same engine, database, plug-in and options, and is "
      "changed only through the milter protocol. Reloads its settings and the engine on SIGHUP; "
      "stops on SIGTERM or SIGINT.");
  qvmail_cmd::AddSettings(*milter, milter_settings, qvmail_cmd::kMilter);
  AddVersion(*milter, version);
  milter_config =
      milter->add_option("--config", milter_settings.config, config_help)->type_name("FILE");

  daemon = app.add_subcommand(
      "daemon",
      "Serve `qvmail scan --daemon` clients (the filter form in procmail, maildrop, Sieve or "
      "Exim's transport_filter) with one engine and one plug-in loaded once: each message goes "
      "through the pipeline of qvmail scan, with the same database, plug-in and options. "
      "Reloads the engine on SIGHUP; stops on SIGTERM or SIGINT.");
  qvmail_cmd::AddSettings(*daemon, daemon_settings, qvmail_cmd::kDaemon);
  AddVersion(*daemon, version);
  daemon_config =
      daemon->add_option("--config", daemon_settings.config, config_help)->type_name("FILE");

  status = app.add_subcommand(
      "status",
      "Ask a running qvmail daemon, or qvmail milter on its --scan-socket, what it has done: "
      "messages by verdict and by action, those not scanned (failed, skipped, oversized, "
      "refused), the engine's reloads, its database (signatures, versions, age, when loaded), "
      "uptime and connections in use. Exits 0, or 1 when the service does not answer.");
  status->add_option("ADDRESS", status_address,
                     "the service's scan socket (unix:PATH, inet:PORT@HOST or "
                     "inet6:PORT@[ADDRESS]; default: --daemon)")
      ->type_name("ADDRESS");
  qvmail_cmd::AddSettings(*status, status_settings, qvmail_cmd::kStatus);
  status_config =
      status->add_option("--config", status_settings.config, config_help)->type_name("FILE");
  status->add_flag("--json", status_json, "print the status as the JSON object answered");

  check = app.add_subcommand(
      "check",
      "Check what qvmail milter would start with, as it would read it, without serving: the "
      "configuration file, the skip rules, the milter's settings, the database (loaded: "
      "signatures, age), the plug-in, and whether the mail server's user can reach the "
      "milter's socket, from inside Postfix's chroot when master.cf runs smtpd chrooted. One "
      "line per finding; exits 0 when all is good, 1 with warnings, 2 with an error.");
  check->add_option("--config", check_config,
                    "the configuration file to check (default: " + qvmail_cmd::DefaultConfigPath() +
                        " when it exists)")
      ->type_name("FILE");
  check->add_option("--mail-user", check_request.mail_user,
                    "the user the mail server reaches the socket as")
      ->type_name("USER")
      ->capture_default_str();
  check->add_option("--master-cf", check_request.master_cf,
                    "Postfix's master.cf, which says whether smtpd runs chrooted")
      ->type_name("FILE")
      ->capture_default_str();
  check->add_option("--postfix-root", check_request.postfix_root,
                    "the chroot of a chrooted smtpd (Postfix's queue_directory)")
      ->type_name("DIR")
      ->capture_default_str();

  sweep = app.add_subcommand(
      "sweep",
      "Run each message once per parameter-service call (the host building its tree, each "
      "part's plug-in call, the host reading the result) with that call failing, and check that "
      "every run ends in a sound message and leaves nothing alive. A test of the plug-in and the "
      "host; messages are only read.");
  sweep->group(qvmail_cmd::kTestGroup);
  sweep->add_option("FILE", sweep_request.messages, "message files")->required()->type_name("FILE");
  sweep->add_option("--database", sweep_request.database, "as for scan")->type_name("PATH");
  sweep->add_option("--report", sweep_request.report, "write one JSON line per run to FILE")
      ->type_name("FILE");
  sweep->add_option("--add-header", sweep_request.add_header, "as for scan")
      ->type_name("NAME")
      ->check(CLI::Validator(CheckFieldName, ""));
  sweep->add_option("--fault-kind", sweep_request.fault_kind,
                    "what each injected fault throws: error, null, bad_alloc or std")
      ->type_name("KIND")
      ->capture_default_str()
      ->check(CLI::IsMember({"error", "null", "bad_alloc", "std"}));
  sweep->add_option("--mode", sweep_mode,
                    "once: only call N fails; from: call N and every later one")
      ->type_name("MODE")
      ->capture_default_str()
      ->check(CLI::IsMember({"once", "from"}));
  sweep->add_flag("--strict", sweep_strict, "the stand-in host in strict mode");
  sweep_host.AddPlugin(*sweep, "the plug-in library (default: $QVMAIL_PLUGIN, else the one beside qvmail)");
}

// The milter's (`milter`) or the daemon's settings read again from `arguments` (as the service
// started with them) and the configuration file as it is now, against `started` (the parse the
// service started with).
// Throws ConfigError, one line, for a bad file or setting.
qvmail_cmd::ReadSettings RereadSettings(const CommandLine& started,
                                        const std::vector<std::string>& arguments, bool milter) {
  CommandLine line;
  try {
    ParseArguments(line.app, arguments);
  } catch (const CLI::ParseError& error) {
    throw qvmail_cmd::ConfigError(std::string("the command line: ") + error.what());
  }
  std::string problem;
  CLI::App& command = milter ? *line.milter : *line.daemon;
  CLI::Option& command_config = milter ? *line.milter_config : *line.daemon_config;
  qvmail_cmd::Settings& settings = milter ? line.milter_settings : line.daemon_settings;
  if (!ApplyConfiguration(line.app, command, command_config, settings.config, arguments,
                          &problem)) {
    throw qvmail_cmd::ConfigError(problem);
  }
  qvmail_cmd::ReadSettings read;
  read.request = settings.request;
  read.request.host = qvmail_cmd::HostOptionsOf(command, settings);
  read.milter = settings.milter;
  read.live = qvmail_cmd::LiveSettings(milter ? qvmail_cmd::kMilter : qvmail_cmd::kDaemon);
  for (const CLI::Option* option : command.get_options()) {
    const std::string& name = option->get_name();
    if (name.rfind("--", 0) != 0) continue;
    const CLI::Option* before =
        (milter ? started.milter : started.daemon)->get_option_no_throw(name);
    if (before == nullptr || before->results() != option->results()) read.changed.push_back(name);
  }
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  qv::UseBinaryStdio();
  CommandLine line;
  CLI::App& app = line.app;
  auto& version = line.version;
  CLI::App* scan = line.scan;
  CLI::App* milter = line.milter;
  CLI::App* daemon = line.daemon;
  CLI::App* status = line.status;
  CLI::App* check = line.check;
  CLI::App* sweep = line.sweep;

  std::vector<std::string> arguments = qv::Utf8Arguments(argc, argv);
  try {
    ParseArguments(app, arguments);
    if (!scan->parsed() && !milter->parsed() && !daemon->parsed() && !sweep->parsed() &&
        !status->parsed() && !check->parsed()) {
      if (!version) throw CLI::RequiredError("A subcommand");
      // `qvmail --version` reads what `qvmail scan --version` would: the scan's configuration.
      arguments = {arguments.front(), "scan", "--version"};
      ParseArguments(app, arguments);
    }
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : qvmail_cmd::kExitUsage;
  }
  if (check->parsed()) {
    // Read as `qvmail milter` reads its settings: the same file, the [milter] section.
    qvmail_cmd::Settings& settings = line.milter_settings;
    const bool given = !line.check_config.empty();
    std::vector<std::string> as_milter = {arguments.front(), "milter"};
    if (given) as_milter.insert(as_milter.end(), {"--config", line.check_config});
    try {
      ParseArguments(app, as_milter);
    } catch (const CLI::ParseError& error) {
      return app.exit(error) == 0 ? 0 : qvmail_cmd::kExitUsage;
    }
    const std::string path = given ? line.check_config : qvmail_cmd::DefaultConfigPath();
    if (ApplyConfiguration(app, *milter, *line.milter_config, settings.config, as_milter,
                           &line.check_request.config_problem) &&
        (given || access(path.c_str(), F_OK) == 0)) {
      line.check_request.config_read = path;
    }
    settings.request.host = qvmail_cmd::HostOptionsOf(*milter, settings);
    return qvmail_cmd::Commands().run_check(settings.request, settings.milter, settings.service,
                                            line.check_request);
  }
  if (status->parsed()) {
    qvmail_cmd::Settings& settings = line.status_settings;
    if (!ApplyConfiguration(app, *status, *line.status_config, settings.config, arguments)) {
      return qvmail_cmd::kExitUsage;
    }
    const std::string& address =
        line.status_address.empty() ? settings.daemon_address : line.status_address;
    return qvmail_cmd::RunStatusCommand(address, settings.daemon_timeout, settings.daemon_trust,
                                        line.status_json);
  }
  if (sweep->parsed()) {
    qvmail_cmd::SweepRequest& sweep_request = line.sweep_request;
    sweep_request.host = line.sweep_host.Options();
    sweep_request.host.strict = line.sweep_strict;
    sweep_request.from = line.sweep_mode == "from";
    return qvmail_cmd::Commands().run_sweep(sweep_request);
  }
  CLI::App& command = milter->parsed() ? *milter : daemon->parsed() ? *daemon : *scan;
  CLI::Option& command_config =
      milter->parsed() ? *line.milter_config : daemon->parsed() ? *line.daemon_config : *line.scan_config;
  qvmail_cmd::Settings& settings = milter->parsed()   ? line.milter_settings
                                   : daemon->parsed() ? line.daemon_settings
                                                      : line.scan_settings;
  qvmail_cmd::ScanRequest& request = settings.request;
  // Checked on the command line alone: the configuration file may hold the daemon's settings.
  const std::string misuse = scan->parsed() && !settings.daemon_address.empty()
                                 ? DaemonMisuse(*scan, request.inputs)
                                 : "";
  if (!misuse.empty()) {
    std::fprintf(stderr, "qvmail: %s\n", misuse.c_str());
    return qvmail_cmd::kExitUsage;
  }
  if (!ApplyConfiguration(app, command, command_config, settings.config, arguments)) {
    return qvmail_cmd::kExitUsage;
  }
  request.host = qvmail_cmd::HostOptionsOf(command, settings);
  if (version) return qvmail_cmd::Commands().print_versions(request, std::string("qvmail ") + QVMAIL_VERSION);
  if (milter->parsed()) {
    const qvmail_cmd::SettingsReader reread = [&] { return RereadSettings(line, arguments, true); };
    return qvmail_cmd::Commands().run_milter(request, settings.milter, settings.daemon,
                                             settings.service, reread);
  }
  if (daemon->parsed()) {
    const qvmail_cmd::SettingsReader reread = [&] { return RereadSettings(line, arguments, false); };
    return qvmail_cmd::Commands().run_daemon(request, settings.daemon, settings.service, reread);
  }
  // A daemon named by the configuration file serves the filter form only.
  if (!settings.daemon_address.empty() && request.inputs.empty()) {
    return qvmail_cmd::RunScanThroughDaemon(request, settings.daemon_address,
                                            settings.daemon_timeout, settings.daemon_trust);
  }
  return qvmail_cmd::Commands().run_scan(request);
}
