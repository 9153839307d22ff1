#include "lease.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"

namespace {

UniqueFd held(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

class ReadLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("up", "upload", 0600);
    object = held(tree.at("up"));
    ReadLease probe;
    if (take(probe) != 0) {
      SKIP_OR_FAIL_UNDER_CI("no read leases on " + tree.root());
    }
  }

  // 0, or the errno of the open or of the lease.
  int take(ReadLease& lease) {
    UniqueFd readable;
    if (int err = ReadLease::open(object.get(), readable)) return err;
    return ReadLease::take(readable, lease);
  }

  ScratchTree tree;
  UniqueFd object;
};

// What the lease keeps open is the held object, not what its name holds now.
TEST_F(ReadLeaseTest, ReopensTheHeldObject) {
  ASSERT_EQ(rename(tree.at("up").c_str(), tree.at("away").c_str()), 0);
  tree.file("up", "decoy");
  ReadLease lease;
  ASSERT_EQ(take(lease), 0);
  char buffer[16] = {};
  ASSERT_EQ(pread(lease.readable(), buffer, sizeof buffer, 0), 6);
  EXPECT_STREQ(buffer, "upload");
}

TEST_F(ReadLeaseTest, RefusedWhileSomeoneHasItOpenForWriting) {
  UniqueFd writer(open(tree.at("up").c_str(), O_WRONLY | O_CLOEXEC));
  ReadLease lease;
  EXPECT_EQ(take(lease), someoneWrites);
  EXPECT_FALSE(lease.intact());
}

// A writer holding a write lease of its own would make a plain open wait for it to give the
// lease up, then carry on: the open must not wait, and say there is a writer.
TEST_F(ReadLeaseTest, RefusedWhileSomeoneHoldsAWriteLease) {
  object.reset();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGIO, SIG_IGN);  // the break is announced to the holder, which ignores it
    int fd = open(tree.at("up").c_str(), O_WRONLY | O_CLOEXEC);
    char ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &ok, 1);
    (void)ignored;
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  object = held(tree.at("up"));
  ReadLease lease;
  if (ok == 'y') {
    EXPECT_EQ(take(lease), someoneWrites);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (ok != 'y') SKIP_OR_FAIL_UNDER_CI("no write lease could be taken here");
}

// Readers leave it be; a writer's open waits until it is given up, and shows at once.
TEST_F(ReadLeaseTest, BrokenByALaterOpenForWriting) {
  auto lease = std::make_unique<ReadLease>();
  ASSERT_EQ(take(*lease), 0);
  UniqueFd reader(open(tree.at("up").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(lease->intact());
  std::thread writer([&] {
    UniqueFd fd(open(tree.at("up").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
  });
  for (int waited = 0; lease->intact() && waited < 5000; ++waited) usleep(1000);
  EXPECT_FALSE(lease->intact());
  lease.reset();
  writer.join();
}

}  // namespace
