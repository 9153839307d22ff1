#include "staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"

namespace {

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("storage", 0755);
    tree.folder("storage/incoming", 0755);
    tree.folder("storage/incoming/a", 0755);
    tree.file("log", "", 0600);
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
  }

  std::string path() const { return tree.at("storage/staging"); }
  std::string recover() {
    // Emptied on each call, so the result holds only the lines of this recovery.
    UniqueFd log(open(tree.at("log").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    recoverInterruptedRuns(base, path(), log.get());
    return std::regex_replace(tree.contents("log"),
                              std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
  }
  std::string listing() const {
    std::string names;
    // The C locale makes the order bytewise on every machine. A missing staging folder also gives
    // an empty string, since cd fails and find does not run.
    FILE* ls = popen(("cd '" + path() + "' && find . -mindepth 1 | LC_ALL=C sort").c_str(), "r");
    char line[4096];
    while (ls && fgets(line, sizeof line, ls)) names += line;
    if (ls) pclose(ls);
    return names;
  }

  // Declared before base, so it is destroyed after it.
  ScratchTree tree;
  Base base;
  UmaskScope mask{022};
};

// Made on first use, the run's folder locked while the run lasts and gone after it.
TEST_F(StagingTest, ARunFolderOfItsOwn) {
  std::string staged;
  {
    Staging staging(base, path());
    EXPECT_FALSE(tree.exists("storage/staging"));
    int folder = -1;
    ASSERT_FALSE(staging.runFolder(folder));
    EXPECT_EQ(tree.modeOf("storage/staging"), 0700);
    staged = staging.pathOf("x");
    EXPECT_TRUE(std::regex_match(staged, std::regex(path() + "/run-[0-9]+-[0-9]+/x"))) << staged;
    // Drops the trailing "/x", two characters, to get the run's folder; the tree's helpers take
    // paths relative to its root, so the root and one slash are cut off below.
    const std::string run = staged.substr(0, staged.size() - 2);
    EXPECT_EQ(tree.modeOf(run.substr(tree.root().size() + 1)), 0700);
    // A flock belongs to the open file description, so this second open conflicts with the run's
    // lock even within one process; LOCK_NB makes the attempt fail instead of waiting forever.
    UniqueFd other(open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);  // a live run: recovery leaves it be
    EXPECT_EQ(recover(), "");
    EXPECT_TRUE(tree.exists(run.substr(tree.root().size() + 1)));
  }
  EXPECT_EQ(listing(), "");
}

// A folder upload a live run could not put back is set aside where no later run takes it for a
// killed run's, with no record; the run's next upload gets a new run folder.
TEST_F(StagingTest, AFolderNotPutBackIsSetAside) {
  Staging staging(base, path());
  int folder = -1;
  ASSERT_FALSE(staging.runFolder(folder));
  ASSERT_EQ(mkdirat(folder, "album", 0755), 0);
  ASSERT_FALSE(staging.record("/incoming/a/album"));
  const std::string aside = staging.setAside("album");
  EXPECT_TRUE(std::regex_match(aside, std::regex(path() + "/left-[0-9]+-[0-9]+/album"))) << aside;
  EXPECT_TRUE(tree.exists(aside.substr(tree.root().size() + 1)));
  EXPECT_EQ(recover(), "");
  EXPECT_TRUE(tree.exists(aside.substr(tree.root().size() + 1)));
  EXPECT_FALSE(tree.exists("storage/incoming/a/album"));
  ASSERT_FALSE(staging.runFolder(folder));
  const std::string next = staging.pathOf("x");
  EXPECT_TRUE(std::regex_match(next, std::regex(path() + "/run-[0-9]+-[0-9]+/x"))) << next;
  const std::string left = aside.substr(path().size() + 1);
  EXPECT_EQ(listing(), "./" + left.substr(0, left.find('/')) + "\n./" + left + "\n./" +
                           next.substr(path().size() + 1, next.size() - path().size() - 3) + "\n");
}

TEST_F(StagingTest, RefusedUnlessPrivate) {
  const char* cases[] = {"mode 0750", "a link", "a file"};
  for (const char* what : cases) {
    SCOPED_TRACE(what);
    // Clears the previous case. Without a trailing slash, rm removes a link itself and not the
    // tree root it points to.
    system(("rm -rf '" + path() + "'").c_str());
    if (std::string(what) == "mode 0750") tree.folder("storage/staging", 0750);
    if (std::string(what) == "a link") tree.link("storage/staging", tree.root());
    if (std::string(what) == "a file") tree.file("storage/staging", "", 0600);
    Staging staging(base, path());
    int folder = -1;
    EXPECT_EQ(staging.runFolder(folder).text(), "staging folder not private: " + path());
  }
}

// What killed runs left: a staged file that still has its incoming name loses only the staged
// one; a staged file with no other name was taken back by its uploader; a folder goes back where
// the run's record says it came from, or stays, said so, when something took its place; a folder
// no record names stays whatever it carries (an uploader can set attributes on its upload); the
// earlier version a replacement took out of the watch folder goes.
TEST_F(StagingTest, WhatKilledRunsLeftIsSettled) {
  tree.folder("storage/staging", 0700);
  tree.folder("storage/staging/run-1-0", 0700);
  tree.folder("storage/staging/run-2-0", 0700);
  tree.folder("storage/staging/run-3-0", 0700);
  tree.folder("storage/staging/run-4-0", 0700);
  tree.file("storage/incoming/a/kept", "k");
  ASSERT_EQ(link(tree.at("storage/incoming/a/kept").c_str(),
                 tree.at("storage/staging/run-1-0/kept").c_str()),
            0);
  tree.file("storage/staging/run-1-0/gone", "g");
  tree.folder("storage/staging/run-2-0/album", 0755);
  tree.file("storage/staging/run-2-0/album/track", "t");
  tree.file("storage/staging/run-2-0.record", "/incoming/a/album", 0600);
  tree.folder("storage/staging/run-3-0/blocked", 0755);
  tree.file("storage/staging/run-3-0.record", "/incoming/a/blocked", 0600);
  tree.file("storage/incoming/a/blocked", "a new upload in its place");
  tree.folder("storage/staging/run-4-0/gift", 0755);
  tree.folder("storage/incoming/b", 0755);
  // The earlier version a replacement had taken out of the watch folder goes, unsaid; another
  // file it took there instead (filed meanwhile) stays.
  tree.folder("storage/staging/run-5-0", 0700);
  tree.file("storage/staging/run-5-0/up.bin", "earlier");
  tree.folder("storage/staging/run-6-0", 0700);
  tree.file("storage/staging/run-6-0/up.bin", "another upload, filed meanwhile");
  struct stat earlier;
  ASSERT_EQ(stat(tree.at("storage/staging/run-5-0/up.bin").c_str(), &earlier), 0);
  tree.file("storage/staging/run-5-0.record", replacedRecord(earlier, "up.bin"), 0600);
  tree.file("storage/staging/run-6-0.record", replacedRecord(earlier, "up.bin"), 0600);
  // What an uploader could set on its folder, naming another uploader's folder.
  setxattr(tree.at("storage/staging/run-4-0/gift").c_str(), "user.tolvane.source",
           "/incoming/b/gift", 16, 0);
  const std::string s = path();
  EXPECT_EQ(recover(),
            "dropped what a killed run had staged of an upload its uploader removed: " + s +
                "/run-1-0/gone\n"
                "put back a folder upload a killed run had staged: " +
                s + "/run-2-0/album to " + base.Text +
                "/incoming/a/album\n"
                "left in the staging folder by a killed run: " +
                s +
                "/run-3-0/blocked: file exists\n"
                "left in the staging folder by a killed run: " +
                s +
                "/run-4-0/gift: no record of where it came from\n"
                "left in the staging folder by a killed run: " +
                s + "/run-6-0/up.bin: not the version it was to replace\n");
  EXPECT_EQ(listing(),
            "./run-3-0\n./run-3-0.record\n./run-3-0/blocked\n./run-4-0\n./run-4-0/gift\n"
            "./run-6-0\n./run-6-0.record\n./run-6-0/up.bin\n");
  EXPECT_EQ(tree.contents("storage/incoming/a/kept"), "k");
  EXPECT_EQ(tree.contents("storage/incoming/a/album/track"), "t");
  EXPECT_FALSE(tree.exists("storage/incoming/b/gift"));
  struct stat kept;
  ASSERT_EQ(stat(tree.at("storage/incoming/a/kept").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_nlink, 1u);
}

}  // namespace
