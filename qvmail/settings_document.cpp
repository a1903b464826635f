#include "qvmail/settings_document.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "qvmail/config_file.h"
#include "qvmail/settings.h"

namespace qvmail_cmd {
namespace {

// What a setting says for each command that takes it, merged when they say the same.
struct PerCommand {
  std::vector<Command> commands;
  std::string text;
};

std::vector<PerCommand> Merged(const Setting& setting,
                               const std::function<std::string(Command)>& text) {
  std::vector<PerCommand> merged;
  for (const Command command : kCommands) {
    if (!setting.TakenBy(command)) continue;
    const std::string said = text(command);
    if (!merged.empty() && merged.back().text == said) {
      merged.back().commands.push_back(command);
    } else {
      merged.push_back({{command}, said});
    }
  }
  return merged;
}

std::string Names(const std::vector<Command>& commands, const std::string& separator = ", ") {
  std::string names;
  for (const Command command : commands) {
    names += (names.empty() ? "" : separator) + std::string(CommandName(command));
  }
  return names;
}

std::vector<Command> TakersOf(const Setting& setting) {
  std::vector<Command> takers;
  for (const Command command : kCommands) {
    if (setting.TakenBy(command)) takers.push_back(command);
  }
  return takers;
}

// "text", or "scan: text; milter: other" when the commands differ.
std::string Joined(const std::vector<PerCommand>& merged, const std::string& none) {
  if (merged.size() == 1) return merged.front().text.empty() ? none : merged.front().text;
  std::string joined;
  for (const PerCommand& part : merged) {
    joined += (joined.empty() ? "" : "; ") + Names(part.commands, " and ") + ": " +
              (part.text.empty() ? none : part.text);
  }
  return joined;
}

std::string Capital(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The help, each command's detail, and the manual text: sentences.
std::string Meaning(const Setting& setting) {
  std::string meaning = Capital(setting.help);
  if (setting.detail_for) {
    const std::vector<PerCommand> details = Merged(setting, setting.detail_for);
    if (details.size() == 1) {
      meaning += ": " + details.front().text;
    } else {
      for (const PerCommand& detail : details) {
        meaning += std::string(&detail == &details.front() ? ". " : "; ") + "qvmail " +
                   Names(detail.commands, " and qvmail ") + ": " + detail.text;
      }
    }
  }
  meaning += ".";
  if (!setting.manual.empty()) meaning += " " + setting.manual;
  return meaning;
}

std::string DefaultOf(const Setting& setting) {
  if (setting.Flag()) return "false";
  return Joined(Merged(setting, [&](Command command) { return setting.DefaultFor(command); }),
                "none");
}

std::string TypeOf(const Setting& setting) {
  if (setting.Flag()) return "true|false";
  return Joined(Merged(setting, [&](Command command) { return setting.TypeFor(command); }), "");
}

std::string Reload(const Setting& setting) {
  const bool milter = setting.LiveFor(kMilter);
  const bool daemon = setting.LiveFor(kDaemon);
  if (milter && daemon) return "A reload of the milter or the daemon puts it in force.";
  if (milter) return "A reload of the milter puts it in force.";
  if (!setting.TakenBy(kMilter)) return daemon ? "A reload of the daemon puts it in force." : "";
  return daemon ? "The milter needs a restart for it; a reload of the daemon puts it in force."
                : "The milter needs a restart for it.";
}

// `text` wrapped at 78 columns, each line begun with `prefix`.
std::string Wrapped(const std::string& text, const std::string& prefix) {
  std::string out;
  std::string line = prefix;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > prefix.size() && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line = prefix;
    }
    line += (line.size() > prefix.size() ? " " : "") + word;
  }
  if (line.size() > prefix.size()) out += line + "\n";
  return out;
}

std::string Roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

const char* const kFormat =
    "One setting a line, \"key = value\"; blanks around the key and the value are dropped, "
    "blank lines and lines whose first non-blank character is '#' are ignored, and a '#' after "
    "a blank starts a comment. A key is the long option of a command without its dashes; the "
    "value is taken as it stands (no quoting). Sizes are bytes or take a suffix: K, M, G, T "
    "(10M, 1G). A flag takes true or false; a yes|no setting takes yes or no (also true or "
    "false, on or off, 1 or 0). A list is given by the key again for each value. An option "
    "given on the command line wins over the file.";
const char* const kSectionsText =
    "Settings before the first section are every command's: one a command does not take is "
    "skipped by that command, so that one file serves qvmail scan, qvmail milter and qvmail "
    "daemon. A line \"[scan]\", \"[milter]\" or \"[daemon]\" starts settings that only that "
    "command reads, up to the next section; a key that command does not take is refused there, "
    "as an unknown key is anywhere, with one line FILE:LINE: what is wrong. qvmail check reads "
    "the file as qvmail milter does, and qvmail status as qvmail scan does (its [scan] section "
    "too) for the settings it takes.";

// A value the package sets, other than the default: a choice of the package's.
struct PackageValue {
  unsigned section;  // 0: before the first section; else the Command
  std::string key;
  std::string value;
  std::string why;  // a comment before it when it is set in a section its key is not listed in
};

const std::vector<PackageValue>& PackageValues() {
  static const std::vector<PackageValue> values = {
      {0, "plugin", "@CMAKE_INSTALL_FULL_LIBDIR@/qvsubject/@QV_PLUGIN_FILE@", ""},
      {0, "log", "syslog", ""},
      {kMilter, "socket", "unix:/run/qvmail/milter.sock", ""},
      {0, "socket-mode", "0660", ""},
      {kMilter, "on-failure", "tempfail", ""},
      {kMilter, "scan-socket", "unix:/run/qvmail/scan.sock",
       "The scan protocol of `qvmail scan --daemon`, served besides with the milter's engine, "
       "so that the users' delivery filters (procmail, maildrop, Sieve) need not load one each. "
       "Its users must be able to reach it as the mail server reaches the milter's: members of "
       "the qvmail group."},
      {kScan, "daemon-user", "qvmail",
       "The user the service runs as (its unit's User=): `qvmail scan --daemon` believes a "
       "daemon on a unix socket only when it runs as root, as the client's own user or as this "
       "one."},
  };
  return values;
}

// Where the package's file lists a setting: before the sections when commands of more than one
// section take it, else in that section.
unsigned SectionOf(const Setting& setting) {
  unsigned sections = 0;
  for (const Command command : TakersOf(setting)) sections |= SectionRead(command);
  return (sections & (sections - 1)) != 0 ? 0u : sections;
}

}  // namespace

