#include "watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace {

// The path incoming/a/b/up walked from the base, its steps watched with the upload.
class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("storage");
    tree.folder("storage/incoming");
    tree.folder("storage/incoming/a");
    tree.folder("storage/incoming/a/b");
    tree.file("storage/incoming/a/b/up", "upload");
    base = openBase(tree.at("storage"));
    Reached object = resolveBeneath(base, "/incoming/a/b/up", Lookup::Walk, &trail);
    ASSERT_TRUE(object.ok());
    upload = std::move(object.Fd);
  }

  void shell(const std::string& command) {
    ASSERT_EQ(system(("cd '" + tree.at("storage/incoming") + "' && " + command).c_str()), 0);
  }

  ScratchTree tree;
  Base base;
  std::vector<Passage> trail;
  UniqueFd upload;
};

TEST_F(PathWatchTest, WhatTheScannerCouldBeLedByShows) {
  struct Case {
    const char* action;
    bool changed;
  } cases[] = {
      {"mv a a.away && mkdir a && rmdir a && mv a.away a", true},  // a folder away and back
      {"mv a/b a/b.away && mv a/b.away a/b", true},
      {"mv a/b/up a/b/x && mv a/b/x a/b/up", true},
      {"echo more >> a/b/up", true},
      {"chmod 600 a/b/up", true},
      {"echo sibling > a/b/other && mkdir a/c && mv a/c a/d", false},  // other uploads arriving
      {"true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    PathWatch watch;
    ASSERT_FALSE(watch.start(trail, upload.get(), "SRC"));
    shell(c.action);
    EXPECT_EQ(watch.changed(), c.changed);
  }
}

// A swap made before the watches began is caught by the check that follows them.
TEST_F(PathWatchTest, AChangeBeforeTheStartShowsAtTheStart) {
  shell("mv a/b b.held && mkdir a/b && cp b.held/up a/b/up");
  PathWatch watch;
  EXPECT_EQ(watch.start(trail, upload.get(), "SRC").text(),
            "file changed while being processed: SRC");
}

}  // namespace
