#include "move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "permissions.h"
#include "scratch_tree.h"
#include "skip_test.h"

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
    tree.link("storage/watchfolder/loop", "loop");
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
  }

  Error make(std::string_view relative, UniqueFd& folder) {
    return makeFolder(base, tree.at("storage/" + std::string(relative)), "SRC", folder, GetParam());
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
    if (!existed) {
      EXPECT_EQ(tree.modeOf(c.made), 0755);
    }
  }
  UniqueFd again;
  EXPECT_FALSE(make("watchfolder/x/y//z/", again));
  EXPECT_TRUE(again.valid());
}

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
  EXPECT_FALSE(tree.exists("outside/x"));
  EXPECT_FALSE(tree.exists("outside/y"));
  EXPECT_FALSE(tree.exists("storage/other/x"));
  EXPECT_FALSE(tree.exists("storage/missing"));
}

INSTANTIATE_TEST_SUITE_P(Lookups, TargetFolderTest, ::testing::Values(Lookup::Kernel, Lookup::Walk),
                         [](const auto& suite) {
                           return suite.param == Lookup::Kernel ? "Kernel" : "Walk";
                         });

// The source is held as the procedure holds it: located, checked, its mode set, its reference
// taken. Then whatever the test does to the tree, the move files the held object or nothing.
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

  // Holds storage/<rest> as the procedure does; scanned marks it as passed by the scanner.
  Source hold(const std::string& rest, bool scanned = false) {
    Source source;
    Error err = locateSource(base, "/" + rest, "SRC", false, source);
    EXPECT_FALSE(err) << rest << ": " << err.text();
    if (err) return source;
    err = checkBeforeChange(base, "SRC", scanned, source);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(setPermissions(source.Object.get(), source.Status, "SRC"));
    EXPECT_FALSE(takeReference("SRC", source));
    source.Scanned = scanned;
    return source;
  }

  Error move(Source& source, const std::string& dstName) {
    return moveInto(base, source, dst.get(), dstName, "SRC", "DST");
  }

  // Every entry of storage/out, a folder's contents included.
  std::string targets() const { return listing(tree.at("storage/out")); }
  static std::string listing(const std::string& dir) {
    std::string names;
    FILE* ls = popen(("cd '" + dir + "' && find . -mindepth 1 | LC_ALL=C sort").c_str(), "r");
    char line[4096];
    while (ls && fgets(line, sizeof line, ls)) names += line;
    if (ls) pclose(ls);
    return names;
  }

  ScratchTree tree;
  Base base;
  UniqueFd dst;
};

TEST_F(MoveTest, FilesOrReplaces) {
  tree.file("storage/in/new", "new");
  tree.file("storage/in/over", "over");
  tree.file("storage/out/over", "old");
  tree.link("storage/out/over-link", "somewhere");
  tree.file("storage/in/onto-link", "x");
  Source fresh = hold("in/new");
  EXPECT_FALSE(move(fresh, "New"));
  EXPECT_EQ(tree.contents("storage/out/New"), "new");
  EXPECT_FALSE(tree.exists("storage/in/new"));
  Source over = hold("in/over");
  EXPECT_FALSE(move(over, "over"));
  EXPECT_EQ(tree.contents("storage/out/over"), "over");
  Source ontoLink = hold("in/onto-link");
  EXPECT_FALSE(move(ontoLink, "over-link"));
  EXPECT_FALSE(tree.isLink("storage/out/over-link"));
  EXPECT_EQ(targets(), "./New\n./over\n./over-link\n");  // no name of the move's own is left
}

TEST_F(MoveTest, AFileAlreadyItsOwnTargetStays) {
  tree.file("storage/out/clean.txt", "c");
  Source source = hold("out/clean.txt");
  EXPECT_FALSE(move(source, "clean.txt"));
  EXPECT_EQ(tree.contents("storage/out/clean.txt"), "c");
  EXPECT_EQ(targets(), "./clean.txt\n");
}

TEST_F(MoveTest, NeverOntoAFolder) {
  tree.folder("storage/in/dir");
  tree.folder("storage/out/dir");
  tree.folder("storage/out/full");
  tree.file("storage/out/full/kept");
  tree.file("storage/in/file");
  Source dir = hold("in/dir");
  EXPECT_EQ(move(dir, "dir").text(), "rename SRC DST: file exists");
  Source file = hold("in/file");
  EXPECT_EQ(move(file, "full").text(), "rename SRC DST: file exists");
  EXPECT_EQ(move(file, "").text(), "rename SRC DST: file exists");
  Source named = hold("in/dir/");
  EXPECT_EQ(move(named, "").text(), "rename SRC DST: file exists");
  EXPECT_TRUE(tree.isFolder("storage/in/dir"));
  EXPECT_TRUE(tree.exists("storage/in/file"));
  EXPECT_TRUE(tree.exists("storage/out/full/kept"));
}

