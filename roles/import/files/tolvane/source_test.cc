#include "source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace {

const Lookup lookups[] = {Lookup::Kernel, Lookup::Walk};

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
    base = openBase(tree.at("storage"));
    ASSERT_TRUE(base.Fd.valid());
  }

  ScratchTree tree;
  Base base;
};

// What is held, by either lookup: the object itself, and its folder when it has a name to move.
TEST_F(SourceTest, HoldsWhatThePathNames) {
  struct Case {
    const char* rest;
    const char* object;  // relative to the scratch root
    const char* parent;  // nullptr: nothing to move
    const char* name;
  } cases[] = {
      {"/incoming/a/up", "storage/incoming/a/up", "storage/incoming/a", "up"},
      {"/incoming/a/pipe", "storage/incoming/a/pipe", "storage/incoming/a", "pipe"},
      {"/incoming/a/../a/up", "storage/incoming/a/up", "storage/incoming/a", "up"},
      {"/incoming/a", "storage/incoming/a", "storage/incoming", "a"},
      {"/incoming/a/", "storage/incoming/a", nullptr, ""},
      {"/incoming/a/.", "storage/incoming/a", nullptr, "."},
      {"/incoming/a/..", "storage/incoming", nullptr, ".."},
      {"", "storage", nullptr, ""},
  };
  for (Lookup lookup : lookups) {
    for (bool trail : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rest) + (lookup == Lookup::Walk ? " walk" : " kernel") +
                     (trail ? " trail" : ""));
        Source source;
        Error err = locateSource(base, c.rest, "SRC", trail, source, lookup);
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(sameObject(source.Object.get(), tree.at(c.object), false));
        EXPECT_EQ(source.movable(), c.parent != nullptr);
        if (c.parent) {
          EXPECT_TRUE(sameObject(source.Parent.get(), tree.at(c.parent)));
        }
        EXPECT_EQ(source.Name, c.name);
        EXPECT_EQ(source.IsBase, std::string(c.rest).empty());
        struct stat expected;
        ASSERT_EQ(lstat(tree.at(c.object).c_str(), &expected), 0);
        EXPECT_EQ(source.Status.st_ino, expected.st_ino);
        // With a trail, its last step leads to the object.
        if (trail && !source.Trail.empty()) {
          EXPECT_EQ(source.Trail.back().Ino, expected.st_ino);
        }
      }
    }
  }
}

TEST_F(SourceTest, RefusesLinksAndReportsWhatIsMissing) {
  const std::string outside = "file not in base dir (" + base.Text + "): SRC";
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
  };
  for (Lookup lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.rest) + (lookup == Lookup::Walk ? " walk" : " kernel"));
      Source source;
      EXPECT_EQ(locateSource(base, c.rest, "SRC", false, source, lookup).text(), c.text);
    }
  }
}

// The reference is read after the mode change moved the change time; a write, or a new name,
// made between the first look and the reference still shows.
TEST_F(SourceTest, AChangeBeforeTheReferenceShows) {
  struct Case {
    const char* what;
    void (*act)(const ScratchTree&);
    bool changed;
  } cases[] = {
      {"nothing", [](const ScratchTree&) {}, false},
      {"mode", [](const ScratchTree& t) { chmod(t.at("storage/incoming/a/up").c_str(), 0644); },
       false},
      {"appended",
       [](const ScratchTree& t) {
         FILE* f = fopen(t.at("storage/incoming/a/up").c_str(), "a");
         fputs("x", f);
         fclose(f);
       },
       true},
      {"linked",
       [](const ScratchTree& t) {
         link(t.at("storage/incoming/a/up").c_str(), t.at("storage/second").c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(tree.at("storage/second").c_str());
    tree.file("storage/incoming/a/up", "upload", 0600);
    Source source;
    ASSERT_FALSE(locateSource(base, "/incoming/a/up", "SRC", false, source));
    c.act(tree);
    EXPECT_EQ(takeReference("SRC", source).failed(), c.changed);
  }
}

}  // namespace
