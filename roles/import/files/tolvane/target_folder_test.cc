/*
 * Runs makeFolder against a scratch storage tree full of symbolic links, once with each way of
 * looking up, so that both must give the same folders, messages and refusals. The fixture builds
 * the tree and opens the base; the tests then ask for folders below it and compare the descriptor
 * received, the modes and the error text. After the refusals, the places the links lead to are
 * checked as well, since a refusal that had already made something there would still be wrong.
 */
#include "target_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace {

// Each test once per way of looking up, each time on a fresh tree.
class TargetFolderTest : public ::testing::TestWithParam<Lookup> {
 protected:
  // The links cover relative and absolute targets, inside and outside the base, a missing target,
  // a file and a link to itself. Links that stay inside the base matter too: they must be refused
  // like the others.
  void SetUp() override {
    tree.folder("outside");
    tree.folder("storage");
    tree.folder("storage/other");
    tree.folder("storage/watchfolder");
    tree.file("storage/watchfolder/file.txt");
    tree.link("storage/watchfolder/linkout", "../../outside");
    tree.link("storage/watchfolder/absout", tree.at("outside"));
    tree.link("storage/watchfolder/linkin", "../other");
    tree.link("storage/watchfolder/absin", tree.at("storage/other"));
    tree.link("storage/watchfolder/dangling", "../missing/deeper");
    tree.link("storage/watchfolder/filelink", "file.txt");
    tree.link("storage/watchfolder/loop", "loop");
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
  }

  // "SRC" stands for the upload's path, so a refusal that names it is told apart from a mkdir
  // failure, which names the folder.
  Error make(std::string_view relative, UniqueFd& folder) {
    return makeFolder(base, tree.at("storage/" + std::string(relative)), "SRC", folder, GetParam());
  }

  ScratchTree tree;
  Base base;
  UmaskScope mask{022};
};

// With "watchfolder/p/../q/" the folder p is made on the way although the descriptor ends up on q,
// hence the separate columns for what is made and what is reached.
TEST_P(TargetFolderTest, MakesMissingFoldersInsideTheBase) {
  struct Case {
    const char* dir;      // below storage/
    const char* made;     // a folder that must exist afterwards, with the made mode
    const char* reached;  // what the descriptor holds
  } cases[] = {
      {"watchfolder/a b/", "storage/watchfolder/a b", "storage/watchfolder/a b"},
      {"watchfolder/x/y//z/", "storage/watchfolder/x/y/z", "storage/watchfolder/x/y/z"},
      {"watchfolder/p/../q/", "storage/watchfolder/p", "storage/watchfolder/q"},
      {"watchfolder/", "storage/watchfolder", "storage/watchfolder"},
      {"", "storage", "storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const bool existed = tree.exists(c.made);
    UniqueFd folder;
    Error err = make(c.dir, folder);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(sameObject(folder.get(), tree.at(c.reached)));
    // Only folders this call made are checked for their mode: 0775 under the umask 022 gives 0755.
    if (!existed) {
      EXPECT_EQ(tree.modeOf(c.made), 0755);
    }
  }
  // Asking again for a folder that now exists must succeed and still hand over a descriptor.
  UniqueFd again;
  EXPECT_FALSE(make("watchfolder/x/y//z/", again));
  EXPECT_TRUE(again.valid());
}

// The name stops at the element that failed: "file.txt/x/" is reported as file.txt, whereas
// "file.txt/" keeps its trailing slash.
TEST_P(TargetFolderTest, ErrorsNameTheFolderThatCouldNotBeMade) {
  const std::string w = tree.at("storage/watchfolder");
  struct Case {
    const char* dir;
    std::string text;
  } cases[] = {
      {"watchfolder/file.txt/x/", "mkdir " + w + "/file.txt: not a directory"},
      {"watchfolder/file.txt/", "mkdir " + w + "/file.txt/: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    UniqueFd folder;
    EXPECT_EQ(make(c.dir, folder).text(), c.text);
  }
}

// A link anywhere on the way is never made through, wherever it leads: the upload is refused.
TEST_P(TargetFolderTest, RefusesLinksAndFoldersOutsideTheBase) {
  // One case has a link as its last element with no trailing slash, so a link is refused there too
  // and not only when something lies beyond it.
  const char* cases[] = {"watchfolder/linkout/x/",  "watchfolder/absout/x/",
                         "watchfolder/linkin/x/",   "watchfolder/absin/x/",
                         "watchfolder/dangling/x/", "watchfolder/filelink/x/",
                         "watchfolder/loop/",       "watchfolder/linkin",
                         "../outside/x/",           "watchfolder/../../outside/y/"};
  for (const char* dir : cases) {
    SCOPED_TRACE(dir);
    UniqueFd folder;
    EXPECT_EQ(make(dir, folder).text(), "file not in base dir (" + base.Text + "): SRC");
    EXPECT_FALSE(folder.valid());
  }
  // Each path is where a followed link or a climb out of the base would have left a folder;
  // storage/missing would come from the dangling link.
  EXPECT_FALSE(tree.exists("outside/x"));
  EXPECT_FALSE(tree.exists("outside/y"));
  EXPECT_FALSE(tree.exists("storage/other/x"));
  EXPECT_FALSE(tree.exists("storage/missing"));
}

INSTANTIATE_TEST_SUITE_P(Lookups, TargetFolderTest, ::testing::Values(Lookup::Kernel, Lookup::Walk),
                         [](const auto& suite) {
                           // The suffix names the lookup in the test's name, so a failure shows at
                           // once which of the two broke.
                           return suite.param == Lookup::Kernel ? "Kernel" : "Walk";
                         });

}  // namespace