// What an uploader may do to the upload between its check and its move, each once for a target
// name that is free and once for one that is taken, and once more as after a scan.
TEST_F(MoveTest, OnlyTheHeldUnchangedObjectIsFiled) {
  struct Race {
    const char* what;
    void (*act)(const ScratchTree&);
    const char* leftAtName;  // what the source's name holds afterwards ("" none)
    bool opensForWriting;    // would wait for a scan's lease: that case has a test of its own
  } races[] = {
      {"another file renamed over the name",
       [](const ScratchTree& t) {
         t.file("storage/in/other", "infected", 0644);
         ASSERT_EQ(rename(t.at("storage/in/other").c_str(), t.at("storage/in/up").c_str()), 0);
       },
       "infected", false},
      {"exchanged with a link",
       [](const ScratchTree& t) {
         t.link("storage/in/swap", "../../outside");
         ASSERT_EQ(renameat2(AT_FDCWD, t.at("storage/in/up").c_str(), AT_FDCWD,
                             t.at("storage/in/swap").c_str(), RENAME_EXCHANGE),
                   0);
       },
       "(link)", false},
      {"renamed away",
       [](const ScratchTree& t) {
         ASSERT_EQ(rename(t.at("storage/in/up").c_str(), t.at("storage/in/away").c_str()), 0);
       },
       "", false},
      {"appended to",
       [](const ScratchTree& t) {
         FILE* f = fopen(t.at("storage/in/up").c_str(), "a");
         ASSERT_NE(f, nullptr);
         fputs(" more", f);
         fclose(f);
       },
       "scanned more", true},
      {"given a second hard link",
       [](const ScratchTree& t) {
         ASSERT_EQ(link(t.at("storage/in/up").c_str(), t.at("storage/in/keep").c_str()), 0);
       },
       "scanned", false},
  };
  for (const Race& race : races) {
    for (bool taken : {false, true}) {
      for (bool scanned : {false, true}) {
        if (scanned && race.opensForWriting) continue;
        SCOPED_TRACE(std::string(race.what) + (taken ? ", target taken" : "") +
                     (scanned ? ", scanned" : ""));
        for (const char* name : {"up", "other", "swap", "away", "keep"}) {
          unlink(tree.at("storage/in/" + std::string(name)).c_str());
        }
        unlink(tree.at("storage/out/up").c_str());
        tree.file("storage/in/up", "scanned", 0600);
        if (taken) tree.file("storage/out/up", "earlier", 0644);
        Source source = hold("in/up", scanned);
        race.act(tree);
        EXPECT_EQ(move(source, "up").text(), "file changed while being processed: SRC");
        EXPECT_EQ(targets(), taken ? "./up\n" : "");
        if (taken) {
          EXPECT_EQ(tree.contents("storage/out/up"), "earlier");
        }
        const std::string left = race.leftAtName;
        if (left == "(link)") {
          EXPECT_TRUE(tree.isLink("storage/in/up"));
        } else if (left.empty()) {
          EXPECT_FALSE(tree.exists("storage/in/up"));
        } else {
          EXPECT_EQ(tree.contents("storage/in/up"), left);
        }
      }
    }
  }
}

