/*
 * Checks the path functions with tables of inputs and expected texts, without touching the file
 * system. Most tests loop over a local Case table and print the input when a comparison fails, so
 * a new case usually needs only a new row. The tests for lexicallyWithin and restBeneath use the
 * same base folder, once as text and once as a list of elements.
 */
#include "path_text.h"

#include <gtest/gtest.h>

namespace {

// Must stay a clean absolute path, which lexicallyWithin requires, and must name the same folder
// as baseElements below.
constexpr const char* base = "/home/ftp/storage";
const std::vector<std::string> baseElements = {"home", "ftp", "storage"};

// Covers ".." at the root, in the middle and at the front of a relative path. "..." is an ordinary
// name and has to survive.
TEST(LexicalClean, CollapsesDotsAndSlashes) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/home//ftp/./storage/", "/home/ftp/storage"},
      {"/a/b/..", "/a"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"a/../../b", "../b"},
      {"../../a/./b/..", "../../a"},
      {"/home/ftp/storage/../etc/f", "/home/ftp/etc/f"},
      {"/home/ftp/storage/incoming/./a b/Été.txt", "/home/ftp/storage/incoming/a b/Été.txt"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexicalClean(c.path), c.clean) << c.path;
}

// The last two relative inputs, "-h" and the empty path, clean to "-h" and ".", which cannot lie
// below an absolute base.
TEST(LexicallyWithin, BaseItselfOrBelowIt) {
  struct Case {
    const char* path;
    bool within;
  } cases[] = {
      {"/home/ftp/storage", true},
      {"/home/ftp/storage/", true},
      {"/home/ftp/storage/incoming/a", true},
      {"/home//ftp/./storage/incoming/../x", true},
      {"/home/ftp/x/../storage/y", true},  // by text; the element check refuses it
      {"/home/ftp/storagex/f", false},
      {"/home/ftp/storage/../etc/f", false},
      {"/home/ftp/storage/..", false},
      {"/home/ftp", false},
      {"home/ftp/storage/x", false},
      {"-h", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lexicallyWithin(c.path, base), c.within) << c.path;
}

// Dir and File joined give the input again in every row, also when one or both are empty.
TEST(SplitAtLastSlash, KeepsTheSlashWithTheFolder) {
  struct Case {
    const char* path;
    const char* dir;
    const char* file;
  } cases[] = {
      {"/home/ftp/storage/incoming/a b/Été.txt", "/home/ftp/storage/incoming/a b/", "Été.txt"},
      {"/home/ftp/storage/incoming/album/", "/home/ftp/storage/incoming/album/", ""},
      {"name", "", "name"},
      {"/", "/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    PathSplit split = splitAtLastSlash(c.path);
    EXPECT_EQ(split.Dir, c.dir) << c.path;
    EXPECT_EQ(split.File, c.file) << c.path;
  }
}

// Matching ignores element borders: "incoming2/" contains the searched text and becomes
// "watchfolder2/". The row with the folder twice checks that the search goes on after the first
// hit.
TEST(ReplaceAll, PlainTextEveryOccurrenceLeftToRight) {
  const std::string from = "/home/ftp/storage/incoming";
  const std::string to = "/home/ftp/storage/watchfolder";
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {from + "/a b/", to + "/a b/"},
      {from + "2/", to + "2/"},
      {"/home/ftp/storage/other/", "/home/ftp/storage/other/"},
      {from + "/x" + from + "/", to + "/x" + to + "/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceAll(c.text, from, to), c.result) << c.text;
  // What was put in is not searched again; a match starts after the previous one.
  EXPECT_EQ(replaceAll("aa", "a", "aa"), "aaaa");
  // The match at 0 takes two letters, so the one that remains is too short to match again.
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
}

// An empty rest means that the path is the base itself, which differs from no result at all. Paths
// with ".." before the end of the base are refused here even if they clean to a place below it,
// unlike in lexicallyWithin.
TEST(RestBeneath, LeadingElementsMustBeTheBase) {
  struct Case {
    const char* path;
    std::optional<std::string_view> rest;
  } cases[] = {
      {"/home/ftp/storage/incoming/a", "/incoming/a"},
      {"/home/ftp/storage", ""},
      {"/home/ftp/storage/", "/"},
      {"//home/./ftp//storage//x", "//x"},
      {"/home/ftp/storage/./x", "/./x"},
      {"/home/ftp/x/../storage/y", std::nullopt},
      {"/home/ftp/../ftp/storage/y", std::nullopt},
      {"/home/ftp/storagex/y", std::nullopt},
      {"/home/ftp", std::nullopt},
      {"home/ftp/storage/y", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(restBeneath(c.path, baseElements), c.rest) << c.path;
}

TEST(NamingElements, LeavesOutEmptyAndDot) {
  // ".." is kept and not resolved, so the "b" before it stays too.
  EXPECT_EQ(namingElements("//a/./b/../c/"), (std::vector<std::string>{"a", "b", "..", "c"}));
  EXPECT_TRUE(namingElements("/./").empty());
}

TEST(CreationFailurePath, NamesTheFolderThatCouldNotBeMade) {
  const std::string dir = "/home/ftp/storage/watchfolder/a b/";
  // The offset of the slash right after "watchfolder", which is where that element ends.
  const size_t afterWatchfolder = dir.find("/a b");
  struct Case {
    std::string dir;
    size_t elementEnd;
    std::string path;
  } cases[] = {
      {dir, afterWatchfolder, "/home/ftp/storage/watchfolder"},
      {dir, dir.size() - 1, dir},  // the last element: the whole text, its "/" too
      {"/s/w//x", 2, "/s"},
      {"/s/w//x", 4, "/s/w/"},  // one of the two slashes before the next element stays
      {"/s/w/x", 6, "/s/w/x"},
  };
  // Both the folder and the offset are printed, because the same folder appears in several rows
  // with different offsets.
  for (const Case& c : cases) {
    EXPECT_EQ(creationFailurePath(c.dir, c.elementEnd), c.path) << c.dir << " " << c.elementEnd;
  }
}

}  // namespace
