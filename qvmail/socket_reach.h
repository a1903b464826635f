// Whether the mail server can reach the milter's unix socket: as its user, through every
// folder on the way, and from inside Postfix's chroot when its smtpd runs chrooted. Findings
// for `qvmail check`; reads files, changes nothing.
#pragma once

#include <string>
#include <vector>

namespace qvmail_cmd {

enum class Severity { kOk, kWarning, kError };

struct Finding {
  Severity severity = Severity::kOk;
  std::string text;  // one line: what was checked and what was found
};

// Where smtpd runs, as master.cf says.
struct SmtpdChroot {
  bool read = false;     // master.cf could be read
  bool chrooted = false; // a service running smtpd has chroot "y"
  int line = 0;          // the line that says so
};

// Reads Postfix's `master_cf` text: whether a service whose command is smtpd runs chrooted
// (the fifth column "y"; "-" is Postfix's default, no chroot since Postfix 3.0). Continued
// lines (beginning with a blank) belong to the service before them.
SmtpdChroot ReadSmtpdChroot(const std::string& master_cf_text);

struct SocketCheck {
  std::string socket;         // the milter's --socket
  unsigned socket_mode = 0660;
  std::string socket_group;   // empty: as created
  std::string mail_user;      // the mail server's user ("postfix")
  std::string master_cf;      // Postfix's master.cf
  std::string postfix_root;   // the chroot (Postfix's queue_directory)
};

// The findings about `check.socket`: an inet socket is fine from anywhere; a unix one must be
// inside the chroot when smtpd runs chrooted, every folder on its path searchable by the mail
// user, and the socket (or, before the milter made it, its mode and group) writable by them.
std::vector<Finding> CheckMilterSocket(const SocketCheck& check);

}  // namespace qvmail_cmd
