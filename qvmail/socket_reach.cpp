/*
 * Judges whether the mail user can reach a milter socket and reports the result as a list of
 * findings. CheckMilterSocket drives the work: it parses the address, compares the path with the
 * chroot that ReadSmtpdChroot found, looks up the user's ids, then tests each folder and at last
 * the socket through Grants. The steps run from the outermost obstacle inwards, and the first
 * error ends the check, so later findings are not drowned in its consequences.
 */
#include "qvmail/socket_reach.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "service/listen_socket.h"

namespace qvmail_cmd {
namespace {

struct User {
  std::string name;
  uid_t uid = 0;
  std::vector<gid_t> groups;
};

// Fills `user` only when the account exists. The groups include the primary one, because
// getgrouplist adds the gid it is handed.
bool LookUp(const std::string& name, User& user) {
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return false;
  user.name = name;
  user.uid = entry->pw_uid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // A negative return means the 64 slots were too few, and glibc then leaves the needed number in
  // `count`. For a user in 70 groups the vector grows to 70 and the second call fills it.
  if (getgrouplist(name.c_str(), entry->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    getgrouplist(name.c_str(), entry->pw_gid, groups.data(), &count);
  }
  // Cuts the vector to the groups really returned; leftover zero entries would otherwise count as
  // membership of gid 0.
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  user.groups = groups;
  return true;
}

// Whether `user` has the permission bits `wanted` (of 07: 1 search, 2 write) on a file of
// `owner`, `group` and `mode`. Root has them all but search needs one x bit somewhere.
bool Grants(const User& user, uid_t owner, gid_t group, mode_t mode, unsigned wanted) {
  if (user.uid == 0) return wanted != 1 || (mode & 0111) != 0;
  // Just one class of bits applies, as in the kernel: owner before group before others. With mode
  // 0640, a group member wanting 2 gets bits 4, and 4 & 2 is 0, so the answer is no.
  unsigned bits = mode & 07;
  if (user.uid == owner) {
    bits = (mode >> 6) & 07;
  } else if (std::find(user.groups.begin(), user.groups.end(), group) != user.groups.end()) {
    bits = (mode >> 3) & 07;
  }
  return (bits & wanted) == wanted;
}

// Masks off the file type: a socket's st_mode of 0140660 prints as 0660.
std::string Octal(mode_t mode) {
  std::ostringstream text;
  text << '0' << std::oct << (mode & 07777);
  return text.str();
}

}  // namespace

SmtpdChroot ReadSmtpdChroot(const std::string& text) {
  SmtpdChroot result;
  result.read = true;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // The service being read: its first line and its fields so far.
  std::vector<std::string> fields;
  int first = 0;
  // Judges the service collected so far and empties `fields` for the next. In "smtp inet n - y - -
  // smtpd" field 4 is the chroot column and field 7 the command. The first match wins, so `line`
  // names the earliest chrooted smtpd.
  const auto finish = [&] {
    if (fields.size() >= 8 && fields[7] == "smtpd" && fields[4] == "y" && !result.chrooted) {
      result.chrooted = true;
      result.line = first;
    }
    fields.clear();
  };
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so that the reported number matches the
    // file.
    ++number;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // Text in column 0 starts a new service, which closes the previous one; an indented line only
    // adds its words to `fields`.
    if (start == 0) {
      finish();
      first = number;
    }
    std::istringstream words(line);
    std::string word;
    while (words >> word) fields.push_back(word);
  }
  // No further line follows the last service to close it, so it is judged here.
  finish();
  return result;
}

std::vector<Finding> CheckMilterSocket(const SocketCheck& check) {
  std::vector<Finding> findings;
  const auto add = [&findings](Severity severity, std::string text) {
    findings.push_back({severity, std::move(text)});
  };
  qvservice::ListenAddress address;
  try {
    address = qvservice::ParseListenAddress(check.socket);
  } catch (const qvservice::SocketError& error) {
    add(Severity::kError, std::string("socket: ") + error.what());
    return findings;
  }
  if (address.kind != qvservice::ListenAddress::Kind::kUnix) {
    add(Severity::kOk, "socket " + check.socket + ": a TCP socket, reachable from a chroot too");
    return findings;
  }
  const std::string path = address.path;
  SmtpdChroot chroot;
  std::ifstream master(check.master_cf);
  if (master) {
    std::stringstream text;
    text << master.rdbuf();
    chroot = ReadSmtpdChroot(text.str());
  }
  if (!chroot.read) {
    add(Severity::kOk, "postfix: no " + check.master_cf + ": the chroot was not checked");
  } else if (chroot.chrooted) {
    // The trailing slash keeps a sibling from passing as inside: /var/spool/postfix2/s does not
    // begin with /var/spool/postfix/.
    const std::string root = check.postfix_root.empty() || check.postfix_root.back() != '/'
                                 ? check.postfix_root + "/"
                                 : check.postfix_root;
    if (path.compare(0, root.size(), root) != 0) {
      add(Severity::kError,
          "socket " + check.socket + ": smtpd runs chrooted in " + check.postfix_root + " (" +
              check.master_cf + ":" + std::to_string(chroot.line) +
              "), where this path cannot be reached; put the socket under " + root +
              " and name it in smtpd_milters by its path inside the chroot");
      return findings;
    }
    // Dropping `root` gives the name seen from inside: /var/spool/postfix/qv/s becomes unix:/qv/s.
    add(Severity::kOk, "socket " + check.socket + ": inside smtpd's chroot (" + check.master_cf +
                           ":" + std::to_string(chroot.line) + "), as unix:/" +
                           path.substr(root.size()) + " from there");
  } else {
    add(Severity::kOk, "postfix: smtpd runs without a chroot (" + check.master_cf + ")");
  }

  User user;
  if (!LookUp(check.mail_user, user)) {
    add(Severity::kWarning, "socket " + check.socket + ": no user '" + check.mail_user +
                                "' (--mail-user): who may reach the socket was not checked");
    return findings;
  }
  // Every folder on the way must be searchable.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    struct stat status{};
    if (stat(folder.c_str(), &status) != 0) {
      add(Severity::kError, "socket " + check.socket + ": " + folder + ": " + std::strerror(errno));
      return findings;
    }
    if (!Grants(user, status.st_uid, status.st_gid, status.st_mode, 1)) {
      add(Severity::kError, "socket " + check.socket + ": user " + user.name +
                                " cannot enter " + folder + " (mode " + Octal(status.st_mode) +
                                ")");
      return findings;
    }
  }
  struct stat status{};
  // A socket that exists is judged by its actual owner, group and mode; the configured ones matter
  // only in the prediction further down.
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      add(Severity::kError, "socket " + check.socket + ": " + path + " is no socket");
    } else if (!Grants(user, status.st_uid, status.st_gid, status.st_mode, 2)) {
      add(Severity::kError, "socket " + check.socket + ": user " + user.name +
                                " may not write the socket (mode " + Octal(status.st_mode) +
                                "; --socket-mode, --socket-group)");
    } else {
      add(Severity::kOk, "socket " + check.socket + ": user " + user.name + " can reach it");
    }
    return findings;
  }
  // Not made yet: judged by the mode and group it will be made with.
  bool reachable = (check.socket_mode & 0002) != 0;
  if (!reachable && !check.socket_group.empty()) {
    const group* entry = getgrnam(check.socket_group.c_str());
    reachable = entry != nullptr && (check.socket_mode & 0020) != 0 &&
                std::find(user.groups.begin(), user.groups.end(), entry->gr_gid) != user.groups.end();
  }
  if (user.uid == 0) reachable = true;
  if (reachable) {
    add(Severity::kOk, "socket " + check.socket + ": not there yet; made with mode " +
                           Octal(check.socket_mode) + ", user " + user.name + " can reach it");
  } else {
    add(Severity::kWarning, "socket " + check.socket + ": not there yet, and user " + user.name +
                                " may not write it as made (mode " + Octal(check.socket_mode) +
                                (check.socket_group.empty() ? std::string(", no --socket-group")
                                                            : ", group " + check.socket_group) +
                                ")");
  }
  return findings;
}

}  // namespace qvmail_cmd
