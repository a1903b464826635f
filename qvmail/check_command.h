// `qvmail check`: checks everything `qvmail milter` would start with, as it would read it,
// without serving: the configuration file, the skip-rules file, the milter's settings, the
// database (loaded: its signatures and age), the plug-in, and whether the mail server's user
// can reach the milter's socket (from inside Postfix's chroot when smtpd runs chrooted).
#pragma once

#include <string>

#include "qvmail/scan_command.h"
#include "service/milter_service.h"
#include "service/service_options.h"

namespace qvmail_cmd {

struct CheckRequest {
  std::string config_problem;  // what is wrong with the configuration file; empty: nothing
  std::string config_read;     // the file read; empty: none
  std::string mail_user = "postfix";
  std::string master_cf = "/etc/postfix/master.cf";
  std::string postfix_root = "/var/spool/postfix";
};

// Writes one line per finding on standard output, "ok: ...", "warning: ..." or "error: ...".
// Returns 0 when all is good, 1 with warnings only, 2 with an error.
int RunCheck(const ScanRequest& request, const qvmail::MilterOptions& milter,
             const qvservice::ServiceOptions& service, const CheckRequest& check);

}  // namespace qvmail_cmd
