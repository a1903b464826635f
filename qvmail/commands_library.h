// The commands that scan in this process (scan, sweep, milter, daemon, check, --version) live in a
// library of their own, loaded only when one of them runs, so that the program's start does not
// pay for loading the mail and engine libraries: `qvmail scan --daemon` (the filter form through
// the scan daemon) needs none of them. The program and the library are built together from the
// same sources; the table below is the only symbol the library exports.
#pragma once

#include <string>

#include "qvmail/check_command.h"
#include "qvmail/scan_command.h"
#include "qvmail/settings_reader.h"
#include "qvmail/sweep_command.h"
#include "service/daemon_server.h"
#include "service/milter_service.h"
#include "service/service_options.h"

namespace qvmail_cmd {

// The library's commands, as scan_command.h, sweep_command.h and milter_command.h declare
// them.
struct CommandTable {
  int (*run_scan)(const ScanRequest& request);
  int (*run_sweep)(const SweepRequest& request);
  int (*run_milter)(const ScanRequest& request, qvmail::MilterOptions milter,
                    const qvservice::DaemonOptions& scan, const qvservice::ServiceOptions& service,
                    const SettingsReader& reread);
  int (*run_daemon)(const ScanRequest& request, const qvservice::DaemonOptions& daemon,
                    const qvservice::ServiceOptions& service, const SettingsReader& reread);
  int (*print_versions)(const ScanRequest& request, const std::string& banner);
  int (*run_check)(const ScanRequest& request, const qvmail::MilterOptions& milter,
                   const qvservice::ServiceOptions& service, const CheckRequest& check);
};

// The library's file name, beside the program in the build, in the install's private library
// folder (the plug-in's) otherwise.
inline constexpr const char* kCommandsLibrary = "libqvmailcommands.so";
// The one symbol it exports: a function returning its table.
inline constexpr const char* kCommandsEntry = "qvmail_command_table";

// Loads the library once and returns its table. When it cannot be loaded, says why in one line
// on standard error and exits with kExitUsage.
const CommandTable& Commands();

}  // namespace qvmail_cmd
