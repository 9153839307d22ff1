/*
 * Runs locateSource and claimSource against real files in a scratch tree and compares held
 * descriptors, modes, owners and error texts with tables of cases. A test locates a path into a
 * Source first; the claim tests then pass that same Source to claimSource, so that a change
 * slipped in between the two calls can be observed. The lookup tests run their tables through both
 * lookups and expect the same answers, while the claim tests use the default one. Cases that alter
 * the disk either build a tree of their own or restore the upload first.
 */
#include "source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"

namespace {

const Lookup lookups[] = {Lookup::Kernel, Lookup::Walk};

// The test framework builds a new fixture for each test, so tests do not see each other's changes;
// cases within one test share this tree.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("storage");
    tree.folder("storage/incoming");
    tree.folder("storage/incoming/a");
    tree.file("storage/incoming/a/up", "upload", 0600);
    tree.fifo("storage/incoming/a/pipe");
    tree.link("storage/incoming/a/link", "up");
    tree.link("storage/incoming/dl", "a");
    // Opened once the folder exists. When the assertion below fails, the test body is not run.
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
  }

  // Declared before base, so base is destroyed first and lets go of the folder before the tree
  // goes.
  ScratchTree tree;
  Base base;
};

// What is held, by either lookup: the object itself, and its folder when it has a name to move.
TEST_F(SourceTest, HoldsWhatThePathNames) {
  // The last element as written decides whether there is something to move, not the object
  // reached: "/incoming/a" and "/incoming/a/" hold the same folder, but the second has an empty
  // name and so no parent.
  struct Case {
    const char* rest;
    const char* object;  // relative to the scratch root
    const char* parent;  // nullptr: nothing to move
    const char* name;
  } cases[] = {
      {"/incoming/a/up", "storage/incoming/a/up", "storage/incoming/a", "up"},
      {"/incoming/a/../a/up", "storage/incoming/a/up", "storage/incoming/a", "up"},
      {"/incoming/a", "storage/incoming/a", "storage/incoming", "a"},
      {"/incoming/a/", "storage/incoming/a", nullptr, ""},
      {"/incoming/a/.", "storage/incoming/a", nullptr, "."},
      {"/incoming/a/..", "storage/incoming", nullptr, ".."},
      {"", "storage", nullptr, ""},
  };
  for (Lookup lookup : lookups) {
    {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rest) + (lookup == Lookup::Walk ? " walk" : " kernel"));
        Source source;
        // "SRC" serves only for messages; the lookup goes by rest.
        Error err = locateSource(base, c.rest, "SRC", source, lookup);
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(sameObject(source.Object.get(), tree.at(c.object), false));
        EXPECT_EQ(source.movable(), c.parent != nullptr);
        if (c.parent) {
          EXPECT_TRUE(sameObject(source.Parent.get(), tree.at(c.parent)));
        }
        EXPECT_EQ(source.Name, c.name);
        // Only the empty rest counts as the base; a path such as "/incoming/a/.." that climbs to a
        // folder beneath it does not.
        EXPECT_EQ(source.IsBase, std::string(c.rest).empty());
        struct stat expected;
        ASSERT_EQ(lstat(tree.at(c.object).c_str(), &expected), 0);
        EXPECT_EQ(source.Status.st_ino, expected.st_ino);
      }
    }
  }
}

TEST_F(SourceTest, RefusesLinksAndReportsWhatIsMissing) {
  const std::string outside = "file not in base dir (" + base.Text + "): SRC";
  // "/incoming/dl/up" would reach a real upload inside the base and is refused all the same,
  // because a link lies on the way. "/incoming/dl/" is listed apart from "/incoming/dl" because a
  // trailing slash ordinarily makes the system follow a link in last place.
  struct Case {
    const char* rest;
    std::string text;
  } cases[] = {
      {"/incoming/a/link", outside},
      {"/incoming/dl/up", outside},
      {"/incoming/dl", outside},
      {"/incoming/dl/", outside},
      {"/..", outside},
      {"/incoming/a/missing", "stat SRC: no such file or directory"},
      {"/incoming/missing/up", "stat SRC: no such file or directory"},
      {"/incoming/a/up/x", "stat SRC: not a directory"},
      {"/incoming/a/pipe", "not a regular file or folder (named pipe): SRC"},
  };
  for (Lookup lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.rest) + (lookup == Lookup::Walk ? " walk" : " kernel"));
      Source source;
      EXPECT_EQ(locateSource(base, c.rest, "SRC", source, lookup).text(), c.text);
    }
  }
}

