/*
 * Checks on real files that a mode change lands on the object a descriptor holds and that the mode
 * follows the object's kind. Each test builds its own scratch tree, opens an entry with O_PATH,
 * changes the mode through that descriptor and reads the result back by name. The error path is
 * provoked with the immutable inode flag, which not every file system or account can set, so that
 * test may be skipped.
 */
#include "permissions.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"
#include "unique_fd.h"

namespace {

UniqueFd openPath(const std::string& path) {
  // With O_PATH, O_NOFOLLOW yields a descriptor for a link itself instead of failing.
  return UniqueFd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

void makeSocket(const std::string& path) {
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, since copy adds no terminator: the zeroed array must keep one byte for it.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // bind creates the socket's file with a mode cut by the umask, so a known one is set here.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

// Each kind, as an object held open (O_PATH: a pipe is never opened, so nothing blocks).
TEST(SetPermissions, ModeByKind) {
  ScratchTree tree;
  tree.file("plain", "x", 0600);
  tree.file("setid", "x", 06777);
  tree.folder("folder", 0700);
  tree.folder("sticky", 01777);
  tree.fifo("pipe", 0600);
  makeSocket(tree.at("sock"));
  struct Case {
    const char* name;
    int mode;
  } cases[] = {
      {"plain", 0644},  {"setid", 0644}, {"folder", 0755},
      {"sticky", 0755}, {"pipe", 0600},  {"sock", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = openPath(tree.at(c.name));
    struct stat status;
    ASSERT_EQ(fstat(fd.get(), &status), 0);
    Error err = setPermissions(fd.get(), status, c.name);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(tree.modeOf(c.name), c.mode);
  }
}

// Either way reaches the object held, not whatever bears its name now (here a link).
TEST(ChangeMode, ReachesTheHeldObject) {
  for (ModeChange how : {ModeChange::Kernel, ModeChange::ProcFd}) {
    SCOPED_TRACE(how == ModeChange::Kernel ? "kernel" : "proc");
    ScratchTree tree;
    tree.file("held", "x", 0600);
    tree.file("elsewhere", "e", 0600);
    UniqueFd fd = openPath(tree.at("held"));
    // From here a chmod by the old name would follow the new link and change "elsewhere".
    ASSERT_EQ(rename(tree.at("held").c_str(), tree.at("moved").c_str()), 0);
    tree.link("held", "elsewhere");
    EXPECT_EQ(changeMode(fd.get(), 0640, how), 0);
    EXPECT_EQ(tree.modeOf("moved"), 0640);
    EXPECT_EQ(tree.modeOf("elsewhere"), 0600);
  }
}

// An immutable file refuses even root a new mode.
TEST(SetPermissions, ModeChangeErrorNamesThePath) {
  ScratchTree tree;
  tree.file("fixed", "x", 0600);
  // The flag ioctls need a real open; an O_PATH descriptor gets EBADF.
  UniqueFd file(open(tree.at("fixed").c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    SKIP_OR_FAIL_UNDER_CI("no inode flags here");
  }
  const int plain = flags;
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(file.get(), FS_IOC_SETFLAGS, &flags) != 0) {
    SKIP_OR_FAIL_UNDER_CI("cannot make it immutable");
  }
  UniqueFd held = openPath(tree.at("fixed"));
  struct stat status;
  ASSERT_EQ(fstat(file.get(), &status), 0);
  Error err = setPermissions(held.get(), status, "/s/incoming/fixed");
  // Restored before the checks, as an immutable file cannot be unlinked.
  ioctl(file.get(), FS_IOC_SETFLAGS, &plain);
  EXPECT_EQ(err.text(), "chmod /s/incoming/fixed: operation not permitted");
  EXPECT_EQ(tree.modeOf("fixed"), 0600);
}

}  // namespace
