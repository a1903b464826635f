// The listening socket: the address forms, which of them reach beyond this host, a live unix
// socket refused and a stale one replaced, a file that is no socket refused, a missing folder
// and a taken port named, and the socket's removal only while it is still the service's own.
#include "service/listen_socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using qvservice::ListenAddress;
using qvservice::SocketError;

// The text of the SocketError `work` throws; empty when it throws none.
template <class Work>
std::string ErrorOf(Work&& work) {
  // Only a SocketError becomes text. An exception of another type passes through to the test
  // framework and fails the test, so it can't be mistaken for the empty string that stands for
  // success.
  try {
    work();
  } catch (const SocketError& error) {
    return error.what();
  }
  return "";
}

TEST(ListenAddress, ReadsEachFormAndRefusesTheRestWithOneLine) {
  const ListenAddress unix_socket = qvservice::ParseListenAddress("unix:/run/qvmail/milter.sock");
  EXPECT_EQ(unix_socket.kind, ListenAddress::Kind::kUnix);
  EXPECT_EQ(unix_socket.path, "/run/qvmail/milter.sock");
  EXPECT_EQ(qvservice::ParseListenAddress("local:/tmp/m.sock").path, "/tmp/m.sock");
  const ListenAddress inet = qvservice::ParseListenAddress("inet:8891@127.0.0.1");
  EXPECT_EQ(inet.kind, ListenAddress::Kind::kInet);
  EXPECT_EQ(inet.port, 8891);
  EXPECT_EQ(inet.host, "127.0.0.1");
  // 65535 is the highest port accepted. The brackets are taken off the host, and the line for a
  // bare ::1 gives the same result: the port ends at the @, so the colons of the address can't be
  // confused with it.
  const ListenAddress inet6 = qvservice::ParseListenAddress("inet6:65535@[::1]");
  EXPECT_EQ(inet6.kind, ListenAddress::Kind::kInet6);
  EXPECT_EQ(inet6.host, "::1");
  EXPECT_EQ(qvservice::ParseListenAddress("inet6:8891@::1").host, "::1");

  // Each message is compared whole and begins with the text as it was given. Ports 0 and 65536 lie
  // just outside the range on either side. An IPv6 address under inet is answered with the form to
  // use instead, with brackets added where they were left out.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {{"unix:", "socket unix:: no path"},
             {"inet:8891", "socket inet:8891: expected inet:PORT@HOST with a port 1-65535 and a host"},
             {"inet:0@127.0.0.1", "socket inet:0@127.0.0.1: expected inet:PORT@HOST with a port 1-65535 and a host"},
             {"inet:65536@localhost", "socket inet:65536@localhost: expected inet:PORT@HOST with a port 1-65535 and a host"},
             {"inet6:x@::1", "socket inet6:x@::1: expected inet6:PORT@HOST with a port 1-65535 and a host"},
             {"inet:8891@[::1]", "socket inet:8891@[::1]: an IPv6 address is given as inet6:8891@[::1]"},
             {"inet:8891@2001:db8::1", "socket inet:8891@2001:db8::1: an IPv6 address is given as inet6:8891@[2001:db8::1]"},
             {"/run/qvmail/milter.sock", "socket /run/qvmail/milter.sock: expected unix:PATH, inet:PORT@HOST or inet6:PORT@[ADDRESS]"}};
  for (const auto& item : bad) {
    EXPECT_EQ(ErrorOf([&] { qvservice::ParseListenAddress(item.text); }), item.error) << item.text;
  }
}

// Decided from the resolved addresses, nothing bound: loopback is 127.0.0.0/8 and ::1 alone.
TEST(ListenAddress, BeyondThisHostIsEveryAddressButLoopback) {
  const struct {
    const char* text;
    bool beyond;
  } cases[] = {{"inet:8891@127.0.0.1", false},          {"inet:8891@127.254.3.9", false},
               {"inet:8891@localhost", false},          {"inet6:8891@[::1]", false},
               {"inet6:8891@[::ffff:127.0.0.1]", false}, {"unix:/run/qvmail/milter.sock", false},
               {"inet:8891@0.0.0.0", true},             {"inet6:8891@[::]", true},
               {"inet6:8891@[::ffff:0.0.0.0]", true},   {"inet:8891@128.0.0.1", true},
               {"inet:8891@192.0.2.1", true},           {"inet6:8891@[::2]", true},
               {"inet6:8891@[2001:db8::1]", true}};
  for (const auto& item : cases) {
    EXPECT_EQ(qvservice::ListensBeyondHost(qvservice::ParseListenAddress(item.text)), item.beyond)
        << item.text;
  }
  // Only the start of the message is compared, as the rest is the resolver's own wording and
  // differs between systems. rfind with position 0 can match at the very start alone, so a result
  // of 0 means "begins with". Names under .invalid are reserved and do not resolve.
  EXPECT_EQ(ErrorOf([] {
              qvservice::ListensBeyondHost(qvservice::ParseListenAddress("inet:8891@no-such-host.invalid"));
            }).rfind("socket inet:8891@no-such-host.invalid: host no-such-host.invalid: ", 0),
            0u);
}

class ListenSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
    // folder_ can be taken from it only afterwards. The folder is made with mode 0700, which
    // passes the check on folders that anyone may write.
    std::string pattern = (fs::temp_directory_path() / "qvservice-sock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  ListenAddress Unix(const std::string& name) {
    return qvservice::ParseListenAddress("unix:" + folder_ + "/" + name);
  }
  std::string folder_;
};

TEST_F(ListenSocketTest, ALiveSocketIsRefusedAndKeptAStaleOneIsReplaced) {
  const ListenAddress address = Unix("milter.sock");
  const int live = qvservice::OpenListener(address, 8);
  ASSERT_GE(live, 0);
  // Taken while the first listener is alive, to tell later whether the file at this path is still
  // the same one or was made anew.
  const qvservice::FileIdentity inode = qvservice::IdentityOf(address.path);
  EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(address); }),
            "socket " + address.text +
                ": in use: a running service answers on it (stop it first, or choose another socket)");
  // The close is reached only if OpenListener wrongly succeeds; the descriptor would leak
  // otherwise.
  EXPECT_EQ(ErrorOf([&] { close(qvservice::OpenListener(address, 8)); }),
            "socket " + address.text +
                ": in use: a running service answers on it (stop it first, or choose another socket)");
  EXPECT_EQ(qvservice::IdentityOf(address.path), inode) << "the live socket file is left alone";
  close(live);  // the file stays behind, as after a crash
  ASSERT_TRUE(fs::exists(address.path));
  const int fresh = qvservice::OpenListener(address, 8);
  EXPECT_GE(fresh, 0);
  // The path is the same as before, so only the identity shows that the stale file was replaced
  // and not reused.
  EXPECT_NE(qvservice::IdentityOf(address.path), inode);
  close(fresh);
}

TEST_F(ListenSocketTest, WhatCannotBeListenedOnIsNamedWithItsReason) {
  std::ofstream(folder_ + "/plain") << "not a socket";
  EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(Unix("plain")); }),
            "socket unix:" + folder_ + "/plain: the file exists and is not a socket");
  EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(Unix("missing/milter.sock")); }),
            "socket unix:" + folder_ + "/missing/milter.sock: its folder does not exist");
  // The 120 letters are over the limit by themselves, however short the temporary folder's path
  // is. A Linux socket address has 108 bytes for the path, one of them for the closing null.
  EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(Unix(std::string(120, 'x'))); }),
            "socket unix:" + folder_ + "/" + std::string(120, 'x') + ": the path is longer than 107 bytes");
  // Root is not held back by permission bits, so this case would see no error there. Mode 0500
  // lets the folder be searched but nothing be created in it.
  if (geteuid() != 0) {
    chmod(folder_.c_str(), 0500);
    EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(Unix("milter.sock")); }),
              "socket unix:" + folder_ + "/milter.sock: Permission denied");
    // Write permission must come back before the trial below and before TearDown, which has to
    // delete entries in this folder.
    chmod(folder_.c_str(), 0700);
  }
  // A trial leaves no file behind.
  EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(Unix("milter.sock")); }), "");
  EXPECT_FALSE(fs::exists(folder_ + "/milter.sock"));
}

TEST_F(ListenSocketTest, TheSocketIsMadeWithItsModeAndGroupAndTheUmaskComesBack) {
  // The umask can be read only by setting it, so it is set to a known value and put back at once.
  const mode_t before = umask(022);
  umask(before);
  struct {
    uint32_t mode;
    const char* group;
  } cases[] = {{0600, ""}, {0666, ""}, {0660, geteuid() == 0 ? "nogroup" : ""}};
  // Under umask 022 a plain creation would turn 0666 into 0644 and 0660 into 0640, so these cases
  // show that the mode asked for is reached whatever the umask takes away. The named group is
  // tried as root only, since other users can't give a file to a group they are not in, and is
  // passed over where the system has no such group.
  for (const auto& item : cases) {
    if (*item.group != '\0' && getgrnam(item.group) == nullptr) continue;
    const ListenAddress address = Unix("scan.sock");
    const int fd = qvservice::OpenListener(address, 8, {item.mode, item.group});
    struct stat info {};
    ASSERT_EQ(lstat(address.path.c_str(), &info), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special
    // bit fails the comparison too.
    EXPECT_EQ(info.st_mode & 07777, item.mode) << item.group;
    EXPECT_EQ(info.st_gid, *item.group != '\0' ? getgrnam(item.group)->gr_gid : getegid());
    const mode_t after = umask(022);
    umask(after);
    EXPECT_EQ(after, before);
    close(fd);
    // Closing the descriptor leaves the file in place; removing it lets the next case create its
    // own socket with its own mode.
    unlink(address.path.c_str());
  }
  EXPECT_EQ(ErrorOf([&] { close(qvservice::OpenListener(Unix("g.sock"), 8, {0660, "no-such-group-here"})); }),
            "socket group 'no-such-group-here': no such group");
}

TEST_F(ListenSocketTest, AFolderAnyoneMayWriteIsRefusedUnlessSticky) {
  // What counts is the write bit for others: 0773 is refused though others can't list the folder,
  // and 0775 passes though its group may write. With the sticky bit, as in 01777, others may add
  // files but not remove or rename those of another owner.
  const struct {
    mode_t mode;
    bool refused;
  } cases[] = {{0777, true}, {0773, true}, {01777, false}, {0775, false}};
  for (const auto& item : cases) {
    chmod(folder_.c_str(), item.mode);
    EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(Unix("milter.sock")); }),
              item.refused ? "socket unix:" + folder_ + "/milter.sock: its folder " + folder_ +
                                 " may be written by anyone and is not sticky, so anyone could "
                                 "replace the socket (chmod o-w or +t " + folder_ + ")"
                           : "")
        << std::oct << item.mode;
  }
  chmod(folder_.c_str(), 0700);
}

