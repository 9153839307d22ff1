#include "move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "permissions.h"
#include "scratch_tree.h"
#include "skip_test.h"

namespace {

// The source is held as the procedure holds it: located and claimed; "scanned" stages it as the
// scan does. Then whatever the test does to the tree, the move files the held object or nothing.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("storage", 0755);
    tree.folder("storage/in");
    tree.folder("storage/out");
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
    dst = UniqueFd(open(tree.at("storage/out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    staging = std::make_unique<Staging>(base, tree.at("storage/staging"));
  }

  Source hold(const std::string& rest, bool scanned = false) {
    Source source;
    Error err = locateSource(base, "/" + rest, "SRC", source);
    EXPECT_FALSE(err) << rest << ": " << err.text();
    if (err) return source;
    err = claimSource("SRC", geteuid(), {}, source);
    EXPECT_FALSE(err) << err.text();
    if (scanned) {
      err = stage(*staging, linker, source, "SRC");
      EXPECT_FALSE(err) << err.text();
    }
    return source;
  }

  // Files source as the upload named origin, cleaned to cleanName; filed is where it went.
  Error move(Source& source, const std::string& cleanName, const std::string& origin = "ORIGIN") {
    filed.clear();
    return fileSource(*staging, linker, source, {dst.get(), "DST/", cleanName, origin}, "SRC",
                      filed);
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
  // Nothing is left behind in the staging folder but the run's own (live) folder.
  std::string staged() const {
    std::string names;
    FILE* ls = popen(("cd '" + tree.at("storage/staging") +
                      "' 2>/dev/null && find . -mindepth 2 | LC_ALL=C sort")
                         .c_str(),
                     "r");
    char line[4096];
    while (ls && fgets(line, sizeof line, ls)) names += line;
    if (ls) pclose(ls);
    return names;
  }
  nlink_t links(const std::string& relative) const {
    struct stat status;
    return lstat(tree.at(relative).c_str(), &status) == 0 ? status.st_nlink : 0;
  }

  ScratchTree tree;
  Base base;
  UniqueFd dst;
  std::unique_ptr<Staging> staging;
  Linker linker;
  std::string filed;
};

// A free name is linked, a name taken by the same upload's earlier version replaced, anything
// else kept: the upload gets the next name with a counter. Only the filed name is left.
TEST_F(MoveTest, FilesUnderAFreeNameOrReplacesItsEarlierVersion) {
  for (bool scanned : {false, true}) {
    SCOPED_TRACE(scanned ? "scanned" : "not scanned");
    system(("rm -rf '" + tree.at("storage/out") + "'/* '" + tree.at("storage/in") + "'/*").c_str());
    tree.file("storage/in/new", "new");
    tree.file("storage/in/again", "second version");
    tree.file("storage/in/other", "other upload");
    tree.file("storage/out/again", "first version", 0644);
    ASSERT_EQ(setxattr(tree.at("storage/out/again").c_str(), "user.tolvane.name", "again", 5, 0),
              0);
    tree.file("storage/out/taken.txt", "no origin", 0644);
    tree.folder("storage/out/dir.txt");
    Source fresh = hold("in/new", scanned);
    EXPECT_FALSE(move(fresh, "New", "new"));
    EXPECT_EQ(filed, "DST/New");
    Source again = hold("in/again", scanned);
    EXPECT_FALSE(move(again, "again", "again"));
    EXPECT_EQ(filed, "DST/again");
    Source other = hold("in/other", scanned);
    EXPECT_FALSE(move(other, "taken.txt", "other"));
    EXPECT_EQ(filed, "DST/taken-2.txt");
    tree.file("storage/in/dir.txt", "not a folder");
    Source dir = hold("in/dir.txt", scanned);
    EXPECT_FALSE(move(dir, "dir.txt", "dir.txt"));
    EXPECT_EQ(filed, "DST/dir-2.txt");
    EXPECT_EQ(targets(), "./New\n./again\n./dir-2.txt\n./dir.txt\n./taken-2.txt\n./taken.txt\n");
    EXPECT_EQ(tree.contents("storage/out/again"), "second version");
    EXPECT_EQ(tree.contents("storage/out/taken.txt"), "no origin");
    EXPECT_EQ(tree.contents("storage/out/taken-2.txt"), "other upload");
    for (const char* name : {"New", "again", "taken-2.txt", "dir-2.txt"}) {
      EXPECT_EQ(links("storage/out/" + std::string(name)), 1u) << name;
    }
    EXPECT_EQ(listing(tree.at("storage/in")), "");
    EXPECT_EQ(staged(), "");
  }
}

TEST_F(MoveTest, AFileAlreadyItsOwnTargetStays) {
  tree.file("storage/out/clean.txt", "c");
  Source source = hold("out/clean.txt");
  EXPECT_FALSE(move(source, "clean.txt", "clean.txt"));
  EXPECT_EQ(filed, "DST/clean.txt");
  EXPECT_EQ(tree.contents("storage/out/clean.txt"), "c");
  EXPECT_EQ(targets(), "./clean.txt\n");
}

// A folder is never replaced: one that is its own target fails; one whose name is taken goes to
// the next name.
TEST_F(MoveTest, AFolderNeverReplacesAnything) {
  tree.folder("storage/out/dir");
  tree.folder("storage/in/dir");
  tree.file("storage/in/dir/f", "f");
  tree.folder("storage/out/same");
  Source dir = hold("in/dir");
  EXPECT_FALSE(move(dir, "dir", "dir"));
  EXPECT_EQ(filed, "DST/dir-2");
  Source same = hold("out/same");
  EXPECT_EQ(move(same, "same", "same").text(), "rename SRC DST/same: file exists");
  EXPECT_TRUE(tree.isFolder("storage/out/same"));
  EXPECT_EQ(targets(), "./dir\n./dir-2\n./dir-2/f\n./same\n");
  EXPECT_EQ(staged(), "");
}

// What an uploader may do to the upload's name between its claim and its move, each once for a
// target name that is free and once for one that is taken, and once more as after a scan.
TEST_F(MoveTest, OnlyTheHeldUnchangedObjectIsFiled) {
  struct Race {
    const char* what;
    void (*act)(const ScratchTree&);
    const char* leftAtName;  // what the source's name holds afterwards ("" none)
    const char* error;
  } races[] = {
      {"another file renamed over the name",
       [](const ScratchTree& t) {
         t.file("storage/in/other", "infected", 0644);
         ASSERT_EQ(rename(t.at("storage/in/other").c_str(), t.at("storage/in/up").c_str()), 0);
       },
       "infected", "file changed while being processed: SRC"},
      {"exchanged with a link",
       [](const ScratchTree& t) {
         t.link("storage/in/swap", "../../outside");
         ASSERT_EQ(renameat2(AT_FDCWD, t.at("storage/in/up").c_str(), AT_FDCWD,
                             t.at("storage/in/swap").c_str(), RENAME_EXCHANGE),
                   0);
       },
       "(link)", "file changed while being processed: SRC"},
      {"renamed away",
       [](const ScratchTree& t) {
         ASSERT_EQ(rename(t.at("storage/in/up").c_str(), t.at("storage/in/away").c_str()), 0);
       },
       "", "file removed while being processed: SRC"},
      {"removed", [](const ScratchTree& t) { ASSERT_EQ(unlink(t.at("storage/in/up").c_str()), 0); },
       "", "file removed while being processed: SRC"},
      {"given a second hard link",
       [](const ScratchTree& t) {
         ASSERT_EQ(link(t.at("storage/in/up").c_str(), t.at("storage/in/keep").c_str()), 0);
       },
       "scanned", "file changed while being processed: SRC"},
      {"its mode changed",
       [](const ScratchTree& t) { ASSERT_EQ(chmod(t.at("storage/in/up").c_str(), 0666), 0); },
       "scanned", "file changed while being processed: SRC"},
  };
  for (const Race& race : races) {
    for (bool taken : {false, true}) {
      for (bool scanned : {false, true}) {
        SCOPED_TRACE(std::string(race.what) + (taken ? ", target taken" : "") +
                     (scanned ? ", scanned" : ""));
        for (const char* name : {"up", "other", "swap", "away", "keep"}) {
          unlink(tree.at("storage/in/" + std::string(name)).c_str());
        }
        unlink(tree.at("storage/out/up").c_str());
        tree.file("storage/in/up", "scanned", 0600);
        if (taken) {
          tree.file("storage/out/up", "earlier", 0644);
          ASSERT_EQ(setxattr(tree.at("storage/out/up").c_str(), "user.tolvane.name", "up", 2, 0),
                    0);
        }
        Source source = hold("in/up", scanned);
        race.act(tree);
        EXPECT_EQ(move(source, "up", "up").text(), race.error);
        source = Source();  // as the run ends
        staging = std::make_unique<Staging>(base, tree.at("storage/staging"));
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
        EXPECT_EQ(staged(), "");
      }
    }
  }
}

// An open for writing that began after the claim (it would reach the filed object once the lease
// is given up) means nothing is filed: the upload stays where it was.
TEST_F(MoveTest, AWriterOpeningAfterTheClaimKeepsTheUploadWhereItWas) {
  tree.file("storage/in/up", "scanned", 0600);
  Source source = hold("in/up", true);
  if (source.Lease.readable() < 0) SKIP_OR_FAIL_UNDER_CI("no read lease on this file system");
  std::thread writer([&] {
    // Blocks until the lease is given up, when the source goes away below.
    UniqueFd fd(open(tree.at("storage/in/up").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(write(fd.get(), " appended", 9), 9);
  });
  for (int waited = 0; source.Lease.intact() && waited < 5000; ++waited) usleep(1000);
  EXPECT_FALSE(source.Lease.intact());
  EXPECT_EQ(move(source, "up").text(), "file changed while being processed: SRC");
  EXPECT_EQ(targets(), "");
  ASSERT_FALSE(unstage(*staging, source, "SRC"));
  source = Source();
  writer.join();
  EXPECT_EQ(tree.contents("storage/in/up"), "scanned appended");
  EXPECT_EQ(links("storage/in/up"), 1u);
}

TEST_F(MoveTest, AFolderMovesWholeOnlyAsClaimed) {
  // Each change is made where the folder is at the time: its incoming place, or staged.
  struct Case {
    const char* what;
    void (*act)(const std::string& album);
    const char* error;  // nullptr: moved
  } cases[] = {
      {"untouched", [](const std::string&) {}, nullptr},
      {"a file added", [](const std::string& album) { std::ofstream(album + "/sub/new") << "n"; },
       "file changed while being processed: SRC"},
      {"a file moved out and back",
       [](const std::string& album) {
         ASSERT_EQ(rename((album + "/sub/track").c_str(), (album + "/t").c_str()), 0);
         ASSERT_EQ(rename((album + "/t").c_str(), (album + "/sub/track").c_str()), 0);
       },
       "file changed while being processed: SRC"},
      {"a mode changed",
       [](const std::string& album) { ASSERT_EQ(chmod((album + "/sub").c_str(), 0777), 0); },
       "file changed while being processed: SRC"},
      {"a link added",
       [](const std::string& album) {
         ASSERT_EQ(symlink("/etc/passwd", (album + "/l").c_str()), 0);
       },
       "file changed while being processed: SRC"},
  };
  for (bool scanned : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (scanned ? ", scanned" : ""));
      system(("rm -rf '" + tree.at("storage/in/album") + "' '" + tree.at("storage/out/album") + "'")
                 .c_str());
      tree.folder("storage/in/album");
      tree.folder("storage/in/album/sub");
      tree.file("storage/in/album/sub/track", "t");
      Source source = hold("in/album", scanned);
      c.act(scanned ? staging->pathOf("album") : tree.at("storage/in/album"));
      Error err = move(source, "album", "album");
      if (!c.error) {
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(targets(), "./album\n./album/sub\n./album/sub/track\n");
        EXPECT_FALSE(tree.exists("storage/in/album"));
      } else {
        EXPECT_EQ(err.text(), c.error);
        EXPECT_EQ(targets(), "");
        EXPECT_TRUE(tree.isFolder("storage/in/album"));
      }
      source = Source();
      staging = std::make_unique<Staging>(base, tree.at("storage/staging"));
      EXPECT_EQ(staged(), "");
    }
  }
}

// The folder's own name swapped between its claim and its move: nothing moves, and what took the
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
  EXPECT_TRUE(tree.isFolder("storage/in/decoy"));
}

// A run killed between filing an upload and removing its incoming name leaves both: the next
// run only removes that name. A second name anywhere else is no such thing.
TEST_F(MoveTest, AFilingInterruptedAfterThePlacingIsFinished) {
  tree.file("storage/in/up", "filed");
  tree.file("storage/in/linked", "not ours");
  tree.file("storage/out/up", "earlier", 0644);
  ASSERT_EQ(link(tree.at("storage/in/up").c_str(), tree.at("storage/out/up-2").c_str()), 0);
  ASSERT_EQ(link(tree.at("storage/in/linked").c_str(), tree.at("storage/in/other").c_str()), 0);
  Source source;
  ASSERT_FALSE(locateSource(base, "/in/up", "SRC", source));
  EXPECT_TRUE(finishFiled(source, {dst.get(), "DST/", "up", "up"}, filed));
  EXPECT_EQ(filed, "DST/up-2");
  EXPECT_FALSE(tree.exists("storage/in/up"));
  EXPECT_EQ(links("storage/out/up-2"), 1u);
  Source other;
  ASSERT_FALSE(locateSource(base, "/in/linked", "SRC", other));
  EXPECT_FALSE(finishFiled(other, {dst.get(), "DST/", "linked", "linked"}, filed));
  EXPECT_TRUE(tree.exists("storage/in/linked"));
}

// Where a folder upload comes from is recorded before it moves into the staging folder: a record
// that cannot be written moves nothing.
TEST_F(MoveTest, AFolderMovesOnlyOnceItsPlaceIsRecorded) {
  tree.folder("storage/in/album");
  tree.file("storage/in/album/t", "t");
  Source source = hold("in/album");
  int run = -1;
  ASSERT_FALSE(staging->runFolder(run));
  const std::string runPath = staging->pathOf("");
  const std::string record = runPath.substr(0, runPath.size() - 1) + ".record";
  ASSERT_EQ(mkdir(record.c_str(), 0700), 0);  // where the record must go, a folder
  EXPECT_EQ(move(source, "album", "album").text(), "open " + record + ": is a directory");
  EXPECT_EQ(tree.contents("storage/in/album/t"), "t");
  EXPECT_EQ(targets(), "");
  EXPECT_EQ(staged(), "");
}

// The origin record of an upload whose name changed is written by the program; where it cannot
// be, nothing is filed (here an origin longer than any attribute may hold).
TEST_F(MoveTest, NothingIsFiledWithoutItsOriginRecord) {
  tree.file("storage/in/x", "x");
  for (bool scanned : {false, true}) {
    SCOPED_TRACE(scanned ? "scanned" : "not scanned");
    Source source = hold("in/x", scanned);
    EXPECT_EQ(move(source, "Ete.txt", std::string(70000, 'a')).text(),
              "setxattr SRC: argument list too long");
    EXPECT_EQ(targets(), "");
    EXPECT_EQ(tree.contents("storage/in/x"), "x");
    EXPECT_EQ(staged(), "");
  }
}

}  // namespace
