#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "log.h"
#include "move.h"
#include "path_text.h"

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

// The names in folder, sorted; none where it cannot be listed (recovery then leaves it to a
// later run).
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

// What a run records of what it puts into its folder (Staging::record): at most a path.
constexpr size_t recordLimit = PATH_MAX;

// What the run runName recorded, or nothing where there is no record (or it is not whole).
std::optional<std::string> readRecord(int staging, const std::string& runName) {
  UniqueFd file(openat(staging, (runName + ".record").c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::string text(recordLimit + 1, '\0');
  ssize_t length = read(file.get(), text.data(), text.size());
  if (length <= 0 || static_cast<size_t>(length) > recordLimit) return {};
  text.resize(static_cast<size_t>(length));
  return text;
}

// The earlier version a replacement recorded (replacedRecord): its device, inode and name.
struct Replaced {
  dev_t Dev;
  ino_t Ino;
  std::string Name;
};
std::optional<Replaced> replacedIn(const std::string& record) {
  unsigned long long dev = 0, ino = 0;
  int consumed = 0;
  if (std::sscanf(record.c_str(), "%llu %llu %n", &dev, &ino, &consumed) != 2 || consumed == 0) {
    return {};
  }
  return Replaced{static_cast<dev_t>(dev), static_cast<ino_t>(ino), record.substr(consumed)};
}

// Puts the folder upload name of the dead run's folder back at its source beneath the base.
int putBack(const Base& base, int run, const std::string& name, const std::string& source) {
  const PathSplit split = splitAtLastSlash(source);
  if (source.empty() || split.File.empty()) return ENOENT;
  UniqueFd parent;
  if (int err = resolveBeneath(base, split.Dir, parent)) return err;
  return renameNoReplace(run, name, parent.get(), std::string(split.File));
}

class Recovery {
 public:
  Recovery(const Base& base, std::string_view stagingPath, int logFd)
      : base_(base), stagingPath_(stagingPath), logFd_(logFd) {}
  void run(int staging, const std::string& runName);

 private:
  // Whether name is gone from the run's folder.
  bool entry(int run, const std::string& where, const std::string& name,
             const std::optional<std::string>& record);

  const Base& base_;
  std::string_view stagingPath_;
  int logFd_;
};

void Recovery::run(int staging, const std::string& runName) {
  UniqueFd run(openat(staging, runName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A live run holds its lock; a folder that cannot be opened is no run's.
  if (!run.valid() || flock(run.get(), LOCK_EX | LOCK_NB) != 0) return;
  const std::string where = std::string(stagingPath_) + "/" + runName + "/";
  const std::optional<std::string> record = readRecord(staging, runName);
  bool emptied = true;
  for (const std::string& name : namesIn(run.get())) {
    if (!entry(run.get(), where, name, record)) emptied = false;
  }
  // The record goes only with the last of what it may name, so that a folder left here is put
  // back by a later run once its place is free.
  if (!emptied) return;
  // Unchecked: an empty folder or a record naming nothing that stays is tried again next run.
  unlinkat(staging, (runName + ".record").c_str(), 0);
  unlinkat(staging, runName.c_str(), AT_REMOVEDIR);
}

bool Recovery::entry(int run, const std::string& where, const std::string& name,
                     const std::optional<std::string>& record) {
  struct stat status;
  if (fstatat(run, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  const bool folderRecord = record && record->starts_with('/');
  const std::optional<Replaced> replaced =
      record && !folderRecord ? replacedIn(*record) : std::nullopt;
  if (S_ISREG(status.st_mode) && replaced && replaced->Name == name) {
    // What a replacement took out of the watch folder: the earlier version, replaced, goes;
    // anything else (filed there meanwhile) is no run's to remove.
    if (status.st_dev == replaced->Dev && status.st_ino == replaced->Ino) {
      return unlinkat(run, name.c_str(), 0) == 0;
    }
    writeLog(logFd_, "left in the staging folder by a killed run: " + where + name +
                         ": not the version it was to replace");
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    // A staged file keeps its incoming name until it is filed, and its staged name goes with
    // the filing: one with no other name was removed by its uploader.
    if (unlinkat(run, name.c_str(), 0) != 0) return false;
    if (status.st_nlink == 1) {
      writeLog(logFd_, "dropped what a killed run had staged of an upload its uploader removed: " +
                           where + name);
    }
    return true;
  }
  // Only the run's own record tells where a folder came from; the folder itself is its
  // uploader's work, whatever it carries.
  if (S_ISDIR(status.st_mode) && folderRecord && splitAtLastSlash(*record).File == name) {
    if (int err = putBack(base_, run, name, *record)) {
      writeLog(logFd_, "left in the staging folder by a killed run: " + where + name + ": " +
                           systemText(err));
      return false;
    }
    writeLog(logFd_, "put back a folder upload a killed run had staged: " + where + name + " to " +
                         base_.Text + *record);
    return true;
  }
  writeLog(logFd_, "left in the staging folder by a killed run: " + where + name +
                       ": no record of where it came from");
  return false;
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

Staging::~Staging() {
  if (!run_.valid()) return;
  forget();
  // Unchecked: a run's folder that is not empty (a leftover no step could remove) stays, its
  // lock gone with the run, for the next run's recovery.
  unlinkat(staging_.get(), runName_.c_str(), AT_REMOVEDIR);
}

Error Staging::runFolder(int& folder) {
  if (!run_.valid()) {
    if (!base_.Fd.valid()) return Error::system("mkdir", path_, base_.Errno);
    const std::string name = lastElement(path_);
    UniqueFd staging;
    int err = openStaging(base_, name, staging);
    if (err == ENOENT) {
      if (mkdirat(base_.Fd.get(), name.c_str(), privateMode) != 0 && errno != EEXIST) {
        return Error::system("mkdir", path_, errno);
      }
      err = openStaging(base_, name, staging);
    }
    if (err == ELOOP || err == ENOTDIR || (err == 0 && !isPrivateFolder(staging.get()))) {
      return Error::stagingNotPrivate(path_);
    }
    if (err) return Error::system("open", path_, err);
    if (int made = makeRunFolder(staging.get(), runName_, run_)) {
      return Error::system("mkdir", path_ + "/run-" + std::to_string(getpid()), made);
    }
    staging_ = std::move(staging);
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

Error stage(Staging& staging, Linker& links, Source& source, std::string_view srcPath) {
  int run = -1;
  if (Error err = staging.runFolder(run)) return err;
  const int parent = source.Parent.get();
  if (source.isFile()) {
    if (int err = links.link(source.Object.get(), run, source.Name)) {
      return Error::system("link", srcPath, staging.pathOf(source.Name), err);
    }
    source.Staged = run;
    return refreshReference(srcPath, source);
  }
  // Where it comes from, should this run be killed before it is filed or put back: recorded
  // before it moves, or it does not move.
  if (Error err = staging.record(source.Rest)) return err;
  if (int err = renameNoReplace(parent, source.Name, run, source.Name)) {
    staging.forget();
    return Error::system("rename", srcPath, staging.pathOf(source.Name), err);
  }
  source.Staged = run;
  if (!namesHeld(run, source.Name, source)) {
    // Something else bore the name by then: it goes back, untouched. It is not the upload but
    // what the uploader swapped in; should the uploader have taken the name again meanwhile, it
    // stays in the run's folder, which the next run's recovery settles.
    if (renameNoReplace(run, source.Name, parent, source.Name) == 0) {
      staging.forget();
    }
    source.Staged = -1;
    return Error::changed(srcPath);
  }
  return {};
}

Error unstage(Staging& staging, Source& source, std::string_view srcPath) {
  if (source.Staged < 0) return {};
  const int run = std::exchange(source.Staged, -1);
  if (source.isFile()) {
    // Unchecked: a staged name that stays is a second name the next run's recovery removes.
    if (namesHeld(run, source.Name, source)) unlinkat(run, source.Name.c_str(), 0);
    return {};
  }
  const int err = renameNoReplace(run, source.Name, source.Parent.get(), source.Name);
  if (err == 0) {
    staging.forget();
    return {};
  }
  return Error::notPutBack(srcPath, err, staging.setAside(source.Name));
}

std::string replacedRecord(const struct stat& replaced, std::string_view name) {
  std::string text = std::to_string(static_cast<unsigned long long>(replaced.st_dev)) + " " +
                     std::to_string(static_cast<unsigned long long>(replaced.st_ino)) + " ";
  text.append(name);
  return text;
}

Error Staging::record(std::string_view what) {
  const std::string file = recordName();
  const std::string shown = path_ + "/" + file;
  const std::string text(what);
  if (text.empty() || text.size() > recordLimit) return Error::system("write", shown, EINVAL);
  UniqueFd out(openat(staging_.get(), file.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error::system("open", shown, errno);
  ssize_t written = write(out.get(), text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    const int err = written < 0 ? errno : EIO;
    // Unchecked: nothing moves after a failed record, so what is left of it names nothing in the
    // run's folder; the next record replaces it.
    unlinkat(staging_.get(), file.c_str(), 0);
    return Error::system("write", shown, err);
  }
  return {};
}

void Staging::forget() {
  // Unchecked: a record that stays names what left the run's folder, and recovery acts on a
  // record only where the folder still holds what it names.
  if (staging_.valid()) unlinkat(staging_.get(), recordName().c_str(), 0);
}

std::string Staging::setAside(std::string_view name) {
  const std::string left = pathOf(name);
  forget();
  if (!run_.valid()) return left;
  const std::string aside = "left" + runName_.substr(3);
  if (renameNoReplace(staging_.get(), runName_, staging_.get(), aside) != 0) {
    return left;
  }
  run_.reset();
  std::string path = path_ + "/" + aside + "/";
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
    // A run's folder is "run-<pid>-<n>"; its record, "run-<pid>-<n>.record", goes with it.
    if (name.rfind("run-", 0) == 0 && name.find('.') == std::string::npos) {
      recovery.run(staging.get(), name);
    }
  }
}