// A folder kept from an earlier upload is taken only while it still holds what the path names:
// one renamed away or replaced since is never looked through, the path is taken as it is now.
TEST_F(SourceTest, AKeptFolderIsTakenOnlyWhileThePathStillNamesIt) {
  struct Case {
    const char* what;
    void (*act)(const ScratchTree&);
    const char* error;  // "": found, in the folder the path names now
    bool kept;          // the kept folder itself serves
  } cases[] = {
      {"unchanged", [](const ScratchTree&) {}, "", true},
      {"renamed away, another in its place",
       [](const ScratchTree& t) {
         // The kept descriptor follows the renamed folder, which still has a file called next.
         // Looking through it would succeed with the wrong file, which the object comparison below
         // would catch.
         rename(t.at("storage/incoming/a").c_str(), t.at("storage/incoming/away").c_str());
         t.folder("storage/incoming/a");
         t.file("storage/incoming/a/next", "the other's");
       },
       "", false},
      {"renamed away, its upload linked into another in its place",
       [](const ScratchTree& t) {
         rename(t.at("storage/incoming/a").c_str(), t.at("storage/incoming/away").c_str());
         t.folder("storage/incoming/a");
         link(t.at("storage/incoming/away/next").c_str(), t.at("storage/incoming/a/next").c_str());
         // Without this unlink the old folder would still hold the very object the path names, and
         // the kept folder would pass the check.
         unlink(t.at("storage/incoming/away/next").c_str());
       },
       "", false},
      {"exchanged with a link",
       [](const ScratchTree& t) {
         // Followed, the link would lead back to the kept folder itself; the path must be refused
         // even so.
         rename(t.at("storage/incoming/a").c_str(), t.at("storage/incoming/away").c_str());
         t.link("storage/incoming/a", "away");
       },
       "file not in base dir (BASE): SRC", false},
      {"the upload gone from it",
       [](const ScratchTree& t) { unlink(t.at("storage/incoming/a/next").c_str()); },
       "stat SRC: no such file or directory", false},
  };
  for (Lookup lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (lookup == Lookup::Walk ? " walk" : " kernel"));
      // A tree for each case, since the actions rename folders and remove files that the next case
      // needs.
      ScratchTree t;
      t.folder("storage");
      t.folder("storage/incoming");
      t.folder("storage/incoming/a");
      t.file("storage/incoming/a/up", "upload");
      t.file("storage/incoming/a/next", "next upload");
      const Base b = openBase(t.at("storage"));
      FolderCache folders(4);
      Source first;
      ASSERT_FALSE(locateSource(b, "/incoming/a/up", "SRC", first, lookup, &folders));
      // A descriptor's number identifies it only while it is open. first lives until the end of
      // the case, so a folder opened anew cannot get the same number.
      const int kept = first.Parent.get();
      // The key is the path up to its last slash, so "/incoming/a/up" and "/incoming/a/next" share
      // one entry.
      ASSERT_EQ(folders.find("/incoming/a/").get()->get(), kept);
      c.act(t);
      Source next;
      const Error err = locateSource(b, "/incoming/a/next", "SRC", next, lookup, &folders);
      std::string text = err.text();
      // The base's path belongs to the scratch tree, so it is replaced by a fixed word the table
      // can spell out.
      if (const size_t at = text.find(b.Text); at != std::string::npos) {
        text.replace(at, b.Text.size(), "BASE");
      }
      EXPECT_EQ(text, c.error);
      if (err) continue;
      EXPECT_EQ(next.Parent.get() == kept, c.kept);
      EXPECT_TRUE(sameObject(next.Parent.get(), t.at("storage/incoming/a")));
      EXPECT_TRUE(sameObject(next.Object.get(), t.at("storage/incoming/a/next"), false));
      // What is found anew is kept in its place.
      EXPECT_EQ(folders.find("/incoming/a/").get()->get(), next.Parent.get());
    }
  }
}

