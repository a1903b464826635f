// The documents made from the table of settings (settings.h): the manual page qvmail.conf(5),
// the package's commented configuration file, docs/settings.md, and the table as JSON for the
// test that checks the programs and documents against it.
#pragma once

#include <string>

namespace qvmail_cmd {

// qvmail.conf(5) in roff, its footer naming qvmail `version`.
std::string ConfManualPage(const std::string& version);

// The package's qvmail.conf, every setting of a production command commented with its meaning
// and default, the package's own choices set (with CMake's @VARIABLES@ for install paths).
std::string PackageConf();

// docs/settings.md: each setting once, with its commands, type, default and meaning.
std::string SettingsMarkdown();

// One JSON object per setting: name, commands, per command its help line (as --help shows it)
// and default, live, testing.
std::string SettingsJson();

}  // namespace qvmail_cmd
