// A running service's settings read again (SIGHUP): the command line it was started with and the
// configuration file as it is now, parsed exactly as at start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qvmail/scan_command.h"
#include "service/milter_service.h"

namespace qvmail_cmd {

// What a fresh read gave.
struct ReadSettings {
  ScanRequest request;
  qvmail::MilterOptions milter;
  // The command's options ("--socket") whose value now differs from the one the service
  // started with, in the order the command declares them.
  std::vector<std::string> changed;
  // The command's options a reload puts in force; every other one needs a restart.
  std::vector<std::string> live;
};

// Reads the settings again. Throws ConfigError (config_file.h) with one line, "FILE:LINE: what
// is wrong" (or "FILE: reason"), when the file cannot be read or a setting in it is bad. Called
// from the service's main thread only.
using SettingsReader = std::function<ReadSettings()>;

}  // namespace qvmail_cmd
