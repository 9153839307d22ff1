#include "move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace {

// Each test once per way of looking up, each time on a fresh tree.
class TargetFolderTest : public ::testing::TestWithParam<Lookup> {
 protected:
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
    tree.link("storage/watchfolder/midfile", "file.txt/x");
    tree.link("storage/watchfolder/loop", "loop");
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
  }

  MadeFolder make(std::string_view relative) {
    return makeFolder(base, tree.at("storage"), tree.at("storage/" + std::string(relative)),
                      GetParam());
  }

  ScratchTree tree;
  Base base;
  UmaskScope mask{022};
};

TEST_P(TargetFolderTest, MakesMissingFoldersInsideTheBase) {
  struct Case {
    const char* dir;      // below storage/
    const char* made;     // a folder that must exist afterwards, with the made mode
    const char* reached;  // what the descriptor holds
  } cases[] = {
      {"watchfolder/a b/", "storage/watchfolder/a b", "storage/watchfolder/a b"},
      {"watchfolder/x/y//z/", "storage/watchfolder/x/y/z", "storage/watchfolder/x/y/z"},
      {"watchfolder/p/../q/", "storage/watchfolder/p", "storage/watchfolder/q"},
      {"watchfolder/linkin/n/", "storage/other/n", "storage/other/n"},
      {"watchfolder/absin/m/", "storage/other/m", "storage/other/m"},
      {"watchfolder/", "storage/watchfolder", "storage/watchfolder"},
      {"", "storage", "storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const bool existed = tree.exists(c.made);
    MadeFolder made = make(c.dir);
    ASSERT_FALSE(made.Err) << made.Err.text();
    ASSERT_FALSE(made.Outside);
    EXPECT_TRUE(sameObject(made.Fd.get(), tree.at(c.reached)));
    if (!existed) {
      EXPECT_EQ(tree.modeOf(c.made), 0755);
    }
  }
  // Made again, they are found as they are.
  EXPECT_TRUE(make("watchfolder/x/y//z/").Fd.valid());
}

TEST_P(TargetFolderTest, ErrorsNameTheFolderThatCouldNotBeMade) {
  const std::string w = tree.at("storage/watchfolder");
  struct Case {
    const char* dir;
    std::string text;
  } cases[] = {
      {"watchfolder/file.txt/x/", "mkdir " + w + "/file.txt: not a directory"},
      {"watchfolder/file.txt/", "mkdir " + w + "/file.txt/: not a directory"},
      {"watchfolder/filelink/x/", "mkdir " + w + "/filelink: not a directory"},
      // A link that resolves to nothing is never made through: the kernel's mkdir of the link
      // says it exists.
      {"watchfolder/dangling/x/", "mkdir " + w + "/dangling: file exists"},
      {"watchfolder/midfile/x/", "mkdir " + w + "/midfile: file exists"},
      {"watchfolder/loop/", "mkdir " + w + "/loop/: file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    MadeFolder made = make(c.dir);
    EXPECT_FALSE(made.Outside);
    EXPECT_EQ(made.Err.text(), c.text);
  }
  EXPECT_FALSE(tree.exists("storage/missing"));
}

TEST_P(TargetFolderTest, RefusesFoldersOutsideTheBase) {
  const char* cases[] = {"watchfolder/linkout/x/", "watchfolder/absout/x/", "../outside/x/",
                         "watchfolder/../../outside/y/"};
  for (const char* dir : cases) {
    SCOPED_TRACE(dir);
    MadeFolder made = make(dir);
    EXPECT_TRUE(made.Outside);
    EXPECT_FALSE(made.Fd.valid());
  }
  EXPECT_FALSE(tree.exists("outside/x"));
  EXPECT_FALSE(tree.exists("outside/y"));
}

INSTANTIATE_TEST_SUITE_P(Lookups, TargetFolderTest, ::testing::Values(Lookup::Kernel, Lookup::Walk),
                         [](const auto& suite) {
                           return suite.param == Lookup::Kernel ? "Kernel" : "Walk";
                         });

// What lies at the target decides between a rename and a refusal.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("storage");
    tree.folder("storage/in");
    tree.folder("storage/out");
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
    dst = UniqueFd(open(tree.at("storage/out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  Error move(const std::string& rest, const std::string& dstName) {
    Source source = locateSource(base, rest);
    EXPECT_TRUE(source.ok()) << rest;
    return moveInto(source, "SRC", dst.get(), dstName, "DST");
  }

  ScratchTree tree;
  Base base;
  UniqueFd dst;
};

TEST_F(MoveTest, RenamesOrReplaces) {
  tree.file("storage/in/new", "new");
  tree.file("storage/in/over", "over");
  tree.file("storage/out/over", "old");
  tree.link("storage/out/over-link", "somewhere");
  tree.file("storage/in/onto-link", "x");
  EXPECT_FALSE(move("/in/new", "New"));
  EXPECT_EQ(tree.contents("storage/out/New"), "new");
  EXPECT_FALSE(tree.exists("storage/in/new"));
  EXPECT_FALSE(move("/in/over", "over"));
  EXPECT_EQ(tree.contents("storage/out/over"), "over");
  EXPECT_FALSE(move("/in/onto-link", "over-link"));
  EXPECT_FALSE(tree.isLink("storage/out/over-link"));
}

TEST_F(MoveTest, ALinkMovesAsALink) {
  tree.file("storage/in/target", "t", 0644);
  tree.link("storage/in/link", "target");
  EXPECT_FALSE(move("/in/link", "link"));
  EXPECT_TRUE(tree.isLink("storage/out/link"));
  EXPECT_EQ(tree.linkTarget("storage/out/link"), "target");
  EXPECT_EQ(tree.contents("storage/in/target"), "t");
}

TEST_F(MoveTest, NeverOntoAFolder) {
  tree.folder("storage/in/dir");
  tree.folder("storage/out/dir");
  tree.folder("storage/out/full");
  tree.file("storage/out/full/kept");
  tree.file("storage/in/file");
  EXPECT_EQ(move("/in/dir", "dir").text(), "rename SRC DST: file exists");
  EXPECT_EQ(move("/in/file", "full").text(), "rename SRC DST: file exists");
  EXPECT_EQ(move("/in/file", "").text(), "rename SRC DST: file exists");
  EXPECT_EQ(move("/in/dir/", "").text(), "rename SRC DST: file exists");
  EXPECT_TRUE(tree.isFolder("storage/in/dir"));
  EXPECT_TRUE(tree.exists("storage/in/file"));
  EXPECT_TRUE(tree.exists("storage/out/full/kept"));
}

TEST_F(MoveTest, AVanishedSourceIsTheReasonGiven) {
  tree.file("storage/in/gone");
  tree.folder("storage/out/gone");
  Source source = locateSource(base, "/in/gone");
  ASSERT_TRUE(source.ok());
  ASSERT_EQ(unlink(tree.at("storage/in/gone").c_str()), 0);
  EXPECT_EQ(moveInto(source, "SRC", dst.get(), "gone", "DST").text(),
            "rename SRC DST: no such file or directory");
  EXPECT_EQ(moveInto(source, "SRC", dst.get(), "elsewhere", "DST").text(),
            "rename SRC DST: no such file or directory");
}

}  // namespace
