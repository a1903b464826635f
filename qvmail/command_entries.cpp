// The commands library's one export: its table (qvmail/commands_library.h).
#include "qvmail/check_command.h"
#include "qvmail/commands_library.h"
#include "qvmail/milter_command.h"

// Returns the address of one static table, so the pointer stays valid after the call; C linkage
// keeps the name unmangled for dlsym, and the initialisers must follow CommandTable's field order.
extern "C" __attribute__((visibility("default"))) const qvmail_cmd::CommandTable*
qvmail_command_table() {
  static const qvmail_cmd::CommandTable table = {
      qvmail_cmd::RunScan,          qvmail_cmd::RunSweep,     qvmail_cmd::RunMilterCommand,
      qvmail_cmd::RunDaemonCommand, qvmail_cmd::PrintVersions, qvmail_cmd::RunCheck,
  };
  return &table;
}
