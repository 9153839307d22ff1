/*
 * Runs ReplacementFile on real files in a scratch folder: committed, dropped without a commit, and
 * created for a missing original. Each test checks the folder's entries as well as the results, so
 * a leftover temporary file fails it.
 */
#include "replacement_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

using Names = std::vector<std::string>;

// A failed ASSERT here leaves only this helper, not the calling test. The mode 0640 passes through
// the umask; 022 and 027 leave it whole, as the first test expects.
void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// The marker tells a file that cannot be opened from an empty one.
std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  std::string content = fileContent(fd);
  ::close(fd);
  return content;
}

bool unnamedFilesWork(const ScratchFolder& folder) {
  int fd = ::open(folder.at("").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(ReplacementFile, IsNamedOnlyWhenCommittedAndThenReplacesTheOriginal) {
  ScratchFolder folder;
  // With a named temporary file, the folder listing before the commit would show a second entry.
  if (!unnamedFilesWork(folder)) GTEST_SKIP() << "no O_TMPFILE on this file system";
  writeFile(folder.at("a.ivlo"), "old\n");
  Result<ReplacementFile> file = ReplacementFile::create(folder.at("a.ivlo"));
  ASSERT_TRUE(file) << file.failure().Message;
  ASSERT_EQ(::write(file->fd(), "new\n", 4), 4);
  // A kill now would leave nothing behind.
  EXPECT_EQ(folder.entries(), Names{"a.ivlo"});
  // rfind from position 0 matches only at the start, which leaves the random letters out of the
  // check.
  EXPECT_EQ(file->path().rfind(folder.at(".a.ivlo.merge-"), 0), 0u) << file->path();
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(readFile(folder.at("a.ivlo")), "new\n");
  EXPECT_EQ(folder.entries(), Names{"a.ivlo"});
  struct stat st;
  ASSERT_EQ(::stat(folder.at("a.ivlo").c_str(), &st), 0);
  // The new file is opened with 0600, so 0640 shows that the original's mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ReplacementFile, LeavesTheOriginalAndNothingElseWhenNotCommitted) {
  ScratchFolder folder;
  writeFile(folder.at("a.ivlo"), "old\n");
  {
    // The block ends before the checks so that both destructors have run: moved removes the new
    // file, and the emptied source has nothing left to remove.
    Result<ReplacementFile> file = ReplacementFile::create(folder.at("a.ivlo"));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new\n", 4), 4);
    // Moved, it is still the one file to remove.
    std::optional<ReplacementFile> moved(std::move(*file));
  }
  EXPECT_EQ(readFile(folder.at("a.ivlo")), "old\n");
  EXPECT_EQ(folder.entries(), Names{"a.ivlo"});
}

TEST(ReplacementFile, FailsWithTheOpenMessageWhenTheOriginalIsMissing) {
  ScratchFolder folder;
  Result<ReplacementFile> file = ReplacementFile::create(folder.at("a.ivlo"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.failure().Status, kExitOpen);
  EXPECT_EQ(file.failure().Message,
            "failed to open original file writing: No such file or directory\n"
            "file: \"" +
                folder.at("a.ivlo") + "\"\n");
  EXPECT_EQ(folder.entries(), Names{});
}

}  // namespace
