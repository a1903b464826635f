/*
 * Turns the text of a configuration file into command-line arguments for the command being run.
 * The readers return the file's text or throw ConfigError, and ConfigArguments then goes through
 * it line by line, tracking the current section. Lines meant for other commands are checked for
 * known keys but yield nothing, and an option already given on the command line wins over the
 * file. Errors carry the path, and those in a line its number too.
 */
#include "qvmail/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "qvmail/settings.h"
#include "qvmail/whole_file.h"

#ifndef QVMAIL_DEFAULT_CONFIG
#  define QVMAIL_DEFAULT_CONFIG "/etc/qvmail/qvmail.conf"
#endif

namespace qvmail_cmd {
namespace {

std::string Trim(const std::string& text) {
  // The carriage return is in the set so that files with CRLF line ends read the same.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// `line` without a comment that a '#' after a blank starts.
std::string WithoutComment(const std::string& line) {
  // Starts at 1 because a '#' needs a blank before it: "a = b#c # d" becomes "a = b#c ". A '#' in
  // the first column is left for the caller to skip.
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  }
  return line;
}

std::optional<Command> CommandNamed(const std::string& name) {
  for (const Command command : kCommands) {
    if (name == CommandName(command)) return command;
  }
  return std::nullopt;
}

std::optional<Command> SectionNamed(const std::string& name) {
  for (const Command command : kSections) {
    if (name == CommandName(command)) return command;
  }
  return std::nullopt;
}

// "taken by milter, daemon".
std::string TakersOf(const Setting& setting) {
  std::string takers;
  for (const Command command : kCommands) {
    if (setting.TakenBy(command)) takers += std::string(takers.empty() ? "" : ", ") + CommandName(command);
  }
  return "taken by " + takers;
}

}  // namespace

std::string DefaultConfigPath() { return QVMAIL_DEFAULT_CONFIG; }

std::string ReadConfigFile(const std::string& path) {
  std::string text;
  if (const std::optional<std::string> unread = ReadWholeFile(path, text)) {
    throw ConfigError(path + ": " + *unread);
  }
  return text;
}

std::optional<std::string> ReadInstalledConfigFile(const std::string& path) {
  struct stat facts {};
  // Only a missing file gives nullopt. Any other stat failure, such as a denied permission, goes
  // on to ReadConfigFile, which throws if the file cannot be read.
  if (::stat(path.c_str(), &facts) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::nullopt;
  }
  return ReadConfigFile(path);
}

std::vector<ConfigSetting> ConfigArguments(const std::string& path, const std::string& text,
                                           const CLI::App& command) {
  std::vector<ConfigSetting> settings;
  std::optional<Command> section;  // the command of the "[name]" section the line is in
  size_t start = 0;
  // The number goes up in the loop header, so blank, comment and skipped lines count too. A last
  // line without a line break sets end to the text's size and start one past it, which ends the
  // loop.
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(WithoutComment(text.substr(start, end - start)));
    start = end + 1;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      // A missing ']' gives an empty name, which is then refused as an unknown section; "[ scan ]"
      // gives "scan".
      const std::string name = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
      section = SectionNamed(name);
      if (!section) {
        throw ConfigError(where + "unknown section \"" + line +
                          "\" (a command: [scan], [milter], [daemon])");
      }
      continue;
    }

    // Only the first '=' splits the line, so "key = a=b" has the value "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) throw ConfigError(where + "expected \"key = value\"");
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (key.empty()) throw ConfigError(where + "no key before '='");
    if (value.empty()) throw ConfigError(where + "no value for \"" + key + "\"");
    const Setting* known = FindSetting(key);
    // Inside a section the key must be one that section's command takes, even when another command
    // is running, so a misspelt key is found whichever command reads the file. Before the first
    // section it only has to be known.
    if (section && (known == nullptr || !known->TakenBy(*section))) {
      throw ConfigError(where + "unknown setting \"" + key + "\" for " + CommandName(*section) +
                        (known != nullptr ? " (" + TakersOf(*known) + ")" : ""));
    }
    if (known == nullptr) throw ConfigError(where + "unknown setting \"" + key + "\"");
    const std::optional<Command> running = CommandNamed(command.get_name());
    if (!running || (section && *section != SectionRead(*running)) || !known->TakenBy(*running)) {
      continue;  // another command's setting
    }
    const std::string name = "--" + key;
    // CLI11's get_option throws when there is no such option, so each setting a command takes
    // needs an option of the same name on it.
    const CLI::Option* option = command.get_option(name);
    // The count comes from the command line alone; a key written twice in the file gives two
    // entries, in file order.
    if (option->count() > 0) continue;  // given on the command line
    ConfigSetting setting;
    setting.line = number;
    // An option that can go without a value is read as a flag: "true" yields the bare option name,
    // "false" yields nothing.
    if (option->get_expected_min() == 0) {
      if (value == "true") {
        setting.arguments.push_back(name);
        settings.push_back(std::move(setting));
      } else if (value != "false") {
        throw ConfigError(where + "\"" + key + "\" is a flag: true or false, not \"" + value +
                          "\"");
      }
      continue;
    }
    // Name and value stay separate arguments, so a value with blanks in it remains whole.
    setting.arguments = {name, value};
    settings.push_back(std::move(setting));
  }
  return settings;
}

}  // namespace qvmail_cmd
