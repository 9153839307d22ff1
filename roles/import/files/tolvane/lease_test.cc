#include "lease.h"

#include <fcntl.h>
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
    if (ReadLease::take(ReadLease::reopenForReading(object.get()), probe) !=
        ReadLease::Outcome::Held) {
      SKIP_OR_FAIL_UNDER_CI("no read leases on " + tree.root());
    }
  }

  ScratchTree tree;
  UniqueFd object;
};

// The reopened descriptor is the held object, not what its name holds now.
TEST_F(ReadLeaseTest, ReopensTheHeldObject) {
  ASSERT_EQ(rename(tree.at("up").c_str(), tree.at("away").c_str()), 0);
  tree.file("up", "decoy");
  UniqueFd readable = ReadLease::reopenForReading(object.get());
  char buffer[16] = {};
  ASSERT_EQ(read(readable.get(), buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "upload");
}

TEST_F(ReadLeaseTest, RefusedWhileSomeoneHasItOpenForWriting) {
  UniqueFd writer(open(tree.at("up").c_str(), O_WRONLY | O_CLOEXEC));
  ReadLease lease;
  EXPECT_EQ(ReadLease::take(ReadLease::reopenForReading(object.get()), lease),
            ReadLease::Outcome::Writer);
  EXPECT_FALSE(lease.intact());
}

// Readers leave it be; a writer's open waits until it is given up, and shows at once.
TEST_F(ReadLeaseTest, BrokenByALaterOpenForWriting) {
  auto lease = std::make_unique<ReadLease>();
  ASSERT_EQ(ReadLease::take(ReadLease::reopenForReading(object.get()), *lease),
            ReadLease::Outcome::Held);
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