std::string ConfManualPage(const std::string& version) {
  std::string page = ".TH QVMAIL.CONF 5 \"\" \"qvmail " + Roff(version) + "\" \"File Formats\"\n";
  page += ".SH NAME\nqvmail.conf \\- the settings of qvmail scan, qvmail milter and qvmail daemon\n";
  page += ".SH SYNOPSIS\n.I " + Roff(DefaultConfigPath()) + "\n";
  page += ".SH DESCRIPTION\nThe file qvmail reads at start when \\-\\-config names none and it "
          "exists, and again on SIGHUP in the milter.\n.PP\n" +
          Roff(kFormat) + "\n.PP\n" + Roff(kSectionsText) + "\n";
  page += ".SH SETTINGS\nEach setting with its value, the commands that take it, its default "
          "and what it does. The settings under \"Testing\" are for testing qvmail and the "
          "plug\\-in, not for production.\n";
  bool testing = false;
  for (const Setting& setting : SettingsTable()) {
    if (setting.testing && !testing) {
      page += ".SS Testing (not for production use)\n";
      testing = true;
    }
    page += ".TP\n.BI \"" + Roff(setting.name) + " = \" \"" + Roff(TypeOf(setting)) + "\"\n";
    page += Roff(Meaning(setting)) + "\n.br\n";
    page += "Commands: " + Roff(Names(TakersOf(setting))) + ". Default: " +
            Roff(DefaultOf(setting)) + ".";
    const std::string reload = Reload(setting);
    if (!reload.empty()) page += " " + Roff(reload);
    page += "\n";
  }
  page += ".SH SEE ALSO\n.BR qvmail (1),\n.BR qvmail\\-scan (1),\n.BR qvmail\\-milter (1),\n"
          ".BR qvmail\\-daemon (1),\n.BR qvmail\\-check (1)\n";
  return page;
}

