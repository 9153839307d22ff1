#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "unique_fd.h"

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The names in the folder open for reading as dir, sorted; or the errno.
int listFolder(int dir, std::vector<std::string>& names) {
  int own = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* stream = fdopendir(own);
  if (!stream) {
    int err = errno;
    close(own);
    return err;
  }
  errno = 0;
  while (const dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  closedir(stream);
  std::sort(names.begin(), names.end());
  return err;
}

class TreeWalk {
 public:
  TreeWalk(std::string_view base, std::string_view srcPath, TreeSnapshot& snapshot,
           std::vector<ReadLease>* leases)
      : base_(base), srcPath_(srcPath), snapshot_(snapshot), leases_(leases) {}
  Error walk(int dir, const std::string& prefix);

 private:
  Error entry(int dir, const std::string& prefix, const std::string& name);
  Error failed(std::string_view op, const std::string& relative, int err) const {
    std::string path(srcPath_);
    path.append("/").append(relative);
    return Error::system(op, path, err);
  }

  std::string_view base_;
  std::string_view srcPath_;
  TreeSnapshot& snapshot_;
  std::vector<ReadLease>* leases_;
};

Error TreeWalk::walk(int dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (int err = listFolder(dir, names)) return failed("open", prefix, err);
  for (const std::string& name : names) {
    if (Error err = entry(dir, prefix, name)) return err;
  }
  return {};
}

Error TreeWalk::entry(int dir, const std::string& prefix, const std::string& name) {
  const std::string relative = prefix.empty() ? name : prefix + "/" + name;
  struct stat status;
  if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed("stat", relative, errno);
  }
  if (S_ISLNK(status.st_mode)) return Error::outsideBase(base_, srcPath_);
  if (S_ISREG(status.st_mode) && status.st_nlink > 1) return Error::hardLinked(srcPath_);
  snapshot_.push_back({relative, status.st_dev, status.st_ino, status.st_mode, status.st_nlink,
                       status.st_size, status.st_mtim, status.st_ctim});
  if (S_ISREG(status.st_mode) && leases_) {
    // Opened by name, then held to the identity just read: a swap in between is a change.
    UniqueFd file(
        openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (!file.valid() || fstat(file.get(), &opened) != 0 || opened.st_ino != status.st_ino ||
        opened.st_dev != status.st_dev) {
      return Error::changed(srcPath_);
    }
    ReadLease lease;
    if (ReadLease::take(std::move(file), lease) == ReadLease::Outcome::Writer) {
      return Error::changed(srcPath_);
    }
    leases_->push_back(std::move(lease));
  }
  if (!S_ISDIR(status.st_mode)) return {};
  UniqueFd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!sub.valid() || fstat(sub.get(), &opened) != 0) return failed("open", relative, errno);
  if (opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
    return Error::changed(srcPath_);
  }
  return walk(sub.get(), relative);
}

}  // namespace

bool TreeEntry::operator==(const TreeEntry& other) const {
  return Path == other.Path && Dev == other.Dev && Ino == other.Ino && Mode == other.Mode &&
         Links == other.Links && Size == other.Size && sameTime(Modified, other.Modified) &&
         sameTime(Changed, other.Changed);
}

Error snapshotTree(int folder, std::string_view base, std::string_view srcPath,
                   TreeSnapshot& snapshot, std::vector<ReadLease>* leases) {
  snapshot.clear();
  UniqueFd dir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::system("open", srcPath, errno);
  return TreeWalk(base, srcPath, snapshot, leases).walk(dir.get(), "");
}
