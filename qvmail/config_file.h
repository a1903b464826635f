// qvmail's configuration file: settings for the long options of the running command, read once
// at start, before any message is touched.
//
// Format: one "key = value" a line; blanks around the key and the value are dropped; blank lines
// and lines whose first non-blank character is '#' are ignored. A key is a long option of a
// qvmail command without its dashes ("database", "socket", "on-failure"); the value is taken as
// it stands, up to the end of the line (no quoting). A flag's value is true or false. A setting
// that another command of qvmail takes but the running one does not is ignored, so that one file
// serves `scan` and `milter`. An option given on the command line wins over the file.
#pragma once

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

// The arguments ("--key", and the value unless the option is a flag) that give `command`'s
// options the values of the settings in `text`, the contents of the file `path`, for the
// options the parse that has just run left unset (their count is 0). `app` (borrowed) is the
// program with every command, consulted for settings that only another command takes.
// "config", "help" and "version" are no settings. Throws ConfigError for an unknown key, a line
// without '=', an empty value, or a flag's value other than true or false.
std::vector<std::string> ConfigArguments(const std::string& path, const std::string& text,
                                         const CLI::App& app, const CLI::App& command);

// Reads the file at `path` whole. Throws ConfigError naming it when it cannot be read.
std::string ReadConfigFile(const std::string& path);

}  // namespace qvmail_cmd
