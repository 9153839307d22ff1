#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "permissions.h"
#include "unique_fd.h"

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Inode numbers are unique only within one file system, hence the device too.
bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TreeEntry entryOf(const std::string& relative, const struct stat& status) {
  return {relative,        status.st_dev,  status.st_ino,  status.st_mode, status.st_uid,
          status.st_nlink, status.st_size, status.st_mtim, status.st_ctim};
}

// The names in the folder open for reading as dir, sorted; or the errno.
int listFolder(int dir, std::vector<std::string>& names) {
  // closedir closes the stream's descriptor, so the stream gets a duplicate and dir stays open for
  // the caller's openat calls. The two share one read position: listing the same dir again would
  // start at its end.
  int own = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* stream = fdopendir(own);
  if (!stream) {
    int err = errno;
    close(own);
    return err;
  }
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells them apart.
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

// A folder upload may hold more files than descriptors are allowed by default; each lease that
// must last keeps one open.
void allowAllDescriptors() {
  // Raises the soft limit to the hard one for the whole process. A failure is ignored here and
  // would show later as an open that runs out of descriptors.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Whether a folder nests deeper than maxFolderDepth beneath the one open as dir, level folders
// down from the top: looked at without changing anything. What cannot be opened as a folder here
// is left for the claim to judge. The recursion is bounded by maxFolderDepth.
bool nestsTooDeep(int dir, int level) {
  // A description of its own: a copy of dir would move dir's place in the listing for the claim.
  int own = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* stream = fdopendir(own);
  if (!stream) {
    close(own);
    return false;
  }
  std::vector<std::string> folders;
  while (const dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) folders.emplace_back(name);
  }
  closedir(stream);
  for (const std::string& name : folders) {
    UniqueFd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) continue;
    if (level >= maxFolderDepth || nestsTooDeep(sub.get(), level + 1)) return true;
  }
  return false;
}

class TreeWalk {
 public:
  TreeWalk(std::string_view srcPath, const TreeClaim* claim, TreeSnapshot& snapshot)
      : srcPath_(srcPath), claim_(claim), snapshot_(snapshot) {}
  Error walk(int dir, const std::string& prefix, int depth);
  Error claimFolder(int dir, const std::string& relative, struct stat& claimed) const;

 private:
  Error entry(int dir, const std::string& prefix, const std::string& name, int depth);
  Error folder(int dir, const std::string& name, const std::string& relative,
               const struct stat& found, int depth);
  Error claimFile(int dir, const std::string& name, const std::string& relative,
                  const struct stat& found, struct stat& claimed) const;
  std::string entryPath(const std::string& relative) const {
    return relative.empty() ? std::string(srcPath_) : std::string(srcPath_) + "/" + relative;
  }
  Error failed(std::string_view op, const std::string& relative, int err) const {
    return Error::system(op, entryPath(relative), err);
  }

  std::string_view srcPath_;
  const TreeClaim* claim_;  // null: only list
  TreeSnapshot& snapshot_;
};

Error TreeWalk::walk(int dir, const std::string& prefix, int depth) {
  std::vector<std::string> names;
  if (int err = listFolder(dir, names)) return failed("open", prefix, err);
  for (const std::string& name : names) {
    if (Error err = entry(dir, prefix, name, depth)) return err;
  }
  return {};
}

Error TreeWalk::entry(int dir, const std::string& prefix, const std::string& name, int depth) {
  const std::string relative = prefix.empty() ? name : prefix + "/" + name;
  struct stat found;
  if (fstatat(dir, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed("stat", relative, errno);
  }
  if (S_ISDIR(found.st_mode)) return folder(dir, name, relative, found, depth);
  // Links, pipes and the like are recorded too, so that one added after the claim shows in the
  // comparison.
  if (!claim_) {
    snapshot_.push_back(entryOf(relative, found));
    return {};
  }
  // What is filed must be plain files and folders: a link would be followed by whoever reads
  // the watch folder, a pipe or device opened.
  if (S_ISLNK(found.st_mode)) return Error::linkInFolder(entryPath(relative));
  if (!S_ISREG(found.st_mode)) return Error::notFileOrFolder(found.st_mode, entryPath(relative));
  if (found.st_nlink > 1) return Error::hardLinked(entryPath(relative));
  // The limit itself is allowed: with MaxSize 7, a file of 7 bytes passes and one of 8 is refused.
  if (claim_->MaxSize >= 0 && found.st_size > claim_->MaxSize) {
    return Error::tooLargeToScan(entryPath(relative));
  }
  // Files directly in the top folder have depth 0, so "cd 1/a/b/deep" has depth 3: refused with
  // MaxDepth 2, accepted with 3.
  if (claim_->MaxDepth >= 0 && depth > claim_->MaxDepth) return Error::tooDeepToScan(srcPath_);
  struct stat claimed;
  if (Error err = claimFile(dir, name, relative, found, claimed)) return err;
  snapshot_.push_back(entryOf(relative, claimed));
  return {};
}

Error TreeWalk::folder(int dir, const std::string& name, const std::string& relative,
                       const struct stat& found, int depth) {
  if (depth >= maxFolderDepth) return Error::tooDeep(srcPath_);
  UniqueFd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!sub.valid() || fstat(sub.get(), &opened) != 0) return failed("open", relative, errno);
  if (!sameInode(opened, found)) return Error::changed(srcPath_);
  if (claim_) {
    if (Error err = claimFolder(sub.get(), relative, opened)) return err;
  }
  snapshot_.push_back(entryOf(relative, opened));
  return walk(sub.get(), relative, depth + 1);
}

