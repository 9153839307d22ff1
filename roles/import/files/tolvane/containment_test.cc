#include "containment.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace {

const Lookup lookups[] = {Lookup::Kernel, Lookup::Walk};

const char* nameOf(Lookup lookup) {
  return lookup == Lookup::Kernel ? "kernel" : "walk";
}

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? real.get() : path;
}

// A storage base reached through a link ("named" -> "storage"), so that links into it may be
// written with its configured or its real path, and an outside tree beside it.
class ContainmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string real = realPath(tree.root());
    tree.folder("outside");
    tree.file("outside/secret", "secret", 0600);
    tree.folder("storage");
    tree.link("named", "storage");
    tree.folder("storage/other");
    tree.file("storage/other/x.txt");
    tree.folder("storage/incoming");
    tree.folder("storage/incoming/a");
    tree.file("storage/incoming/a/file.txt");
    tree.fifo("storage/incoming/fifo");
    const struct {
      const char* name;
      std::string target;
    } links[] = {
        {"linkdir", "../other"},
        {"out", "../../outside"},
        {"abs_real", real + "/storage/other"},
        {"abs_named", tree.root() + "/named/other"},
        {"abs_out", real + "/outside/secret"},
        {"abs_dotdot", real + "/storage/incoming/../../outside/secret"},
        {"dangling", "missing"},
        {"dangling_out", "/nonexistent-tolvane-test/x"},
        {"loop", "loop"},
        {"file_link", "a/file.txt"},
        {"to_base", ".."},
        {"chain1", "chain2"},
        {"chain2", "a/file.txt"},
    };
    for (const auto& link : links)
      tree.link("storage/incoming/" + std::string(link.name), link.target);
    base = openBase(tree.at("named"));
    ASSERT_TRUE(base.Fd.valid());
  }

  ScratchTree tree;
  Base base;
};

TEST_F(ContainmentTest, BaseKnowsItsTwoNames) {
  EXPECT_EQ(base.Named.back(), "named");
  EXPECT_EQ(base.Real.back(), "storage");
  EXPECT_TRUE(sameObject(base.Fd.get(), tree.at("storage")));
}

TEST_F(ContainmentTest, ResolvesAsTheKernelDoesWithoutLeavingTheBase) {
  constexpr int outside = -1;
  struct Case {
    const char* rest;
    bool followLast;
    const char* object;  // relative to the scratch root, when one is reached
    int err;             // else the errno, or outside
  } cases[] = {
      {"/incoming/a/file.txt", false, "storage/incoming/a/file.txt", 0},
      {"/incoming/linkdir/x.txt", false, "storage/other/x.txt", 0},
      {"/incoming/linkdir/../incoming/a", true, "storage/incoming/a", 0},
      {"/incoming/a/../../other/x.txt", false, "storage/other/x.txt", 0},
      {"", true, "storage", 0},
      {"/", true, "storage", 0},
      {"/incoming/.", true, "storage/incoming", 0},
      {"/incoming/abs_real/x.txt", false, "storage/other/x.txt", 0},
      {"/incoming/abs_named/x.txt", false, "storage/other/x.txt", 0},
      {"/incoming/chain1", true, "storage/incoming/a/file.txt", 0},
      {"/incoming/chain1", false, "storage/incoming/chain1", 0},
      {"/incoming/out", false, "storage/incoming/out", 0},
      {"/incoming/dangling", false, "storage/incoming/dangling", 0},
      {"/incoming/fifo", true, "storage/incoming/fifo", 0},
      {"/incoming/linkdir/", false, "storage/other", 0},
      {"/incoming/out", true, nullptr, outside},
      {"/incoming/out/secret", false, nullptr, outside},
      {"/incoming/abs_out", true, nullptr, outside},
      {"/incoming/abs_dotdot", true, nullptr, outside},
      {"/incoming/dangling_out", true, nullptr, outside},
      {"/..", true, nullptr, outside},
      {"/incoming/../../outside/secret", false, nullptr, outside},
      {"/incoming/to_base/..", true, nullptr, outside},
      {"/incoming/to_base/../outside/secret", true, nullptr, outside},
      {"/incoming/missing", false, nullptr, ENOENT},
      {"/incoming/missing/../../../outside/secret", false, nullptr, ENOENT},
      {"/incoming/dangling", true, nullptr, ENOENT},
      {"/incoming/a/file.txt/x", false, nullptr, ENOTDIR},
      {"/incoming/a/file.txt/", false, nullptr, ENOTDIR},
      {"/incoming/file_link/", true, nullptr, ENOTDIR},
      {"/incoming/loop", true, nullptr, ELOOP},
      {"/incoming/loop/x", false, nullptr, ELOOP},
  };
  for (Lookup lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(lookup)) + " " + c.rest + (c.followLast ? " follow" : ""));
      Reached reached = resolveBeneath(base, c.rest, c.followLast, lookup);
      if (c.object) {
        ASSERT_TRUE(reached.ok()) << "errno " << reached.Errno << " outside " << reached.Outside;
        EXPECT_TRUE(sameObject(reached.Fd.get(), tree.at(c.object), false));
      } else {
        EXPECT_FALSE(reached.ok());
        EXPECT_EQ(reached.Outside, c.err == outside);
        if (c.err != outside) {
          EXPECT_EQ(reached.Errno, c.err);
        }
      }
    }
  }
}

