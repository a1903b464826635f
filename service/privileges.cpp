/*
 * Resolves a user name or number to its ids, then switches the process to them in an order where
 * each step still has the rights it needs.
 */
#include "service/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qvservice {
namespace {

[[noreturn]] void Fail(const ServiceUser& user, const std::string& step) {
  throw PrivilegeError("--user " + user.name + ": cannot " + step + ": " + std::strerror(errno));
}

}  // namespace

ServiceUser LookUpUser(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // The name is tried first, so an account whose name is all digits wins over the uid of that
  // number.
  if (found == nullptr && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    error = getpwuid_r(static_cast<uid_t>(std::stoul(name)), &entry, buffer.data(), buffer.size(), &found);
  }
  if (found == nullptr) {
    throw PrivilegeError("--user " + name + ": " +
                         (error != 0 ? std::string(std::strerror(error)) : "no such user"));
  }
  return ServiceUser{found->pw_name, found->pw_uid, found->pw_gid};
}

void DropPrivileges(const ServiceUser& user) {
  if (getuid() == user.uid && geteuid() == user.uid) return;
  // Groups go first: once setuid has given root up, the process may no longer change them.
  if (initgroups(user.name.c_str(), user.gid) != 0) Fail(user, "take its groups");
  if (setgid(user.gid) != 0) Fail(user, "take its group");
  if (setuid(user.uid) != 0) Fail(user, "take its user id");
  if (user.uid != 0 && (setuid(0) == 0 || geteuid() == 0)) {
    // Here setuid(0) may have succeeded and left errno meaningless, yet Fail prints it.
    errno = EPERM;
    Fail(user, "give root up for good");
  }
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace qvservice