// Ours before it is listed: nobody else can add to it from then on.
Error TreeWalk::claimFolder(int dir, const std::string& relative, struct stat& claimed) const {
  struct stat found;
  if (fstat(dir, &found) != 0) return failed("stat", relative, errno);
  if (Error err = setOwner(dir, found, claim_->Owner, entryPath(relative))) return err;
  if (Error err = dropAttributes(dir, entryPath(relative))) return err;
  if (Error err = setPermissions(dir, found, entryPath(relative))) return err;
  if (fstat(dir, &claimed) != 0) return failed("stat", relative, errno);
  return {};
}

Error TreeWalk::claimFile(int dir, const std::string& name, const std::string& relative,
                          const struct stat& found, struct stat& claimed) const {
  // Opened by name, then held to the identity just read: a swap in between is a change.
  UniqueFd file(
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == EWOULDBLOCK) return Error::changed(srcPath_);
    return failed("open", relative, errno);
  }
  struct stat opened;
  if (fstat(file.get(), &opened) != 0 || !sameInode(opened, found)) {
    return Error::changed(srcPath_);
  }
  ReadLease lease;
  int unleased = ReadLease::take(file, lease);
  if (unleased == someoneWrites) return Error::changed(srcPath_);
  // Without CAP_LEASE (root of a user namespace) another account's file is leased once ours.
  const bool leaseLater = unleased == EACCES;
  int held = unleased == 0 ? lease.readable() : file.get();
  if (Error err = setOwner(held, opened, claim_->Owner, entryPath(relative))) return err;
  if (Error err = dropAttributes(held, entryPath(relative))) return err;
  if (Error err = setPermissions(held, opened, entryPath(relative))) return err;
  if (leaseLater) {
    unleased = ReadLease::take(file, lease);
    if (unleased == someoneWrites) return Error::changed(srcPath_);
    if (unleased == 0) held = lease.readable();
  }
  if (fstat(held, &claimed) != 0) return failed("stat", relative, errno);
  if (claimed.st_size != found.st_size || !sameTime(claimed.st_mtim, found.st_mtim) ||
      claimed.st_nlink != found.st_nlink ||
      (unleased == 0 && !lease.intact())) {
    return Error::changed(srcPath_);
  }
  if (unleased == 0 && found.st_uid == claim_->Owner && claim_->Leases) {
    claim_->Leases->push_back(std::move(lease));
  }
  return {};
}

}  // namespace

// The change time also reveals an edit that restored the size and modification time, since
// utimensat cannot set it back. The access time is not compared, so merely reading a file is no
// change.
bool TreeEntry::operator==(const TreeEntry& other) const {
  return Path == other.Path && Dev == other.Dev && Ino == other.Ino && Mode == other.Mode &&
         Owner == other.Owner && Links == other.Links && Size == other.Size &&
         sameTime(Modified, other.Modified) && sameTime(Changed, other.Changed);
}

Error claimTree(int folder, std::string_view srcPath, const TreeClaim& claim,
                TreeSnapshot& snapshot) {
  snapshot.clear();
  allowAllDescriptors();
  UniqueFd dir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::system("open", srcPath, errno);
  if (nestsTooDeep(dir.get(), 0)) return Error::tooDeep(srcPath);
  TreeWalk walk(srcPath, &claim, snapshot);
  struct stat claimed;
  if (Error err = walk.claimFolder(dir.get(), "", claimed)) return err;
  return walk.walk(dir.get(), "", 0);
}

int openClaimed(int folder, const TreeEntry& entry, UniqueFd& file) {
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_NOFOLLOW covers only the last part of the path; RESOLVE_NO_SYMLINKS refuses a link in any
  // part, and RESOLVE_BENEATH a way out of the folder.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, folder, entry.Path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    // Without openat2: the claimed folders beneath are the program's own, none can be swapped.
    fd = openat(folder, entry.Path.c_str(), static_cast<int>(how.flags));
  }
  if (fd < 0) return errno;
  file.reset(static_cast<int>(fd));
  struct stat opened;
  if (fstat(file.get(), &opened) != 0) return errno;
  // Compares identity only; changed contents or modes show when snapshots are compared.
  if (opened.st_dev != entry.Dev || opened.st_ino != entry.Ino) {
    file.reset();
    return ESTALE;
  }
  return 0;
}

Error snapshotTree(int folder, std::string_view srcPath, TreeSnapshot& snapshot) {
  snapshot.clear();
  UniqueFd dir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::system("open", srcPath, errno);
  return TreeWalk(srcPath, nullptr, snapshot).walk(dir.get(), "", 0);
}
