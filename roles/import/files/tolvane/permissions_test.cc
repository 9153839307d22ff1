#include "permissions.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "unique_fd.h"

namespace {

UniqueFd openPath(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

void makeSocket(const std::string& path) {
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

TEST(SetPermissions, ModeByKind) {
  ScratchTree tree;
  tree.file("plain", "x", 0600);
  tree.file("setid", "x", 06777);
  tree.folder("folder", 0700);
  tree.folder("sticky", 01777);
  tree.fifo("pipe", 0600);  // opened for reading, it would block the test
  makeSocket(tree.at("sock"));
  struct Case {
    const char* name;
    int mode;
  } cases[] = {
      {"plain", 0644},  {"setid", 0644}, {"folder", 0755},
      {"sticky", 0755}, {"pipe", 0600},  {"sock", 0600},
  };
  for (const Case& c : cases) {
    UniqueFd fd = openPath(tree.at(c.name));
    ASSERT_TRUE(fd.valid()) << c.name;
    EXPECT_FALSE(setPermissions(fd.get(), c.name)) << c.name;
    EXPECT_EQ(tree.modeOf(c.name), c.mode) << c.name;
  }
}

// Both ways reach the object the descriptor holds, not whatever its name means by now.
TEST(ChangeMode, ActsOnTheHeldObject) {
  for (ModeChange how : {ModeChange::Kernel, ModeChange::ProcFd}) {
    ScratchTree tree;
    tree.file("held", "x", 0600);
    UniqueFd fd = openPath(tree.at("held"));
    ASSERT_EQ(rename(tree.at("held").c_str(), tree.at("moved").c_str()), 0);
    tree.file("held", "decoy", 0600);
    EXPECT_EQ(changeMode(fd.get(), 0640, how), 0);
    EXPECT_EQ(tree.modeOf("moved"), 0640);
    EXPECT_EQ(tree.modeOf("held"), 0600);
  }
}

TEST(SetPermissions, StatusErrorNamesThePath) {
  EXPECT_EQ(setPermissions(-1, "/s/incoming/f").text(), "stat /s/incoming/f: bad file descriptor");
}

}  // namespace
