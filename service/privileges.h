// Running as a user of its own: a service started as root opens what only root may (a socket
// in /run, a port below 1024), then gives root up for good before it reads any mail.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace qvservice {

// Thrown when the user is unknown or the change fails; what() is one line naming the user and
// the reason.
class PrivilegeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServiceUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the user's primary group
};

// The user called `name` (or a numeric uid) in the password database. Throws PrivilegeError.
ServiceUser LookUpUser(const std::string& name);

// Takes on `user` for good: its supplementary groups, its primary group, then its user id (real,
// effective and saved), and checks that root cannot be regained. Every thread of the process
// changes with it. Needs root, unless `user` is the current user (then nothing changes). Throws
// PrivilegeError naming the step that failed and errno; the process may then be part-way and
// must stop.
void DropPrivileges(const ServiceUser& user);

// True when the process runs with root's effective user id.
bool RunningAsRoot();

}  // namespace qvservice