// What the path names is known by its status; it is held open only where it had to be looked
// up from the base.
TEST_F(ContainmentTest, LocatesTheSourceOfAMove) {
  struct Case {
    const char* rest;
    const char* parent;  // nullptr: no parent expected
    const char* name;
    const char* object;
    bool opened;
  } cases[] = {
      {"/incoming/a/file.txt", "storage/incoming/a", "file.txt", "storage/incoming/a/file.txt",
       false},
      {"/incoming/fifo", "storage/incoming", "fifo", "storage/incoming/fifo", false},
      {"/other", "storage", "other", "storage/other", false},
      {"/incoming/chain1", "storage/incoming", "chain1", "storage/incoming/a/file.txt", true},
      {"/incoming/abs_named", "storage/incoming", "abs_named", "storage/other", true},
      {"/incoming/a/..", "storage/incoming/a", "..", "storage/incoming", true},
      {"/incoming/a/", nullptr, "", "storage/incoming/a", true},
      {"/incoming/linkdir/", nullptr, "", "storage/other", true},
  };
  for (Lookup lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(lookup)) + " " + c.rest);
      Source source = locateSource(base, c.rest, lookup);
      ASSERT_TRUE(source.ok()) << "errno " << source.Errno << " outside " << source.Outside;
      EXPECT_FALSE(source.IsBase);
      EXPECT_EQ(source.Name, c.name);
      EXPECT_EQ(source.Parent.valid(), c.parent != nullptr);
      if (c.parent) {
        EXPECT_TRUE(sameObject(source.Parent.get(), tree.at(c.parent)));
      }
      EXPECT_EQ(source.Object.valid(), c.opened);
      if (c.opened) {
        EXPECT_TRUE(sameObject(source.Object.get(), tree.at(c.object)));
      }
      struct stat expected;
      ASSERT_EQ(stat(tree.at(c.object).c_str(), &expected), 0);
      EXPECT_EQ(source.Status.st_ino, expected.st_ino);
      EXPECT_EQ(source.Status.st_dev, expected.st_dev);
    }
  }
}

TEST_F(ContainmentTest, RefusesSourcesThatLeadOutside) {
  constexpr int outside = -1;
  struct Case {
    const char* rest;
    int err;
  } cases[] = {
      {"/incoming/out", outside},  // a last link is moved, but its target gets the mode
      {"/incoming/abs_out", outside},
      {"/incoming/out/secret", outside},  // a folder on the way
      {"/incoming/dangling_out", outside},
      {"/incoming/dangling", ENOENT},  // missing inside: what the status read says
      {"/incoming/missing/x", ENOENT},
      {"/incoming/a/file.txt/x", ENOTDIR},
  };
  for (Lookup lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(lookup)) + " " + c.rest);
      Source source = locateSource(base, c.rest, lookup);
      EXPECT_FALSE(source.ok());
      EXPECT_EQ(source.Outside, c.err == outside);
      if (c.err != outside) {
        EXPECT_EQ(source.Errno, c.err);
      }
    }
  }
}

TEST_F(ContainmentTest, TheBaseItself) {
  Source source = locateSource(base, "");
  ASSERT_TRUE(source.ok());
  EXPECT_TRUE(source.IsBase);
  EXPECT_FALSE(source.Parent.valid());
  EXPECT_TRUE(sameObject(source.Object.get(), tree.at("storage")));
}

TEST(OpenBase, MissingBaseFailsEveryLookupWithItsReason) {
  ScratchTree tree;
  Base base = openBase(tree.at("missing"));
  EXPECT_FALSE(base.Fd.valid());
  EXPECT_EQ(base.Errno, ENOENT);
  Reached reached = resolveBeneath(base, "/x", true);
  EXPECT_EQ(reached.Errno, ENOENT);
  EXPECT_FALSE(reached.Outside);
  tree.file("file");
  EXPECT_EQ(openBase(tree.at("file")).Errno, ENOTDIR);
}

}  // namespace
