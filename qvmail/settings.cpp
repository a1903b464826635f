/*
 * Turns the settings table into command-line options and answers questions about its entries.
 * AddSettings walks the table for one command, and each entry binds its option to a field of the
 * caller's Settings. Defaults shown in help are read from a fresh DefaultSettings, so they follow
 * the fields. After the parse, HostOptionsOf needs the same app, to see which options were given.
 */
#include "qvmail/settings.h"

#include <utility>

namespace qvmail_cmd {

const char* CommandName(Command command) {
  switch (command) {
    case kScan: return "scan";
    case kMilter: return "milter";
    case kDaemon: return "daemon";
    case kStatus: return "status";
  }
  // Reached by a value that is no single command, such as kScan | kMilter.
  return "";
}

Command SectionRead(Command command) { return command == kStatus ? kScan : command; }

Settings DefaultSettings(Command command) {
  Settings settings;
  if (command == kMilter) settings.daemon.socket.clear();
  if (command == kStatus) {
    settings.daemon_address = qvservice::kDefaultDaemonSocket;
    settings.daemon_timeout = kStatusTimeout;
  }
  return settings;
}

std::string Setting::HelpFor(Command command) const {
  return detail_for ? help + ": " + detail_for(command) : help;
}

std::string Setting::TypeFor(Command command) const {
  return type_for ? type_for(command) : type;
}

// A rule wins over the field's value; an entry with neither a rule nor `show` has no default to
// print.
std::string Setting::DefaultFor(Command command) const {
  if (!default_rule.empty()) return default_rule;
  return show ? show(DefaultSettings(command), command) : "";
}

const Setting* FindSetting(const std::string& name) {
  for (const Setting& setting : SettingsTable()) {
    if (setting.name == name) return &setting;
  }
  return nullptr;
}

void AddSettings(CLI::App& app, Settings& settings, Command command) {
  // Exclusions wait until every option is registered, because an entry may name one that comes
  // later in the table.
  std::vector<std::pair<CLI::Option*, std::string>> exclusions;
  for (const Setting& setting : SettingsTable()) {
    if (!setting.TakenBy(command)) continue;
    CLI::Option* option = setting.add(app, settings, command);
    std::string help = setting.HelpFor(command);
    const std::string fallback = setting.DefaultFor(command);
    if (!fallback.empty()) {
      // A value reads "(default 10M)", a rule "(default: $TMPDIR, else /tmp)".
      help += (setting.default_rule.empty() ? " (default " : " (default: ") + fallback + ")";
    }
    option->description(help);
    const std::string type = setting.TypeFor(command);
    if (!type.empty()) option->type_name(type);
    if (setting.testing) option->group(kTestGroup);
    if (!setting.excludes.empty()) exclusions.emplace_back(option, setting.excludes);
  }
  for (const auto& [option, name] : exclusions) {
    // The excluded setting may be one this command does not take; the lookup then gives null and
    // the exclusion is dropped.
    if (CLI::Option* other = app.get_option_no_throw("--" + name)) option->excludes(other);
  }
}

hostkit::HostOptions HostOptionsOf(const CLI::App& app, const Settings& settings) {
  // The count tells a level that was given from one left at its default, which the field alone
  // cannot show. It is null when the command has no such option, and counts as not given.
  const CLI::Option* level = app.get_option_no_throw("--trace-level");
  return hostkit::HostOptionsOf(settings.host, level != nullptr && level->count() > 0);
}

std::vector<std::string> LiveSettings(Command command) {
  std::vector<std::string> live;
  for (const Setting& setting : SettingsTable()) {
    if (setting.LiveFor(command)) live.push_back("--" + setting.name);
  }
  return live;
}

}  // namespace qvmail_cmd
