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
#include "mail/verdict_action.h"
#include "qvmail/commands_library.h"
#include "qvmail/check_command.h"
#include "qvmail/config_file.h"
#include "qvmail/log_line.h"
#include "service/milter_options.h"
#include "qvmail/scan_client.h"
#include "service/service_options.h"
#include "qvmail/scan_command.h"
#include "qvmail/settings_reader.h"
#include "qvmail/size_option.h"
#include "qvmail/status_command.h"
#include "qvmail/sweep_command.h"
#include "runtime/console.h"
#include "service/daemon_messages.h"
#include "service/daemon_options.h"

#ifndef QVMAIL_VERSION
#  define QVMAIL_VERSION "0.0.0"
#endif

namespace {

// A header field name: one or more printable ASCII characters other than the colon.
std::string CheckFieldName(const std::string& name) { return qvservice::FieldNameProblem(name); }

// The options of `qvmail scan` that set up the pipeline in this process; with a scan daemon they
// are the daemon's, so given on the command line with --daemon they are refused.
constexpr const char* kInProcessOptions[] = {
    "--database",   "--plugin",       "--max-file-size", "--max-scan-size", "--max-recursion",
    "--max-files",  "--scan-deadline", "--allow-list", "--jobs",         "--output-dir",    "--progress",      "--trace-level",
    "--no-trace",   "--fault",        "--fault-from",    "--fault-kind",    "--strict",
    "--events",     "--alert-encrypted", "--alert-exceeds-max", "--detect-pua", "--tmpdir"};

// With a daemon to scan through: the one line saying why the command line cannot go to it, or "".
std::string DaemonMisuse(const CLI::App& scan, const std::vector<std::string>& inputs) {
  if (!inputs.empty()) return "--daemon is for the filter form (standard input), not for FILE or MAILDIR";
  for (const char* name : kInProcessOptions) {
    if (scan.get_option(name)->count() != 0) {
      return std::string(name) + " is a setting of the daemon's, not of a scan through it";
    }
  }
  return "";
}

// The heading of the options and commands that are for testing qvmail and the plug-in, not for
// running them.
constexpr const char* kTestGroup = "Testing (not for production use)";

// An on/off setting of the engine, as its daemon's configuration has them: yes or no (also true
// or false, on or off, 1 or 0).
void AddSwitch(CLI::App& command, const std::string& name, bool& target, const std::string& help) {
  command.add_option(name, target, help + " (default yes)")->type_name("yes|no");
}

// --on-infected and --on-suspicious, taking the actions in `allowed`; a bad value is refused
// with one line naming it and what the command takes.
void AddActions(CLI::App& command, qvmail::VerdictActions& actions,
                const std::vector<qvmail::VerdictAction>& allowed, const std::string& where) {
  std::string names;
  for (const qvmail::VerdictAction action : allowed) {
    if (!names.empty()) names += "|";
    names += qvmail::ActionName(action);
  }
  const auto add = [&](const std::string& name, qvmail::VerdictAction& target,
                       const std::string& help) {
    command
        .add_option_function<std::string>(
            name,
            [name, names, allowed, &target](const std::string& text) {
              const std::optional<qvmail::VerdictAction> action = qvmail::ActionNamed(text);
              if (!action || std::find(allowed.begin(), allowed.end(), *action) == allowed.end()) {
                throw CLI::ValidationError(name, "'" + text + "': this command takes " + names);
              }
              target = *action;
            },
            help + where)
        ->type_name(names);
  };
  add("--on-infected", actions.on_infected, "what to do with an infected message");
  add("--on-suspicious", actions.on_suspicious,
      "what to do with a suspicious one (a heuristic or potentially-unwanted detection, or "
      "not scanned fully)");
}

// The options of the pipeline that `qvmail scan` and `qvmail milter` share: the same engine,
// database, plug-in and options, parsed into `request` (borrowed; it must outlive the parse).
void AddPipelineOptions(CLI::App& command, qvmail_cmd::ScanRequest& request,
                        hostkit::HostOptionParser& host_options) {
  command.add_option("--database", request.database,
                     "the engine's signature databases, a folder or a file (default: the "
                     "system's database folder when it holds databases, else the project's test "
                     "signatures)")
      ->type_name("PATH");
  command.add_flag("--strip-infected", request.strip_infected,
                   "replace each part with an infected object by a short notice");
  command.add_option("--add-header", request.add_header,
                     "add the header field NAME with the verdict and the detections, replacing "
                     "every field of that name the message came with; a message passed on "
                     "unscanned gets NAME: not scanned (size) or (error)")
      ->type_name("NAME")
      ->check(CLI::Validator(CheckFieldName, ""));
  command.add_option("--max-file-size", request.limits.max_file_size,
                     "bytes of one file the engine scans")
      ->type_name("BYTES")
      ->transform(qvmail_cmd::SizeValue(false))
      ->capture_default_str();
  command.add_option("--max-scan-size", request.limits.max_scan_size,
                     "bytes the engine scans per part in all")
      ->type_name("BYTES")
      ->transform(qvmail_cmd::SizeValue(false))
      ->capture_default_str();
  command.add_option("--max-recursion", request.limits.max_recursion, "archive nesting depth")
      ->type_name("N")
      ->capture_default_str();
  command.add_option("--max-files", request.limits.max_files, "files unpacked per part")
      ->type_name("N")
      ->capture_default_str();
  command.add_option("--scan-deadline", request.limits.max_scan_seconds,
                     "seconds a message may take to be read and scanned; past them it is not "
                     "scanned (tempfail, or the failure action); keep it below the mail "
                     "server's wait for an answer (Postfix's milter_content_timeout, 300 s)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  command.add_option("--allow-list", request.allow_list,
                     "a folder of signature names (.ign2) and file hashes (.fp, .sfp) whose "
                     "detections do not count, in the engine's formats; reloaded with the "
                     "database, and every detection it allows is logged")
      ->type_name("DIR");
  command.add_option("--tmpdir", request.tmpdir,
                     "the folder the engine makes its private temporary folder in, an absolute "
                     "path; a folder in memory (tmpfs) spares it a disk's work on every scan "
                     "(default: $TMPDIR, else /tmp)")
      ->type_name("DIR");
  AddSwitch(command, "--alert-encrypted", request.alerts.encrypted,
            "an encrypted archive counts as not scanned fully (suspicious); no: it passes as "
            "clean, its contents unscanned");
  AddSwitch(command, "--alert-exceeds-max", request.alerts.exceeds_max,
            "a file past a --max-* limit counts as not scanned fully (suspicious); no: it passes "
            "as clean, the rest unscanned");
  AddSwitch(command, "--detect-pua", request.alerts.pua,
            "load the potentially-unwanted (PUA.) signatures of the database, which make a "
            "message suspicious");
  host_options.AddPlugin(command,
                         "the plug-in library (default: $QVMAIL_PLUGIN, else the one beside "
                         "qvmail, else the installed one)");
  host_options.AddCommon(command);
  for (const char* test_only : {"--fault", "--fault-from", "--fault-kind", "--strict"}) {
    command.get_option(test_only)->group(kTestGroup);
  }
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
    settings = qvmail_cmd::ConfigArguments(path, *text, app, command);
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

  qvmail_cmd::ScanRequest request;
  hostkit::HostOptionParser host_options;
  CLI::App app{"Scans e-mail with the anti-virus engine and runs the subject plug-in on it.",
               "qvmail"};
  bool version = false;
  CLI::App* scan = nullptr;
  std::string daemon_address;
  qvmail_cmd::DaemonTrustOptions daemon_trust;
  uint32_t daemon_timeout = qvmail_cmd::kDefaultDaemonTimeout;
  qvmail::MilterOptions milter_options;
  CLI::App* milter = nullptr;
  qvservice::ServiceOptions service_options;
  qvservice::DaemonOptions scan_service;
  qvservice::DaemonOptions daemon_options;
  CLI::App* daemon = nullptr;
  qvservice::ServiceOptions daemon_service_options;
  std::string config;
  CLI::Option* scan_config = nullptr;
  CLI::Option* milter_config = nullptr;
  CLI::Option* daemon_config = nullptr;
  std::string status_address = qvservice::kDefaultDaemonSocket;
  qvmail_cmd::DaemonTrustOptions status_trust;
  uint32_t status_timeout = 10;
  bool status_json = false;
  CLI::App* status = nullptr;
  qvmail_cmd::CheckRequest check_request;
  std::string check_config;
  CLI::App* check = nullptr;
  qvmail_cmd::SweepRequest sweep_request;
  CLI::App* sweep = nullptr;
  std::string sweep_mode = "once";
  bool sweep_strict = false;
};

CommandLine::CommandLine() {
  hostkit::UseHelpFormatter(app);
  AddVersion(app, version);
  app.require_subcommand(0, 1);
  app.allow_windows_style_options(false);

  scan = app.add_subcommand(
      "scan",
      "Scan messages and tag them through the plug-in. Without FILE or MAILDIR: one message "
      "from standard input to standard output (the filter form, for procmail, maildrop, Sieve "
      "and Exim's transport_filter). Files and maildirs (their new/ and cur/) are rewritten in "
      "place, atomically, or written under --output-dir.");
  scan->add_option("PATH", request.inputs, "message files and maildirs")->type_name("FILE|MAILDIR");
  scan->add_option("--report", request.report,
                   "write one JSON line per message to FILE")
      ->type_name("FILE");
  scan->add_option("--output-dir", request.output_dir,
                   "write the messages under DIR instead of in place")
      ->type_name("DIR");
  scan->add_option("--jobs", request.jobs, "scan N messages at once, in N worker processes (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
  scan->add_flag("--fail-open", request.fail_open,
                 "filter form: when the message cannot be processed, write it unchanged (with "
                 "--add-header: its verdict field saying not scanned) and exit 0 (default: "
                 "write nothing and exit 75)");
  scan->add_flag("--progress", request.progress,
                 "show the progress bar and the summary even when standard error is no "
                 "terminal");
  scan->add_option("--max-message-size", request.max_message_size,
                   "leave messages longer than BYTES (K, M, G, T suffixes) unprocessed (default "
                   "104857600)")
      ->type_name("BYTES")
      ->transform(qvmail_cmd::SizeValue(false));
  AddActions(*scan, request.actions, {qvmail::VerdictAction::kTag, qvmail::VerdictAction::kReject},
             ": tag (default; deliver it tagged) or reject (filter form only: write nothing and "
             "exit 77)");
  scan->add_option("--daemon", daemon_address,
                   "filter form: scan through the scan daemon at ADDRESS (unix:PATH, "
                   "inet:PORT@HOST or inet6:PORT@[ADDRESS]; qvmail daemon, or qvmail milter "
                   "--scan-socket) instead of "
                   "loading the engine here")
      ->type_name("ADDRESS");
  scan->add_option("--daemon-key", daemon_trust.key_file,
                   "with --daemon: the key file the daemon has (its --scan-key); requests and "
                   "answers are then authenticated")
      ->type_name("FILE");
  scan->add_option("--daemon-user", daemon_trust.user,
                   "with --daemon on a unix socket: the user the daemon runs as (besides root and "
                   "this user, whom it is always believed to be)")
      ->type_name("USER");
  scan->add_option("--timeout", daemon_timeout,
                   "with --daemon: seconds to wait for the daemon's answer")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  AddPipelineOptions(*scan, request, host_options);
  AddVersion(*scan, version);

  milter = app.add_subcommand(
      "milter",
      "Serve mail servers (Postfix, Sendmail) as a milter: each message goes through the "
      "pipeline of qvmail scan, with the same engine, database, plug-in and options, and is "
      "changed only through the milter protocol. Reloads its settings and the engine on SIGHUP; "
      "stops on SIGTERM or SIGINT.");
  qvmail::AddMilterOptions(*milter, milter_options);
  qvservice::AddServiceOptions(*milter, service_options);
  milter->add_option("--max-message-size", request.max_message_size,
                     "messages longer than BYTES are not scanned but accepted unchanged, or "
                     "answered with a temporary failure (--on-oversize) (default 104857600)")
      ->type_name("BYTES")
      ->transform(qvmail_cmd::SizeValue(true));
  AddActions(*milter, request.actions,
             {qvmail::VerdictAction::kTag, qvmail::VerdictAction::kReject,
              qvmail::VerdictAction::kQuarantine, qvmail::VerdictAction::kDiscard},
             ": tag (default; deliver it tagged), reject (550 5.7.1 naming the detection), "
             "quarantine (tagged, and held in the server's hold queue) or discard (accepted "
             "and dropped)");
  AddPipelineOptions(*milter, request, host_options);
  AddVersion(*milter, version);
  qvservice::AddDaemonOptions(*milter, scan_service, false, qvmail_cmd::SizeValue(true));

  daemon = app.add_subcommand(
      "daemon",
      "Serve `qvmail scan --daemon` clients (the filter form in procmail, maildrop, Sieve or "
      "Exim's transport_filter) with one engine and one plug-in loaded once: each message goes "
      "through the pipeline of qvmail scan, with the same database, plug-in and options. "
      "Reloads the engine on SIGHUP; stops on SIGTERM or SIGINT.");
  qvservice::AddDaemonOptions(*daemon, daemon_options, true, qvmail_cmd::SizeValue(true));
  qvservice::AddServiceOptions(*daemon, daemon_service_options);
  qvservice::AddSocketAccessOptions(*daemon, daemon_options.socket_mode,
                                  daemon_options.socket_group);
  daemon->add_option("--max-message-size", request.max_message_size,
                     "messages longer than BYTES are not read, and answered as not processed "
                     "(default 104857600)")
      ->type_name("BYTES")
      ->transform(qvmail_cmd::SizeValue(true));
  AddPipelineOptions(*daemon, request, host_options);
  AddVersion(*daemon, version);

  const std::string config_help =
      "read settings from FILE (default: " + qvmail_cmd::DefaultConfigPath() +
      " when it exists); options given here win";
  scan_config = scan->add_option("--config", config, config_help)->type_name("FILE");
  milter_config =
      milter->add_option("--config", config, config_help)->type_name("FILE");
  daemon_config =
      daemon->add_option("--config", config, config_help)->type_name("FILE");

  status = app.add_subcommand(
      "status",
      "Ask a running qvmail daemon, or qvmail milter on its --scan-socket, what it has done: "
      "messages by verdict and by action, those not scanned (failed, skipped, oversized, "
      "refused), the engine's reloads, its database (signatures, versions, age, when loaded), "
      "uptime and connections in use. Exits 0, or 1 when the service does not answer.");
  status->add_option("ADDRESS", status_address,
                     "the service's scan socket (unix:PATH, inet:PORT@HOST or "
                     "inet6:PORT@[ADDRESS]; default " +
                         std::string(qvservice::kDefaultDaemonSocket) + ")")
      ->type_name("ADDRESS");
  status->add_option("--daemon-key", status_trust.key_file, "as for scan --daemon-key")
      ->type_name("FILE");
  status->add_option("--daemon-user", status_trust.user, "as for scan --daemon-user")
      ->type_name("USER");
  status->add_option("--timeout", status_timeout, "seconds to wait for the answer")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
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
  sweep->group(kTestGroup);
  sweep->add_option("FILE", sweep_request.messages, "message files")->required()->type_name("FILE");
  sweep->add_option("--database", sweep_request.database, "as for scan")->type_name("PATH");
  sweep->add_option("--report", sweep_request.report, "write one JSON line per run to FILE")
      ->type_name("FILE");
  sweep->add_option("--add-header", sweep_request.add_header, "as for scan")
      ->type_name("NAME")
      ->check(CLI::Validator(CheckFieldName, ""));
  sweep->add_option("--fault-kind", sweep_request.fault_kind,
                    "what each injected fault throws: error, null, bad_alloc or std (default error)")
      ->type_name("KIND")
      ->check(CLI::IsMember({"error", "null", "bad_alloc", "std"}));
  sweep->add_option("--mode", sweep_mode,
                    "once: only call N fails; from: call N and every later one (default once)")
      ->type_name("MODE")
      ->check(CLI::IsMember({"once", "from"}));
  sweep->add_flag("--strict", sweep_strict, "the stand-in host in strict mode");
  host_options.AddPlugin(*sweep, "the plug-in library (default: $QVMAIL_PLUGIN, else the one beside qvmail)");
}

// The milter's settings read again from `arguments` (as the service started with them) and the
// configuration file as it is now, against `started` (the parse the service started with).
// Throws ConfigError, one line, for a bad file or setting.
qvmail_cmd::ReadSettings RereadMilterSettings(const CommandLine& started,
                                              const std::vector<std::string>& arguments) {
  CommandLine line;
  try {
    ParseArguments(line.app, arguments);
  } catch (const CLI::ParseError& error) {
    throw qvmail_cmd::ConfigError(std::string("the command line: ") + error.what());
  }
  std::string problem;
  if (!ApplyConfiguration(line.app, *line.milter, *line.milter_config, line.config, arguments,
                          &problem)) {
    throw qvmail_cmd::ConfigError(problem);
  }
  qvmail_cmd::ReadSettings read;
  read.request = line.request;
  read.request.host = line.host_options.Options();
  read.milter = line.milter_options;
  for (const CLI::Option* option : line.milter->get_options()) {
    const std::string& name = option->get_name();
    if (name.rfind("--", 0) != 0) continue;
    const CLI::Option* before = started.milter->get_option_no_throw(name);
    if (before == nullptr || before->results() != option->results()) read.changed.push_back(name);
  }
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  qv::UseBinaryStdio();
  CommandLine line;
  auto& request = line.request;
  auto& host_options = line.host_options;
  CLI::App& app = line.app;
  auto& version = line.version;
  CLI::App* scan = line.scan;
  auto& daemon_address = line.daemon_address;
  auto& daemon_trust = line.daemon_trust;
  auto& daemon_timeout = line.daemon_timeout;
  auto& milter_options = line.milter_options;
  CLI::App* milter = line.milter;
  auto& service_options = line.service_options;
  auto& scan_service = line.scan_service;
  auto& daemon_options = line.daemon_options;
  CLI::App* daemon = line.daemon;
  auto& daemon_service_options = line.daemon_service_options;
  auto& config = line.config;
  CLI::Option* scan_config = line.scan_config;
  CLI::Option* milter_config = line.milter_config;
  CLI::Option* daemon_config = line.daemon_config;
  auto& status_address = line.status_address;
  auto& status_trust = line.status_trust;
  auto& status_timeout = line.status_timeout;
  auto& status_json = line.status_json;
  CLI::App* status = line.status;
  auto& check_request = line.check_request;
  auto& check_config = line.check_config;
  CLI::App* check = line.check;
  auto& sweep_request = line.sweep_request;
  CLI::App* sweep = line.sweep;
  auto& sweep_mode = line.sweep_mode;
  auto& sweep_strict = line.sweep_strict;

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
    const bool given = !check_config.empty();
    std::vector<std::string> as_milter = {arguments.front(), "milter"};
    if (given) as_milter.insert(as_milter.end(), {"--config", check_config});
    try {
      ParseArguments(app, as_milter);
    } catch (const CLI::ParseError& error) {
      return app.exit(error) == 0 ? 0 : qvmail_cmd::kExitUsage;
    }
    const std::string path = given ? check_config : qvmail_cmd::DefaultConfigPath();
    if (ApplyConfiguration(app, *milter, *milter_config, config, as_milter,
                           &check_request.config_problem) &&
        (given || access(path.c_str(), F_OK) == 0)) {
      check_request.config_read = path;
    }
    request.host = host_options.Options();
    return qvmail_cmd::Commands().run_check(request, milter_options, service_options,
                                            check_request);
  }
  if (status->parsed()) {
    return qvmail_cmd::RunStatusCommand(status_address, status_timeout, status_trust, status_json);
  }
  if (sweep->parsed()) {
    sweep_request.host = host_options.Options();
    sweep_request.host.strict = sweep_strict;
    sweep_request.from = sweep_mode == "from";
    return qvmail_cmd::Commands().run_sweep(sweep_request);
  }
  CLI::App& command = milter->parsed() ? *milter : daemon->parsed() ? *daemon : *scan;
  CLI::Option& command_config =
      milter->parsed() ? *milter_config : daemon->parsed() ? *daemon_config : *scan_config;
  // Checked on the command line alone: the configuration file may hold the daemon's settings.
  const std::string misuse =
      scan->parsed() && !daemon_address.empty() ? DaemonMisuse(*scan, request.inputs) : "";
  if (!misuse.empty()) {
    std::fprintf(stderr, "qvmail: %s\n", misuse.c_str());
    return qvmail_cmd::kExitUsage;
  }
  if (!ApplyConfiguration(app, command, command_config, config, arguments)) {
    return qvmail_cmd::kExitUsage;
  }
  request.host = host_options.Options();
  if (version) return qvmail_cmd::Commands().print_versions(request, std::string("qvmail ") + QVMAIL_VERSION);
  if (milter->parsed()) {
    const qvmail_cmd::SettingsReader reread = [&] { return RereadMilterSettings(line, arguments); };
    return qvmail_cmd::Commands().run_milter(request, milter_options, scan_service,
                                             service_options, reread);
  }
  if (daemon->parsed()) {
    daemon_options.max_message_size = request.max_message_size;
    return qvmail_cmd::Commands().run_daemon(request, daemon_options, daemon_service_options);
  }
  // A daemon named by the configuration file serves the filter form only.
  if (!daemon_address.empty() && request.inputs.empty()) {
    return qvmail_cmd::RunScanThroughDaemon(request, daemon_address, daemon_timeout, daemon_trust);
  }
  return qvmail_cmd::Commands().run_scan(request);
}
