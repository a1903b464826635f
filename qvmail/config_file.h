// qvmail's configuration file: settings for the long options of the running command, read once
// at start, before any message is touched.
//
// Format: one "key = value" a line; blanks around the key and the value are dropped; blank lines
// and lines whose first non-blank character is '#' are ignored, and a '#' after a blank starts a
// comment that runs to the end of the line. A key is a long option of a qvmail command without
// its dashes ("database", "socket", "on-failure"); the value is taken as it stands, up to the
// end of the line or the comment (no quoting). A flag's value is true or false. A setting
// before the first section that another command of qvmail takes but the running one does not is
// skipped, so that one file serves `scan`, `milter` and `daemon`. A line "[scan]", "[milter]" or
// "[daemon]" (a command's name in brackets) starts a section whose settings only that command
// reads, up to the next section; a key that command does not take is refused there. An option given on the command line wins over the file.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qvmail_cmd {

// A configuration file that cannot be read or has a bad line; what() is one line,
// "FILE:LINE: what is wrong" (or "FILE: reason" when it cannot be read).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file qvmail reads when --config names none (QVMAIL_DEFAULT_CONFIG, set by the build to the
// configuration folder of the install, e.g. /etc/qvmail/qvmail.conf). Read only when it exists.
std::string DefaultConfigPath();

// One setting of the file: its line number and the arguments ("--key", and the value unless the
// option is a flag) that give the option its value.
struct ConfigSetting {
  size_t line = 0;
  std::vector<std::string> arguments;
};

// The settings in `text`, the contents of the file `path`, in file order, for those of
// `command`'s options that the parse that has just run left unset (their count is 0); a flag set
// to false gives none. `command` is one of qvmail's commands with settings (settings.h); the keys
// the table gives another command are skipped. Throws ConfigError for an unknown key, a key in a
// section whose command does not take it, an unknown section, a line without '=', an empty
// value, or a flag's value other than true or false.
std::vector<ConfigSetting> ConfigArguments(const std::string& path, const std::string& text,
                                           const CLI::App& command);

// Reads the file at `path` whole. Throws ConfigError naming it when it cannot be read.
std::string ReadConfigFile(const std::string& path);

// Reads the installed file at `path` whole when there is one: nullopt when nothing of that name
// exists. Throws ConfigError naming it when it exists but cannot be read (a file without read
// permission, a folder), so that its settings are never lost without a word.
std::optional<std::string> ReadInstalledConfigFile(const std::string& path);

}  // namespace qvmail_cmd
