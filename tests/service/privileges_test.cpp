// The change of user, in a child process (it cannot be undone): to nobody, for good, as root
// only; and an unknown user named.
#include "service/privileges.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Privileges, AnUnknownUserIsNamed) {
  try {
    qvservice::LookUpUser("no-such-user-qvmail");
    FAIL() << "no error";
  } catch (const qvservice::PrivilegeError& error) {
    EXPECT_STREQ(error.what(), "--user no-such-user-qvmail: no such user");
  }
  EXPECT_EQ(qvservice::LookUpUser("0").name, "root") << "a numeric uid";
}

TEST(Privileges, RootIsGivenUpForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const qvservice::ServiceUser nobody = qvservice::LookUpUser("nobody");
  ASSERT_NE(nobody.uid, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      qvservice::DropPrivileges(nobody);
    } catch (...) {
      _exit(10);
    }
    if (getuid() != nobody.uid || geteuid() != nobody.uid || getgid() != nobody.gid) _exit(11);
    if (setuid(0) == 0 || seteuid(0) == 0) _exit(12);
    gid_t groups[64];
    const int count = getgroups(64, groups);
    for (int i = 0; i < count; ++i) {
      if (groups[i] == 0) _exit(13);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
