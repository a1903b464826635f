// qvmail's settings, each defined once in one table (settings_table.cpp): its name (the long
// option, and without its dashes the configuration file's key), the commands that take it, its
// value's type, its help and manual text, whether a reload of the milter puts it in force, and
// the field it fills. Its default is the value of that field in DefaultSettings, never written
// twice. From the table come the command line, --help, the configuration file's keys per
// section, the manual page qvmail.conf(5), the package's commented qvmail.conf and
// docs/settings.md (settings_document.h).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/host_options.h"
#include "qvmail/scan_client.h"
#include "qvmail/scan_command.h"
#include "service/daemon_server.h"
#include "service/milter_service.h"
#include "service/service_options.h"

namespace qvmail_cmd {

// The commands that take settings from the configuration file, as a set of bits.
enum Command : unsigned { kScan = 1u, kMilter = 2u, kDaemon = 4u, kStatus = 8u };
inline constexpr Command kCommands[] = {kScan, kMilter, kDaemon, kStatus};
// The commands with a section of their own in the configuration file.
inline constexpr Command kSections[] = {kScan, kMilter, kDaemon};
// "scan", "milter", "daemon", "status".
const char* CommandName(Command command);
// The section of the configuration file `command` reads: its own, or for status (a client of
// the scan protocol, as scan --daemon is) scan's.
Command SectionRead(Command command);

// Every field a setting fills. One object is filled per parse, for one command.
struct Settings {
  ScanRequest request;
  qvmail::MilterOptions milter;
  qvservice::ServiceOptions service;
  // `qvmail daemon`'s, or the scan socket the milter serves besides.
  qvservice::DaemonOptions daemon;
  hostkit::HostOptionValues host;
  std::string daemon_address;  // scan --daemon, status's default ADDRESS
  DaemonTrustOptions daemon_trust;
  uint32_t daemon_timeout = kDefaultDaemonTimeout;
  std::string config;
};

// The settings `command` starts from: what each option not given holds. The milter serves no
// scan socket unless given one; status waits less for its answer than a scan does.
Settings DefaultSettings(Command command);

// One entry of the table.
struct Setting {
  // The long option without its dashes ("max-message-size"); the configuration file's key.
  std::string name;
  unsigned commands = 0;  // the Command bits of those that take it
  // The value's form in --help and the manuals ("BYTES", "tag|reject"); empty for a flag.
  std::string type;
  std::string help;  // one sentence for --help, without the default (added from the field)
  // More for the manual pages and qvmail.conf(5), after the help text; may be empty.
  std::string manual;
  // The default when it is no value of the field but a rule ("$TMPDIR, else /tmp"); empty: the
  // field's default value, if any.
  std::string default_rule;
  unsigned live = 0;        // the Command bits of the services a reload puts it in force for
  bool in_process = false;  // scan: a setting of the daemon's with --daemon, refused then
  bool testing = false;     // for testing qvmail and the plug-in, not for production
  std::string excludes;     // the name of a setting it cannot be given with
  bool flag = false;        // given or not: no value (true or false in the configuration file)
  // Per command: what the help text goes on to say for it ("help: detail"), and for the
  // actions the values it takes.
  std::function<std::string(Command)> detail_for;
  std::function<std::string(Command)> type_for;
  // Registers the option on `app` for `command`, bound to its field in `settings`.
  std::function<CLI::Option*(CLI::App& app, Settings& settings, Command command)> add;
  // The field's value in `settings` as the configuration file would give it; empty: none (an
  // empty string, a flag that is off, an empty list).
  std::function<std::string(const Settings& settings, Command command)> show;

  bool TakenBy(Command command) const { return (commands & command) != 0; }
  bool LiveFor(Command command) const { return TakenBy(command) && (live & command) != 0; }
  bool Flag() const { return flag; }
  std::string HelpFor(Command command) const;
  std::string TypeFor(Command command) const;
  // What `command` starts with: the rule, or the field's default value; empty: none.
  std::string DefaultFor(Command command) const;
};

// The table, in the order --help and the documents list the settings.
const std::vector<Setting>& SettingsTable();

// The entry named `name` ("socket", no dashes); nullptr when there is none.
const Setting* FindSetting(const std::string& name);

// Registers every setting `command` takes on `app`, bound to `settings` (borrowed: it must
// outlive the parse). Each help text ends with the default from DefaultSettings(command).
void AddSettings(CLI::App& app, Settings& settings, Command command);

// The host options of a parse of `app` (a command AddSettings registered) into `settings`.
hostkit::HostOptions HostOptionsOf(const CLI::App& app, const Settings& settings);

// The options ("--on-failure") a reload of `command` puts in force.
std::vector<std::string> LiveSettings(Command command);

// The heading of the settings and commands that are for testing qvmail and the plug-in.
inline constexpr const char* kTestGroup = "Testing (not for production use)";

}  // namespace qvmail_cmd
