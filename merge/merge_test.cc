#include "merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <string>

#include "test_files.h"

namespace {

// A recording of count snapshots, lines of varied length, its last line without a newline.
std::string recording(int count) {
  std::string text =
      "AAA,progname,ivlo\nAAA,snapshots," + std::to_string(count) + "\nCPU_ALL,CPU Total,User%\n";
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    text += "ZZZZ,T" + n + ",12:00:00\n";
    text += "CPU_ALL,T" + n + ",12.5,3.1\n";
    text += "DISKBUSY,T" + n + "," + std::string(static_cast<std::size_t>(i % 11) * 90, '7') + "\n";
    if (i % 5 == 0) text += "BBBP,001,unstamped\n";
  }
  return text + "CPU_ALL,T" + std::to_string(count) + ",last";
}

struct MergeRun {
  Result<> Outcome;
  std::string Content;  // of the whole output file
  off_t Offset = 0;     // its offset afterwards
  // Where the last block the file system holds for it ends (rounded to 4 KiB), or -1 when the
  // file system does not tell.
  off_t AllocatedTo = -1;
};

off_t allocatedTo(int fd) {
  constexpr unsigned kExtents = 256;
  std::vector<char> buf(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buf.data());
  off_t end = 0;
  for (std::uint64_t from = 0;;) {
    std::fill(buf.begin(), buf.end(), 0);
    map->fm_start = from;
    map->fm_length = ~std::uint64_t{0} - from;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -1;
    if (map->fm_mapped_extents == 0) return (end + 4095) / 4096 * 4096;
    const struct fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
    end = std::max(end, static_cast<off_t>(last.fe_logical + last.fe_length));
    if (last.fe_flags & FIEMAP_EXTENT_LAST) return (end + 4095) / 4096 * 4096;
    from = last.fe_logical + last.fe_length;
  }
}

// Merges into a file that already holds before, as standard output opened as asked, with the
// file size limited to limit bytes when limit is not 0.
MergeRun mergeInto(const ScratchFolder& folder, const MergeRequest& request, bool append,
                   const std::string& before, rlim_t limit) {
  MergeRun run;
  std::string path = folder.at(append ? "out-appended" : "out-positioned");
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  {
    std::optional<FileSizeLimit> limited;
    if (limit != 0) limited.emplace(limit);
    run.Outcome = merge(request);
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  run.Content = fileContent(fd);
  run.Offset = ::lseek(fd, 0, SEEK_CUR);
  run.AllocatedTo = allocatedTo(fd);
  ::close(fd);
  return run;
}

// The output written in two parts at once (the extra file's as soon as it is converted, at the
// place where the original's will end) must be exactly what writing it in order gives (as into
// an O_APPEND file), failures included: the same bytes, the same status, the same file offset.
// Small inputs, merged on one thread, must give it too.
TEST(Merge, WritingAtOffsetsGivesWhatWritingInOrderGives) {
  struct Size {
    const char* What;
    int Original, Extra;  // snapshots
    bool InTurn;
  } const sizes[] = {{"small", 300, 200, true}, {"large", 40000, 30000, false}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(size.What);
    ScratchFolder folder;
    const std::string original = recording(size.Original), extra = recording(size.Extra);
    // Whatever file system the scratch folder is on.
    const auto total = static_cast<off_t>(original.size() + extra.size());
    if (size.InTurn) {
      ASSERT_LE(total, std::min(kInTurnBytes, kInTurnBytesInMemory));
    } else {
      ASSERT_GT(total, std::max(kInTurnBytes, kInTurnBytesInMemory));
    }
    for (auto [name, content] : {std::pair{"a.ivlo", &original}, std::pair{"b.ivlo", &extra}}) {
      int fd = ::open(folder.at(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::write(fd, content->data(), content->size()),
                static_cast<ssize_t>(content->size()));
      ::close(fd);
    }
    MergeRequest request{folder.at("a.ivlo"), folder.at("b.ivlo")};
    const std::string before = "sixteen bytes..\n";
    MergeRun reference = mergeInto(folder, request, true, before, 0);
    ASSERT_TRUE(reference.Outcome) << reference.Outcome.failure().Message;
    const std::string merged = reference.Content.substr(before.size());
    // What the pieces look like, roughly: the note lines, the original's newline added, the
    // count line, the renumbered snapshots.
    auto stamp = [](int n) {
      std::string digits = std::to_string(n);
      return std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
    };
    const std::string last = std::to_string(size.Original + size.Extra);
    ASSERT_EQ(merged.rfind("AAA,note,merged file " + request.Original + " starts here\n", 0), 0u);
    ASSERT_NE(merged.find("AAA,snapshots," + last + "\n"), std::string::npos);
    ASSERT_NE(merged.find(",last\nAAA,note,merged file " + request.Extra + " starts here\nZZZZ,T" +
                          stamp(size.Original + 1) + ","),
              std::string::npos);
    ASSERT_TRUE(merged.ends_with("\nCPU_ALL,T" + stamp(size.Original + size.Extra) + ",last"));
    const std::size_t originalPart = merged.find("AAA,note,merged file " + request.Extra);

    struct Case {
      const char* What;
      rlim_t Limit;
    } const cases[] = {
        {"complete", 0},
        {"a write fails in the original's part", before.size() + originalPart / 2},
        {"a write fails in the extra file's part",
         before.size() + merged.size() - extra.size() / 4},
    };
    for (const Case& c : cases) {
      for (bool append : {true, false}) {
        MergeRun run = mergeInto(folder, request, append, before, c.Limit);
        std::string what = std::string(c.What) + (append ? ", appending" : ", positioned");
        std::size_t length = c.Limit == 0 ? merged.size() : c.Limit - before.size();
        EXPECT_TRUE(run.Content == before + merged.substr(0, length)) << what;
        EXPECT_EQ(run.Offset, static_cast<off_t>(before.size() + length)) << what;
        if (c.Limit == 0) {
          EXPECT_TRUE(run.Outcome) << what << ": " << run.Outcome.failure().Message;
          // Writing ahead leaves no blocks past the end of what is written.
          if (run.AllocatedTo >= 0) {
            EXPECT_EQ(run.AllocatedTo,
                      (static_cast<off_t>(run.Content.size()) + 4095) / 4096 * 4096)
                << what;
          }
        } else {
          ASSERT_FALSE(run.Outcome) << what;
          EXPECT_EQ(run.Outcome.failure().Status, kExitIo) << what;
          EXPECT_NE(run.Outcome.failure().Message.find("standard output: File too large\n"),
                    std::string::npos)
              << what << ": " << run.Outcome.failure().Message;
        }
      }
    }
  }
}

}  // namespace
