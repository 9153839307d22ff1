/*
 * Gives each run a locked folder of its own in a private staging folder beneath the base, and
 * clears up after runs that died. The lock links the two halves: a live run keeps it through its
 * open descriptor, and the system drops it when the process ends, so recovery takes a run folder
 * it can lock for a dead run's. Recovery then unlinks staged files and renames staged folders back
 * to the source recorded in their extended attribute. What it cannot put back stays where it is
 * and is logged.
 */
#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "log.h"
#include "path_text.h"
#include "proc_fd.h"

namespace {

constexpr mode_t privateMode = 0700;

// Staging is looked up by this one name directly beneath the base descriptor; the rest of the path
// only serves messages.
std::string lastElement(std::string_view path) {
  std::vector<std::string> elements = namingElements(path);
  return elements.empty() ? std::string() : elements.back();
}

// The staging folder opened for reading, never through a link; or the errno.
int openStaging(const Base& base, const std::string& name, UniqueFd& folder) {
  folder.reset(
      openat(base.Fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder.valid() ? 0 : errno;
}

// A run's folder made beneath staging under a name of its own, and locked.
int makeRunFolder(int staging, std::string& name, UniqueFd& run) {
  // Counts over all calls in the process, so names go run-<pid>-0, run-<pid>-1 and so on. A folder
  // left by a dead run with the same process id gives EEXIST, and the next number is tried.
  static int made = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    name = "run-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    if (mkdirat(staging, name.c_str(), privateMode) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // Another run's recovery may take the new folder for a dead run's and remove it before it is
    // locked: then it is made anew under another name. Once locked, it must still be there.
    run.reset(openat(staging, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run.valid()) {
      if (errno == ENOENT) continue;
      return errno;
    }
    // Waits while a recovery holds the lock; by the time it is granted, that recovery may have
    // removed the folder.
    if (flock(run.get(), LOCK_EX) != 0) return errno;
    // The lock is on the open folder, not on its name, so both must be the same inode on the same
    // device.
    struct stat held, named;
    if (fstat(run.get(), &held) == 0 &&
        fstatat(staging, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return 0;
    }
    run.reset();
  }
  return EEXIST;
}

std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so a duplicate is used and the caller's, which
  // may carry the run's lock, stays open.
  int own = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* stream = fdopendir(own);
  if (!stream) {
    close(own);
    return names;
  }
  while (const dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(stream);
  // readdir gives no fixed order; sorting makes the order of work and of log lines repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Goes through the descriptor's proc path because lgetxattr takes only a path. A missing
// attribute, or a value over 4096 bytes, reads as empty, which putBack turns into ENOENT.
std::string readSource(int folder, const std::string& name) {
  char value[4096];
  const std::string path = procFdPath(folder) + "/" + name;
  ssize_t length = lgetxattr(path.c_str(), sourceAttribute, value, sizeof value);
  return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
}

// Puts the folder upload name of the dead run's folder back at its source beneath the base.
int putBack(const Base& base, int run, const std::string& name, const std::string& source) {
  const PathSplit split = splitAtLastSlash(source);
  if (source.empty() || split.File.empty()) return ENOENT;
  Reached parent = resolveBeneath(base, split.Dir);
  if (!parent.ok()) return parent.Outside ? EXDEV : parent.Errno;
  const std::string file(split.File);
  // If something new bears the name by now, this fails with EEXIST instead of replacing it, and
  // the folder stays in staging.
  return renameat2(run, name.c_str(), parent.Fd.get(), file.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                            : errno;
}

// Keeps a reference and a view of its arguments, so it must not outlive them; it lives for one
// recovery pass.
class Recovery {
 public:
  Recovery(const Base& base, std::string_view stagingPath, int logFd)
      : base_(base), stagingPath_(stagingPath), logFd_(logFd) {}
  void run(int staging, const std::string& runName);

 private:
  void entry(int run, const std::string& where, const std::string& name);

  const Base& base_;
  std::string_view stagingPath_;
  int logFd_;
};

// The lock belongs to the open folder, not to the process, so a live run of this same process is
// passed over too.
void Recovery::run(int staging, const std::string& runName) {
  UniqueFd run(openat(staging, runName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A live run holds its lock; a folder that cannot be opened is no run's.
  if (!run.valid() || flock(run.get(), LOCK_EX | LOCK_NB) != 0) return;
  const std::string where = std::string(stagingPath_) + "/" + runName + "/";
  for (const std::string& name : namesIn(run.get())) entry(run.get(), where, name);
  // Removes the folder only if it is empty, so whatever could not be put back is met again by the
  // next recovery. The lock is held until after this, so a run waiting for it finds the name gone.
  unlinkat(staging, runName.c_str(), AT_REMOVEDIR);
}

void Recovery::entry(int run, const std::string& where, const std::string& name) {
  struct stat status;
  if (fstatat(run, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(status.st_mode)) {
    // A staged file keeps its incoming name until it is filed, and its staged name goes with
    // the filing: one with no other name was removed by its uploader.
    if (unlinkat(run, name.c_str(), 0) == 0 && status.st_nlink == 1) {
      // The count was read before the unlink: 2 means the incoming name is still there and nothing
      // is lost, 1 that the staged name was the last.
      writeLog(logFd_, "dropped what a killed run had staged of an upload its uploader removed: " +
                           where + name);
    }
    return;
  }
  // Only folders are put back; any other kind, such as a link or a pipe, gets EINVAL and is logged
  // as left.
  const std::string source = S_ISDIR(status.st_mode) ? readSource(run, name) : std::string();
  int err = S_ISDIR(status.st_mode) ? putBack(base_, run, name, source) : EINVAL;
  if (err == 0) {
    writeLog(logFd_, "put back a folder upload a killed run had staged: " + where + name + " to " +
                         base_.Text + source);
    return;
  }
  writeLog(logFd_,
           "left in the staging folder by a killed run: " + where + name + ": " + systemText(err));
}

}  // namespace

// Judges the open descriptor, so the folder checked is the one then used. With mode 0750, 0750 &
// 077 is 050, so it is refused; 0700 gives 0.
bool isPrivateFolder(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 077) == 0;
}

// Makes nothing yet; the first runFolder call does. The base is kept by reference and must outlive
// this object.
Staging::Staging(const Base& base, std::string path) : base_(base), path_(std::move(path)) {}

// A run folder that still holds something is not removed and is left to a later recovery. The lock
// goes only when run_ is destroyed, after this body.
Staging::~Staging() {
  if (!run_.valid()) return;
  UniqueFd staging;
  if (openStaging(base_, lastElement(path_), staging) == 0) {
    unlinkat(staging.get(), runName_.c_str(), AT_REMOVEDIR);
  }
}

// The first call makes the run folder, later ones return the same descriptor, which run_ owns and
// the caller must not close.
Error Staging::runFolder(int& folder) {
  if (!run_.valid()) {
    if (!base_.Fd.valid()) return Error::system("mkdir", path_, base_.Errno);
    const std::string name = lastElement(path_);
    UniqueFd staging;
    int err = openStaging(base_, name, staging);
    if (err == ENOENT) {
      // Another run may make the folder in between: EEXIST is accepted, and the second open and
      // the check below judge what is there.
      if (mkdirat(base_.Fd.get(), name.c_str(), privateMode) != 0 && errno != EEXIST) {
        return Error::system("mkdir", path_, errno);
      }
      err = openStaging(base_, name, staging);
    }
    if (err == ELOOP || err == ENOTDIR || (err == 0 && !isPrivateFolder(staging.get()))) {
      return Error::failure("staging folder not private: " + path_);
    }
    if (err) return Error::system("open", path_, err);
    if (int made = makeRunFolder(staging.get(), runName_, run_)) {
      return Error::system("mkdir", path_ + "/run-" + std::to_string(getpid()), made);
    }
  }
  folder = run_.get();
  return {};
}

// Needs a successful runFolder call first, as runName_ is empty until then.
std::string Staging::pathOf(std::string_view name) const {
  std::string path = path_ + "/" + runName_ + "/";
  path.append(name);
  return path;
}

void recoverInterruptedRuns(const Base& base, std::string_view stagingPath, int logFd) {
  if (!base.Fd.valid()) return;
  UniqueFd staging;
  if (openStaging(base, lastElement(stagingPath), staging) != 0 ||
      !isPrivateFolder(staging.get())) {
    return;
  }
  Recovery recovery(base, stagingPath, logFd);
  for (const std::string& name : namesIn(staging.get())) {
    // rfind from position 0 tests for the prefix; other names in the staging folder are left
    // alone.
    if (name.rfind("run-", 0) == 0) recovery.run(staging.get(), name);
  }
}