TEST_F(ListenSocketTest, AnInetPortInUseIsRefused) {
  // A listener of someone else's on a free port of the loopback.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then writes it back into
  // this structure, from where the address text is built.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(held, 8), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string text = "inet:" + std::to_string(ntohs(address.sin_port)) + "@127.0.0.1";
  EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(qvservice::ParseListenAddress(text)); }),
            "socket " + text + ": in use: another service listens on it");
  close(held);
  // The same address is accepted once the holder is gone, which shows that the refusal came from
  // the listener and not from the address.
  EXPECT_EQ(ErrorOf([&] { qvservice::ClaimListenAddress(qvservice::ParseListenAddress(text)); }), "");
  EXPECT_EQ(ErrorOf([&] {
              qvservice::ClaimListenAddress(qvservice::ParseListenAddress("inet:8891@no-such-host.invalid"));
            }).rfind("socket inet:8891@no-such-host.invalid: host no-such-host.invalid: ", 0),
            0u);
}

// The names come from a hosts file of the test's own, mounted over /etc/hosts in a mount
// namespace of a child process: the system's file is neither read nor changed.
TEST_F(ListenSocketTest, ANameIsWithinThisHostOnlyWhenEveryAddressOfItIsLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const std::string hosts = folder_ + "/hosts";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the fork and the mount.
  std::ofstream(hosts) << "127.0.0.1 loops.test\n127.0.0.2 loops.test\n"
                          "127.0.0.1 mixed.test\n192.0.2.1 mixed.test\n";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: first a mount namespace of its own, then every mount in it made private,
    // then the bind. Without the private step the new mount could spread back to the parent's
    // namespace and cover the system's file there.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      // The child leaves by _exit on each of these paths, so it does not run the parent's
      // TearDown, which would delete the shared folder, nor print test results a second time.
      _exit(99);
    }
    try {
      // Bit 1: the loopback name is taken for beyond; bit 2: the mixed one, whose first address
      // (the one a bind would take) is loopback, is not.
      int wrong = 0;
      if (qvservice::ListensBeyondHost(qvservice::ParseListenAddress("inet:8891@loops.test"))) wrong |= 1;
      if (!qvservice::ListensBeyondHost(qvservice::ParseListenAddress("inet:8891@mixed.test"))) wrong |= 2;
      _exit(wrong);
    } catch (const SocketError&) {
      _exit(98);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A container may deny root the mounts. That says nothing about the code under test, so it is a
  // skip and not a failure.
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: loopback names taken for beyond; 2: a name with an "
                                       "outside address taken for loopback; 98: not resolved";
}

TEST_F(ListenSocketTest, OnlyTheServicesOwnSocketIsRemoved) {
  const ListenAddress address = Unix("milter.sock");
  // The descriptor is closed at once, as only the file left behind matters here.
  close(qvservice::OpenListener(address, 8));
  const qvservice::FileIdentity ours = qvservice::IdentityOf(address.path);
  std::string reason;
  // Another service's socket there now: left alone.
  fs::remove(address.path);
  close(qvservice::OpenListener(address, 8));
  // The identity no longer matches, so the file stays, yet the call returns true: finding another
  // service's socket there is not an error. The next call passes the current identity and does
  // remove the file.
  EXPECT_TRUE(qvservice::RemoveOwnUnixSocket(address.path, ours, reason));
  EXPECT_TRUE(fs::exists(address.path));
  EXPECT_TRUE(qvservice::RemoveOwnUnixSocket(address.path, qvservice::IdentityOf(address.path), reason));
  EXPECT_FALSE(fs::exists(address.path));
  // Neither call had a failure to report, so the text is still empty after both.
  EXPECT_EQ(reason, "");
}

}  // namespace
