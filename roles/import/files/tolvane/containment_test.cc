#include "containment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"
#include "sys_error.h"

namespace {

const Lookup lookups[] = {Lookup::Kernel, Lookup::Walk};

const char* nameOf(Lookup lookup) {
  return lookup == Lookup::Kernel ? "kernel" : "walk";
}

// A storage base reached through a link ("named" -> "storage", as an operator mounts storage
// elsewhere), links planted inside it that lead inside and outside, and an outside tree.
class ContainmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
        {"linkdir", "../other"}, {"out", "../../outside"}, {"abs_in", tree.at("storage/other")},
        {"dangling", "missing"}, {"loop", "loop"},         {"file_link", "a/file.txt"},
        {"to_base", ".."},
    };
    for (const auto& link : links)
      tree.link("storage/incoming/" + std::string(link.name), link.target);
    base = openBase(tree.at("named"));
    ASSERT_TRUE(base.Fd.valid());
  }

  ScratchTree tree;
  Base base;
};

TEST_F(ContainmentTest, TheBaseIsFollowedOnce) {
  EXPECT_EQ(base.Text, tree.at("named"));
  EXPECT_EQ(base.Named.back(), "named");
  EXPECT_TRUE(sameObject(base.Fd.get(), tree.at("storage")));
}

// No link beneath the base is followed, wherever it stands and wherever it leads; ".." is the
// real parent, never above the base; a trailing "/" asks for a folder.
TEST_F(ContainmentTest, ResolvesWithoutFollowingAnyLink) {
  constexpr int outside = leavesBase;
  struct Case {
    const char* rest;
    const char* object;  // relative to the scratch root, when one is reached
    int err;             // else the errno, or outside
  } cases[] = {
      {"/incoming/a/file.txt", "storage/incoming/a/file.txt", 0},
      {"/incoming/a/../../other/x.txt", "storage/other/x.txt", 0},
      {"//incoming/./a//file.txt", "storage/incoming/a/file.txt", 0},
      {"", "storage", 0},
      {"/", "storage", 0},
      {"/incoming/.", "storage/incoming", 0},
      {"/incoming/a/", "storage/incoming/a", 0},
      {"/incoming/fifo", "storage/incoming/fifo", 0},  // held, never opened for reading
      {"/incoming/linkdir", nullptr, outside},         // links inside lead nowhere either
      {"/incoming/linkdir/x.txt", nullptr, outside},
      {"/incoming/linkdir/", nullptr, outside},
      {"/incoming/abs_in/x.txt", nullptr, outside},
      {"/incoming/file_link", nullptr, outside},
      {"/incoming/out", nullptr, outside},
      {"/incoming/out/secret", nullptr, outside},
      {"/incoming/dangling", nullptr, outside},
      {"/incoming/loop", nullptr, outside},
      {"/incoming/to_base/..", nullptr, outside},
      {"/incoming/linkdir/../a", nullptr, outside},
      {"/..", nullptr, outside},
      {"/incoming/../../outside/secret", nullptr, outside},
      {"/incoming/missing", nullptr, ENOENT},
      {"/incoming/missing/../../../outside/secret", nullptr, ENOENT},
      {"/incoming/a/file.txt/x", nullptr, ENOTDIR},
      {"/incoming/a/file.txt/", nullptr, ENOTDIR},
  };
  for (Lookup lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(lookup)) + " " + c.rest);
      UniqueFd reached;
      const int err = resolveBeneath(base, c.rest, reached, lookup);
      if (c.object) {
        ASSERT_EQ(err, 0) << systemText(err);
        EXPECT_TRUE(sameObject(reached.get(), tree.at(c.object), false));
      } else {
        EXPECT_FALSE(reached.valid());
        EXPECT_EQ(err, c.err) << systemText(err);
      }
    }
  }
}

// Whether a path lies inside the base is asked of its text first: cleaned, and by the base's own
// elements as written.
TEST_F(ContainmentTest, BeneathTheBaseByText) {
  const std::string named = tree.at("named");
  const struct {
    std::string path;
    std::optional<std::string_view> rest;
  } cases[] = {
      {named, ""},
      {named + "/", "/"},
      {named + "/incoming/a", "/incoming/a"},
      {named + "//./incoming/a", "//./incoming/a"},
      {named + "/incoming/../other", "/incoming/../other"},
      {named + "/..", std::nullopt},
      {named + "/../named/x", "/../named/x"},  // the lookup refuses the ".."
      {named + "x/f", std::nullopt},
      {"incoming/a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beneathBase(base, c.path), c.rest) << c.path;
  }
}

// A folder made beneath one that carries a default ACL gets exactly the mode folders are made
// with, and no ACL: the default one would hand its entries on and pass over the umask.
TEST_F(ContainmentTest, AMadeFolderTakesNothingFromItsParent) {
  const std::string acl = aclGranting(geteuid());
  if (setxattr(tree.at("storage/other").c_str(), "system.posix_acl_default", acl.data(), acl.size(),
               0) != 0) {
    SKIP_OR_FAIL_UNDER_CI("no POSIX ACLs on " + tree.root());
  }
  for (Lookup lookup : lookups) {
    SCOPED_TRACE(nameOf(lookup));
    UmaskScope mask(027);
    const std::string made = std::string("made-") + nameOf(lookup);
    UniqueFd reached;
    const int err = createBeneath(base, "/other/" + made + "/sub", reached, lookup);
    ASSERT_EQ(err, 0) << systemText(err);
    for (const std::string& folder : {"storage/other/" + made, "storage/other/" + made + "/sub"}) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(tree.modeOf(folder), 0750);
      EXPECT_EQ(attributesOf(tree.at(folder)), "");
    }
  }
}

TEST(OpenBase, MissingBaseFailsEveryLookupWithItsReason) {
  ScratchTree tree;
  Base base = openBase(tree.at("missing"));
  EXPECT_FALSE(base.Fd.valid());
  EXPECT_EQ(base.Errno, ENOENT);
  UniqueFd reached;
  EXPECT_EQ(resolveBeneath(base, "/x", reached), ENOENT);
  tree.file("file");
  EXPECT_EQ(openBase(tree.at("file")).Errno, ENOTDIR);
}

}  // namespace