std::string PackageConf() {
  std::string conf;
  conf += "# qvmail's configuration, read by `qvmail scan`, `qvmail milter` and `qvmail daemon` "
          "at start.\n# Made from the table of settings: each is described once in "
          "qvmail.conf(5).\n#\n";
  conf += Wrapped(kFormat, "# ");
  conf += "#\n" + Wrapped(kSectionsText, "# ");
  const auto value_of = [](unsigned section, const std::string& key) -> const PackageValue* {
    for (const PackageValue& value : PackageValues()) {
      if (value.section == section && value.key == key) return &value;
    }
    return nullptr;
  };
  for (const unsigned section : {0u, unsigned{kMilter}, unsigned{kDaemon}, unsigned{kScan}}) {
    std::string body;
    for (const Setting& setting : SettingsTable()) {
      if (setting.testing || SectionOf(setting) != section) continue;
      const std::string line = setting.name + " = ";
      const std::string fallback = DefaultOf(setting);
      body += "\n" + Wrapped(Meaning(setting) + " Default: " + fallback + ".", "# ");
      if (const PackageValue* value = value_of(section, setting.name)) {
        body += line + value->value + "\n";
      } else {
        // A value to uncomment: the default when every command has the same, else its form.
        const bool one_default = !setting.Flag() && setting.default_rule.empty() &&
                                 fallback != "none" && fallback.find("; ") == std::string::npos;
        body += "#" + line + (setting.Flag() ? "true" : one_default ? fallback : TypeOf(setting)) +
                "\n";
      }
    }
    for (const PackageValue& value : PackageValues()) {
      if (value.section != section) continue;
      const Setting* setting = FindSetting(value.key);
      if (setting != nullptr && SectionOf(*setting) == section) continue;
      body += "\n" + Wrapped(value.why, "# ") + value.key + " = " + value.value + "\n";
    }
    if (section != 0) {
      conf += "\n[" + std::string(CommandName(static_cast<Command>(section))) + "]\n";
      if (body.empty()) {
        body = "# qvmail " + std::string(CommandName(static_cast<Command>(section))) +
               " takes no setting of its own: its settings are those before [milter].\n";
      }
    }
    conf += body;
  }
  return conf;
}

std::string SettingsMarkdown() {
  std::string doc =
      "# qvmail's settings\n\n"
      "<!-- Made from the table of settings (qvmail/settings_table.cpp); do not edit. "
      "Regenerate with `cmake --build --preset debug --target documents`. -->\n\n"
      "Each setting of `qvmail scan`, `qvmail milter` and `qvmail daemon`, once. A setting is "
      "the command's long option (`--max-message-size 10M`) and, without its dashes, the key "
      "of the configuration file (`max-message-size = 10M`). The same text is the manual page "
      "qvmail.conf(5); each command's `--help` lists its own.\n\n";
  doc += "## The configuration file\n\n" + std::string(kFormat) + "\n\n" + kSectionsText + "\n\n";
  doc += "## Settings\n\n";
  bool testing = false;
  for (const Setting& setting : SettingsTable()) {
    if (setting.testing && !testing) {
      doc += "## Testing (not for production use)\n\n";
      testing = true;
    }
    doc += "### `" + setting.name + "`\n\n";
    doc += "`--" + setting.name + (setting.Flag() ? "" : " " + TypeOf(setting)) + "` — " +
           Meaning(setting) + "\n\n";
    doc += "Commands: " + Names(TakersOf(setting)) + ". Default: " + DefaultOf(setting) + ".";
    const std::string reload = Reload(setting);
    if (!reload.empty()) doc += " " + reload;
    doc += "\n\n";
  }
  return doc;
}

std::string SettingsJson() {
  nlohmann::json all = nlohmann::json::array();
  for (const Setting& setting : SettingsTable()) {
    nlohmann::json entry;
    entry["name"] = setting.name;
    entry["flag"] = setting.Flag();
    nlohmann::json live = nlohmann::json::array();
    for (const Command command : kCommands) {
      if (setting.LiveFor(command)) live.push_back(CommandName(command));
    }
    entry["live"] = std::move(live);
    entry["testing"] = setting.testing;
    entry["help"] = setting.help;
    entry["manual"] = setting.manual;
    nlohmann::json commands = nlohmann::json::object();
    for (const Command command : kCommands) {
      if (!setting.TakenBy(command)) continue;
      commands[CommandName(command)] = {{"help", setting.HelpFor(command)},
                                        {"type", setting.TypeFor(command)},
                                        {"default", setting.DefaultFor(command)},
                                        {"rule", !setting.default_rule.empty()}};
    }
    entry["commands"] = commands;
    all.push_back(entry);
  }
  return all.dump(1) + "\n";
}

}  // namespace qvmail_cmd