// Between the first look and the claim, a write or a new name still shows; the claim's own
// mode change does not.
TEST_F(SourceTest, AChangeBeforeTheClaimShows) {
  struct Case {
    const char* what;
    void (*act)(const ScratchTree&);
    const char* error;
  } cases[] = {
      {"nothing", [](const ScratchTree&) {}, ""},
      {"mode", [](const ScratchTree& t) { chmod(t.at("storage/incoming/a/up").c_str(), 0604); },
       ""},
      {"appended",
       [](const ScratchTree& t) {
         // Closing flushes the byte, so the size has gone from 6 to 7 before the claim looks.
         FILE* f = fopen(t.at("storage/incoming/a/up").c_str(), "a");
         fputs("x", f);
         fclose(f);
       },
       "file changed while being processed: SRC"},
      {"linked",
       [](const ScratchTree& t) {
         // The second name appears after the lookup, so it is reported as a change; one present
         // before the lookup gives the hard link error instead, as the next test shows.
         link(t.at("storage/incoming/a/up").c_str(), t.at("storage/second").c_str());
       },
       "file changed while being processed: SRC"},
      {"open for writing (kept open)",
       [](const ScratchTree& t) {
         // Static, so the file is still open for writing when the action has returned and the
         // claim runs. Nothing is written, so size and modification time stay as they were and
         // only the lease can tell.
         static UniqueFd writer;
         writer.reset(open(t.at("storage/incoming/a/up").c_str(), O_WRONLY | O_CLOEXEC));
       },
       "file changed while being processed: SRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the name the "linked" case leaves behind. Unchecked: in other rounds there is nothing
    // to remove.
    unlink(tree.at("storage/second").c_str());
    // Written again because earlier cases leave the upload longer or with the mode of a claim.
    tree.file("storage/incoming/a/up", "upload", 0600);
    Source source;
    ASSERT_FALSE(locateSource(base, "/incoming/a/up", "SRC", source));
    c.act(tree);
    // Claiming for the account already running needs no privilege, so this test also works without
    // root.
    EXPECT_EQ(claimSource("SRC", geteuid(), {}, source).text(), c.error);
    if (!*c.error) {
      EXPECT_EQ(tree.modeOf("storage/incoming/a/up"), 0644);
    }
  }
}

// Refusals that no later attempt can change come before anything changes.
TEST_F(SourceTest, RefusedBeforeAnythingChanges) {
  tree.file("storage/incoming/a/big", "12345678", 0600);
  tree.file("storage/incoming/a/linked", "x", 0600);
  ASSERT_EQ(link(tree.at("storage/incoming/a/linked").c_str(), tree.at("storage/l2").c_str()), 0);
  struct Case {
    const char* rest;
    ScanLimits limits;
    const char* error;
  } cases[] = {
      {"/incoming/a/big", {7, -1}, "file too large to scan: SRC"},
      {"/incoming/a/linked", {}, "file has more than one hard link: SRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    Source source;
    ASSERT_FALSE(locateSource(base, c.rest, "SRC", source));
    EXPECT_EQ(claimSource("SRC", geteuid(), c.limits, source).text(), c.error);
    // A successful claim sets 0644, so 0600 shows that the refusal came before the mode was
    // touched.
    EXPECT_EQ(tree.modeOf("storage" + std::string(c.rest)), 0600);
  }
  // The limit is inclusive: the 8 bytes refused at a limit of 7 pass at 8.
  Source fits;
  ASSERT_FALSE(locateSource(base, "/incoming/a/big", "SRC", fits));
  EXPECT_FALSE(claimSource("SRC", geteuid(), {8, -1}, fits));
}

// As root: the upload becomes root's, its group kept; where the owner cannot be changed (an
// account without the privilege), the upload is refused with the system's reason.
TEST_F(SourceTest, TheUploaderLosesTheUpload) {
  if (geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("giving files to another account needs root");
  // The numbers need not belong to existing accounts; chown takes any id from root.
  ASSERT_EQ(chown(tree.at("storage/incoming/a/up").c_str(), 4242, 4343), 0);
  Source source;
  ASSERT_FALSE(locateSource(base, "/incoming/a/up", "SRC", source));
  ASSERT_FALSE(claimSource("SRC", 0, {}, source));
  struct stat status;
  ASSERT_EQ(lstat(tree.at("storage/incoming/a/up").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 4343u);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // The claim above made root the owner, so the upload is given away again for the child to find
  // it in another's hands.
  ASSERT_EQ(chown(tree.at("storage/incoming/a/up").c_str(), 4242, 4343), 0);
  // The child must be able to search these folders once it is no longer root; "" is the scratch
  // root.
  for (const char* folder : {"", "storage", "storage/incoming", "storage/incoming/a"}) {
    ASSERT_EQ(chmod(tree.at(folder).c_str(), 0755), 0);
  }
  // Privileges given up cannot be regained, so a child drops them and the test process stays root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The group is changed first, since after the user id is dropped the process may no longer
  // change it. The child leaves by _exit, which skips the fixture's destructors and the rest of
  // the test run; its code tells the parent which step failed: 2 for the account change, 3 for the
  // lookup, 1 for an unexpected claim result.
  if (child == 0) {
    // An account of its own, without privileges, claiming another's upload.
    if (setresgid(4343, 4343, 4343) != 0 || setresuid(4343, 4343, 4343) != 0) _exit(2);
    Source theirs;
    if (locateSource(base, "/incoming/a/up", "SRC", theirs)) _exit(3);
    Error err = claimSource("SRC", 4343, {}, theirs);
    _exit(err.text() == "chown SRC: operation not permitted" ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
