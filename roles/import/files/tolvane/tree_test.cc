#include "tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"

namespace {

// Another account's id, for the claims a test can only watch as root.
constexpr uid_t uploader = 4242;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("album", 0777);
    tree.folder("album/cd 1", 0700);
    tree.file("album/cd 1/track", "t", 0666);
    tree.file("album/cover", "c", 06755);
    folder = UniqueFd(open(tree.at("album").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  Error claim(TreeSnapshot& out, TreeClaim how = {}) {
    if (how.Owner == 0) how.Owner = geteuid();
    return claimTree(folder.get(), "SRC", how, out);
  }
  Error snapshot(TreeSnapshot& out) { return snapshotTree(folder.get(), "SRC", out); }

  ScratchTree tree;
  UniqueFd folder;
};

// Every entry gets the mode of its kind, and is listed as claimed, in a stable order.
TEST_F(TreeTest, ClaimsEverythingBeneath) {
  TreeSnapshot claimed;
  ASSERT_FALSE(claim(claimed));
  std::vector<std::string> paths;
  for (const TreeEntry& entry : claimed) paths.push_back(entry.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"cd 1", "cd 1/track", "cover"}));
  EXPECT_EQ(tree.modeOf("album"), 0755);
  EXPECT_EQ(tree.modeOf("album/cd 1"), 0755);
  EXPECT_EQ(tree.modeOf("album/cd 1/track"), 0644);
  EXPECT_EQ(tree.modeOf("album/cover"), 0644);
  TreeSnapshot now;
  ASSERT_FALSE(snapshot(now));
  EXPECT_EQ(claimed, now);
}

// As root: everything becomes the program's own account's, its group kept, so that its uploader
// can add, write or change nothing afterwards; only files whose owner stayed keep a lease.
TEST_F(TreeTest, TheUploaderLosesEverything) {
  if (geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("giving files to another account needs root");
  ASSERT_EQ(system(("chown -R 4242:4343 '" + tree.at("album") + "'").c_str()), 0);
  tree.file("album/own", "o", 0600);  // root's already
  std::vector<ReadLease> leases;
  TreeSnapshot claimed;
  ASSERT_FALSE(claim(claimed, {0, -1, -1, &leases}));
  for (const char* path : {"album", "album/cd 1", "album/cd 1/track", "album/cover"}) {
    struct stat status;
    ASSERT_EQ(lstat(tree.at(path).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << path;
    EXPECT_EQ(status.st_gid, 4343u) << path;
  }
  EXPECT_EQ(leases.size(), 1u);  // on "own"
  EXPECT_EQ(claimed.size(), 4u);
  (void)uploader;
}

// Each change anyone can make beneath the folder shows.
TEST_F(TreeTest, AnyChangeBeneathShows) {
  const char* changes[] = {
      "echo x >> 'cd 1/track'",
      "touch -m -d 2001-01-01 cover",
      "mv 'cd 1/track' t && mv t 'cd 1/track'",
      "chmod 600 cover",
      "echo n > 'cd 1/new'",
      "rm cover",
      "ln -s /etc/passwd link",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    TreeSnapshot before, after;
    ASSERT_FALSE(claim(before));
    ASSERT_EQ(system(("cd '" + tree.at("album") + "' && " + change).c_str()), 0);
    ASSERT_FALSE(snapshot(after));
    EXPECT_NE(before, after);
    system(("cd '" + tree.at("album") + "' && rm -f link 'cd 1/new' && touch cover").c_str());
  }
}

// What may not be filed is refused by name, before anything beneath it changes.
TEST_F(TreeTest, RefusesWhatCannotBeFiled) {
  struct Case {
    const char* what;
    void (*plant)(const ScratchTree&);
    TreeClaim limits;
    const char* error;
  } cases[] = {
      {"a link",
       [](const ScratchTree& t) { t.link("album/cd 1/l", "track"); },
       {},
       "symbolic link in a folder upload: SRC/cd 1/l"},
      {"a hard-linked file",
       [](const ScratchTree& t) {
         ASSERT_EQ(link(t.at("album/cd 1/track").c_str(), t.at("elsewhere").c_str()), 0);
       },
       {},
       "file has more than one hard link: SRC/cd 1/track"},
      {"a named pipe",
       [](const ScratchTree& t) { t.fifo("album/cd 1/pipe"); },
       {},
       "not a regular file or folder (named pipe): SRC/cd 1/pipe"},
      {"a file too large",
       [](const ScratchTree& t) { t.file("album/cd 1/big", "12345678"); },
       {0, 7, -1, nullptr},
       "file too large to scan: SRC/cd 1/big"},
      {"a file too deep",
       [](const ScratchTree& t) {
         t.folder("album/cd 1/a");
         t.folder("album/cd 1/a/b");
         t.file("album/cd 1/a/b/deep", "d");
       },
       {0, -1, 2, nullptr},
       "folder too deep to scan: SRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system(("rm -rf '" + tree.at("album/cd 1") + "' '" + tree.at("elsewhere") + "'").c_str());
    tree.folder("album/cd 1", 0700);
    tree.file("album/cd 1/track", "t", 0600);
    ASSERT_EQ(chmod(tree.at("album/cover").c_str(), 0600), 0);
    c.plant(tree);
    TreeSnapshot claimed;
    EXPECT_EQ(claim(claimed, c.limits).text(), c.error);
  }
  // Exactly as deep as allowed is no refusal.
  TreeSnapshot claimed;
  EXPECT_FALSE(claim(claimed, {0, -1, 3, nullptr}));
}

// Someone writing to a file inside refuses the folder as changed.
// However deep an upload nests its folders, no walk goes further than maxFolderDepth: one level
// deeper is refused before anything changes; exactly as deep is claimed and listed.
TEST_F(TreeTest, NoDeeperThanTheBound) {
  for (int extra : {1, 0}) {
    SCOPED_TRACE(extra ? "one folder too deep" : "as deep as walked");
    system(("rm -rf '" + tree.at("album/deep") + "'").c_str());
    std::string path = "album/deep";
    tree.folder(path, 0777);
    for (int level = 2; level <= maxFolderDepth + extra; ++level) {
      path += "/d";
      tree.folder(path, 0777);
    }
    tree.file(path + "/f", "f", 0666);
    TreeSnapshot claimed;
    Error err = claim(claimed);
    if (extra) {
      EXPECT_EQ(err.text(), "folder too deep: SRC");
      EXPECT_EQ(tree.modeOf("album"), 0777);
      EXPECT_EQ(tree.modeOf(path), 0777);
      EXPECT_EQ(tree.modeOf("album/cover"), 06755);
    } else {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(tree.modeOf(path + "/f"), 0644);
      TreeSnapshot now;
      ASSERT_FALSE(snapshot(now));
      EXPECT_EQ(claimed, now);
    }
  }
}

TEST_F(TreeTest, AWriterInsideIsAChange) {
  UniqueFd writer(open(tree.at("album/cover").c_str(), O_WRONLY | O_CLOEXEC));
  TreeSnapshot claimed;
  std::vector<ReadLease> leases;
  Error err = claim(claimed, {0, -1, -1, &leases});
  if (!err) SKIP_OR_FAIL_UNDER_CI("no read leases on " + tree.root());
  EXPECT_EQ(err.text(), "file changed while being processed: SRC");
}

}  // namespace