// After a scan, an open for writing that began before the source's name went (it would reach the
// filed object once the lease is given up) means nothing is filed and the name is given back.
TEST_F(MoveTest, AWriterOpeningDuringTheScanKeepsTheUploadWhereItWas) {
  tree.file("storage/in/up", "scanned", 0600);
  Source source = hold("in/up", true);
  if (source.Leases.empty()) SKIP_OR_FAIL_UNDER_CI("no read lease on this file system");
  std::thread writer([&] {
    // Blocks until the lease is given up, when the source goes away below.
    UniqueFd fd(open(tree.at("storage/in/up").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(write(fd.get(), " appended", 9), 9);
  });
  for (int waited = 0; source.Leases.front().intact() && waited < 5000; ++waited) usleep(1000);
  EXPECT_EQ(move(source, "up").text(), "file changed while being processed: SRC");
  EXPECT_EQ(targets(), "");
  source = Source();
  writer.join();
  EXPECT_EQ(tree.contents("storage/in/up"), "scanned appended");
}

TEST_F(MoveTest, AScannedFileIsFiledWhole) {
  tree.file("storage/in/up", "scanned", 0600);
  tree.file("storage/out/up", "earlier", 0644);
  Source source = hold("in/up", true);
  EXPECT_FALSE(move(source, "up"));
  EXPECT_EQ(tree.contents("storage/out/up"), "scanned");
  EXPECT_EQ(targets(), "./up\n");
  EXPECT_FALSE(tree.exists("storage/in/up"));
}

TEST_F(MoveTest, AFolderMovesWholeOnlyAsChecked) {
  struct Case {
    const char* what;
    void (*act)(const ScratchTree&);
    const char* error;  // nullptr: moved
  } cases[] = {
      {"untouched", [](const ScratchTree&) {}, nullptr},
      {"a file added", [](const ScratchTree& t) { t.file("storage/in/album/sub/new", "n"); },
       "file changed while being processed: SRC"},
      {"a file appended to",
       [](const ScratchTree& t) {
         FILE* f = fopen(t.at("storage/in/album/sub/track").c_str(), "a");
         ASSERT_NE(f, nullptr);
         fputs("x", f);
         fclose(f);
       },
       "file changed while being processed: SRC"},
      {"a file moved out and back",
       [](const ScratchTree& t) {
         ASSERT_EQ(rename(t.at("storage/in/album/sub/track").c_str(), t.at("storage/in/t").c_str()),
                   0);
         ASSERT_EQ(rename(t.at("storage/in/t").c_str(), t.at("storage/in/album/sub/track").c_str()),
                   0);
       },
       "file changed while being processed: SRC"},
      {"a link added", [](const ScratchTree& t) { t.link("storage/in/album/l", "/etc/passwd"); },
       "file changed while being processed: SRC"},
      {"a link added further down",
       [](const ScratchTree& t) { t.link("storage/in/album/sub/l", "/etc/passwd"); },
       "file not in base dir (BASE): SRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system(("rm -rf '" + tree.at("storage/in/album") + "' '" + tree.at("storage/out/album") + "'")
               .c_str());
    tree.folder("storage/in/album");
    tree.folder("storage/in/album/sub");
    tree.file("storage/in/album/sub/track", "t");
    Source source = hold("in/album");
    c.act(tree);
    Error err = move(source, "album");
    if (!c.error) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(targets(), "./album\n./album/sub\n./album/sub/track\n");
      EXPECT_FALSE(tree.exists("storage/in/album"));
    } else {
      std::string expected = c.error;
      if (size_t at = expected.find("BASE"); at != std::string::npos) {
        expected.replace(at, 4, base.Text);
      }
      EXPECT_EQ(err.text(), expected);
      EXPECT_EQ(targets(), "");
      EXPECT_TRUE(tree.isFolder("storage/in/album"));
    }
    EXPECT_EQ(listing(tree.at("storage")).find(".tolvane"), std::string::npos);
  }
}

// The folder's own name swapped between its check and its move: nothing moves, and what took the
// name is left where the uploader put it.
TEST_F(MoveTest, AFolderSwappedForAnotherStaysPut) {
  tree.folder("storage/in/album");
  tree.folder("storage/in/decoy");
  tree.file("storage/in/decoy/infected", "x");
  Source source = hold("in/album");
  ASSERT_EQ(renameat2(AT_FDCWD, tree.at("storage/in/album").c_str(), AT_FDCWD,
                      tree.at("storage/in/decoy").c_str(), RENAME_EXCHANGE),
            0);
  EXPECT_EQ(move(source, "album").text(), "file changed while being processed: SRC");
  EXPECT_EQ(targets(), "");
  EXPECT_TRUE(tree.exists("storage/in/album/infected"));
}

TEST(CheckBeforeChange, AHardLinkedFileIsRefused) {
  ScratchTree tree;
  tree.folder("storage");
  tree.file("storage/up", "x", 0600);
  tree.file("other", "", 0600);
  ASSERT_EQ(link(tree.at("storage/up").c_str(), tree.at("linked").c_str()), 0);
  Base base = openBase(tree.at("storage"));
  Source source;
  ASSERT_FALSE(locateSource(base, "/up", "SRC", false, source));
  EXPECT_EQ(checkBeforeChange(base, "SRC", false, source).text(),
            "file has more than one hard link: SRC");
  EXPECT_EQ(tree.modeOf("storage/up"), 0600);
}

}  // namespace
