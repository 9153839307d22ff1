#include "folder_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

UniqueFd someFolder() {
  return UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Past the bound, what was kept goes from the cache, but an upload that holds one of its folders
// keeps it open until it is done.
TEST(FolderCache, KeepsUpToItsBoundAndNeverClosesWhatIsHeld) {
  FolderCache folders(2);
  HeldFolder held(folders.keep("/a/", someFolder()));
  const int a = held.get();
  folders.keep("/b/", someFolder());
  EXPECT_EQ(folders.find("/a/").get()->get(), a);
  folders.keep("/a/", someFolder());  // the same path again takes no further room
  ASSERT_TRUE(folders.find("/b/"));
  folders.keep("/c/", someFolder());
  EXPECT_FALSE(folders.find("/a/"));
  EXPECT_FALSE(folders.find("/b/"));
  EXPECT_TRUE(folders.find("/c/"));
  EXPECT_NE(fcntl(a, F_GETFD), -1) << "a folder an upload holds was closed";
}

}  // namespace
