/*
 * Tests how counters are put into names, how an existing name is classified for an upload, and how
 * the original name is recorded. The counter cases are pure text. The rest work on a scratch tree
 * whose files carry, lack or differ in the origin attribute, so they need a file system that
 * stores user extended attributes.
 */
#include "filed_name.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"
#include "unique_fd.h"

namespace {

// The last dot decides: ".." has it at index 1, so stem and extension are "." each and the result
// is ".-2."; ".hidden" has it at index 0 and so counts as all stem.
TEST(CounterName, BeforeTheExtension) {
  const struct {
    const char* name;
    int n;
    const char* counted;
  } cases[] = {
      {"Ete.txt", 2, "Ete-2.txt"}, {"__.pdf", 3, "__-3.pdf"},           {"__", 2, "__-2"},
      {".hidden", 2, ".hidden-2"}, {"a.tar.gz", 2, "a.tar-2.gz"},       {"x.", 12, "x-12."},
      {"..", 2, ".-2."},           {"a_b.txt", 10000, "a_b-10000.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(counterName(c.name, c.n), c.counted) << c.name;
  // A name as long as a name may be loses the end of its stem, never its extension.
  const std::string longest = std::string(NAME_MAX - 4, 'a') + ".txt";
  // The name is 251 + 4 = 255 bytes; the stem drops to 249 to let "-2" in, and the total is 255
  // again.
  const std::string counted = counterName(longest, 2);
  EXPECT_EQ(counted.size(), static_cast<size_t>(NAME_MAX));
  EXPECT_EQ(counted.substr(counted.size() - 6), "-2.txt");
}

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("out");
    tree.file("upload", "u");
    tree.file("out/same", "earlier", 0644);
    tree.file("out/other", "other's", 0644);
    tree.file("out/bare", "no origin", 0644);
    tree.folder("out/dir");
    tree.link("out/link", "same");
    // The length is in bytes: "É" and "é" take two each in UTF-8, so the seven characters make 9.
    if (setxattr(tree.at("out/same").c_str(), originAttribute, "Été.txt", 9, 0) != 0) {
      SKIP_OR_FAIL_UNDER_CI("no extended attributes on " + tree.root());
    }
    ASSERT_EQ(setxattr(tree.at("out/other").c_str(), originAttribute, "Ete.txt", 7, 0), 0);
    // A hard link shares device and inode with the upload, which is what makes "filed" come out as
    // Own.
    ASSERT_EQ(link(tree.at("upload").c_str(), tree.at("out/filed").c_str()), 0);
    folder = UniqueFd(open(tree.at("out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(stat(tree.at("upload").c_str(), &upload), 0);
  }

  ScratchTree tree;
  UniqueFd folder;
  struct stat upload {};
};

// "link" is Taken although it points to "same", whose origin matches: the link itself is examined,
// and it is no regular file.
TEST_F(SlotTest, WhatANameIsToAnUpload) {
  const struct {
    const char* name;
    Slot slot;
  } cases[] = {
      {"free", Slot::Free}, {"same", Slot::Replace}, {"other", Slot::Taken}, {"bare", Slot::Taken},
      {"dir", Slot::Taken}, {"link", Slot::Taken},   {"filed", Slot::Own},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slotFor(folder.get(), c.name, upload, "Été.txt"), c.slot) << c.name;
  }
  // A file without a recorded origin came from its own name.
  EXPECT_EQ(slotFor(folder.get(), "bare", upload, "bare"), Slot::Replace);
  EXPECT_FALSE(needsOrigin("bare", "bare"));
  EXPECT_TRUE(needsOrigin("Été.txt", "Ete.txt"));
  // A folder upload never replaces anything.
  struct stat dir;
  ASSERT_EQ(stat(tree.at("out").c_str(), &dir), 0);
  EXPECT_EQ(slotFor(folder.get(), "same", dir, "Été.txt"), Slot::Taken);
}

TEST_F(SlotTest, TheFirstNameNotTaken) {
  // This file has no attribute, so its origin is taken to be "other-2", not "Été.txt"; the search
  // must pass it and reach 3.
  tree.file("out/other-2", "x", 0644);
  std::string chosen;
  Slot slot;
  ASSERT_FALSE(chooseName(folder.get(), "other", upload, "Été.txt", "SRC", "DST/", chosen, slot));
  EXPECT_EQ(chosen, "other-3");
  EXPECT_EQ(slot, Slot::Free);
  ASSERT_FALSE(chooseName(folder.get(), "bare", upload, "Été.txt", "SRC", "DST/", chosen, slot));
  EXPECT_EQ(chosen, "bare-2");
  ASSERT_FALSE(chooseName(folder.get(), "same", upload, "Été.txt", "SRC", "DST/", chosen, slot));
  EXPECT_EQ(chosen, "same");
  EXPECT_EQ(slot, Slot::Replace);
}

TEST_F(SlotTest, TheOriginIsRecordedOnTheHeldObject) {
  UniqueFd held(open(tree.at("upload").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // The held descriptor stays with the object through the rename, while a decoy takes over the old
  // path. Recording by path would mark the decoy.
  ASSERT_EQ(rename(tree.at("upload").c_str(), tree.at("moved").c_str()), 0);
  tree.file("upload", "decoy");
  ASSERT_EQ(recordOrigin(held.get(), "r\xc3\xa9sum\xc3\xa9 (1).doc"), 0);
  char value[64] = {};
  // getxattr adds no terminating zero; the zeroed buffer supplies it for the string comparison.
  // The 16 bytes are 8 for the accented word, 4 for " (1)" and 4 for ".doc".
  EXPECT_EQ(getxattr(tree.at("moved").c_str(), originAttribute, value, sizeof value), 16);
  EXPECT_STREQ(value, "r\xc3\xa9sum\xc3\xa9 (1).doc");
  EXPECT_LT(getxattr(tree.at("upload").c_str(), originAttribute, value, sizeof value), 0);
}

}  // namespace
