#include "tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("album");
    tree.folder("album/cd 1");
    tree.file("album/cd 1/track", "t");
    tree.file("album/cover", "c");
    tree.fifo("album/pipe");
    folder = UniqueFd(open(tree.at("album").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  Error snapshot(TreeSnapshot& out) { return snapshotTree(folder.get(), "/base", "SRC", out); }

  ScratchTree tree;
  UniqueFd folder;
};

TEST_F(TreeTest, ListsEverythingBeneathInOrder) {
  TreeSnapshot contents;
  ASSERT_FALSE(snapshot(contents));
  std::vector<std::string> paths;
  for (const TreeEntry& entry : contents) paths.push_back(entry.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"cd 1", "cd 1/track", "cover", "pipe"}));
  TreeSnapshot again;
  ASSERT_FALSE(snapshot(again));
  EXPECT_EQ(contents, again);
}

// Each change an uploader can make beneath the folder shows.
TEST_F(TreeTest, AnyChangeBeneathShows) {
  const char* changes[] = {
      "echo x >> 'cd 1/track'",
      "touch -m -d 2001-01-01 cover",
      "mv 'cd 1/track' t && mv t 'cd 1/track'",
      "chmod 600 cover",
      "echo n > 'cd 1/new'",
      "rm pipe",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    TreeSnapshot before, after;
    ASSERT_FALSE(snapshot(before));
    ASSERT_EQ(system(("cd '" + tree.at("album") + "' && " + change).c_str()), 0);
    ASSERT_FALSE(snapshot(after));
    EXPECT_NE(before, after);
  }
}

TEST_F(TreeTest, RefusesLinksAndHardLinkedFiles) {
  TreeSnapshot contents;
  tree.link("album/cd 1/l", "track");
  EXPECT_EQ(snapshot(contents).text(), "file not in base dir (/base): SRC");
  ASSERT_EQ(unlink(tree.at("album/cd 1/l").c_str()), 0);
  ASSERT_EQ(link(tree.at("album/cover").c_str(), tree.at("elsewhere").c_str()), 0);
  EXPECT_EQ(snapshot(contents).text(), "file has more than one hard link: SRC");
}

}  // namespace
