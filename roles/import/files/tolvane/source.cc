#include "source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

Error lookupError(const Base& base, const Reached& reached, std::string_view srcPath) {
  if (reached.Outside) return Error::outsideBase(base.Text, srcPath);
  return Error::system("stat", srcPath, reached.Errno);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Error locateSource(const Base& base, std::string_view rest, std::string_view srcPath,
                   bool withTrail, Source& source, Lookup lookup) {
  std::vector<Passage>* trail = withTrail ? &source.Trail : nullptr;
  source.IsBase = rest.empty();
  const size_t slash = rest.rfind('/');
  const std::string_view name = source.IsBase ? rest : rest.substr(slash + 1);
  source.Name = std::string(name);
  if (name.empty() || name == "." || name == "..") {
    // Nothing here can be moved (the base, or a folder named by "/", "." or ".."): the object
    // is held for its mode and its scan only.
    Reached object = resolveBeneath(base, rest, lookup, trail);
    if (!object.ok()) return lookupError(base, object, srcPath);
    source.Object = std::move(object.Fd);
  } else {
    Reached parent = resolveBeneath(base, rest.substr(0, slash + 1), lookup, trail);
    if (!parent.ok()) return lookupError(base, parent, srcPath);
    source.Parent = std::move(parent.Fd);
    source.Object.reset(
        openat(source.Parent.get(), source.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!source.Object.valid()) return Error::system("stat", srcPath, errno);
  }
  if (fstat(source.Object.get(), &source.Status) != 0) return Error::system("stat", srcPath, errno);
  if (S_ISLNK(source.Status.st_mode)) return Error::outsideBase(base.Text, srcPath);
  if (trail && source.movable()) {
    Passage last;
    last.Folder.reset(fcntl(source.Parent.get(), F_DUPFD_CLOEXEC, 0));
    last.Next = source.Name;
    last.Dev = source.Status.st_dev;
    last.Ino = source.Status.st_ino;
    trail->push_back(std::move(last));
  }
  source.Reference = source.Status;
  return {};
}

Error checkBeforeChange(const Base& base, std::string_view srcPath, bool withLeases,
                        Source& source) {
  if (S_ISREG(source.Status.st_mode)) {
    if (source.Status.st_nlink > 1) return Error::hardLinked(srcPath);
    if (withLeases) {
      ReadLease lease;
      switch (ReadLease::take(ReadLease::reopenForReading(source.Object.get()), lease)) {
        case ReadLease::Outcome::Writer:
          return Error::changed(srcPath);
        case ReadLease::Outcome::Held:
          source.Leases.push_back(std::move(lease));
          break;
        case ReadLease::Outcome::Unsupported:
          break;
      }
    }
    return {};
  }
  if (source.isFolder() && source.movable()) {
    return snapshotTree(source.Object.get(), base.Text, srcPath, source.Contents,
                        withLeases ? &source.Leases : nullptr);
  }
  return {};
}

Error takeReference(std::string_view srcPath, Source& source) {
  if (fstat(source.Object.get(), &source.Reference) != 0) {
    return Error::system("stat", srcPath, errno);
  }
  // The mode change moved the change time, so the reference is read after it; what changed in
  // between must still show: a write in its size or modification time, a new name in its link
  // count.
  const struct stat& before = source.Status;
  const struct stat& after = source.Reference;
  if (after.st_size != before.st_size || !sameTime(after.st_mtim, before.st_mtim) ||
      after.st_nlink != before.st_nlink) {
    return Error::changed(srcPath);
  }
  return {};
}

Error checkHeld(const Base& base, std::string_view srcPath, const Source& source) {
  for (const ReadLease& lease : source.Leases) {
    if (!lease.intact()) return Error::changed(srcPath);
  }
  if (!source.isFolder() || !source.movable()) return {};
  TreeSnapshot now;
  if (Error err = snapshotTree(source.Object.get(), base.Text, srcPath, now)) return err;
  if (now != source.Contents) return Error::changed(srcPath);
  return {};
}

bool isUnchangedObject(const Source& source, const struct stat& status) {
  const struct stat& ref = source.Reference;
  return status.st_dev == ref.st_dev && status.st_ino == ref.st_ino &&
         status.st_size == ref.st_size && sameTime(status.st_mtim, ref.st_mtim) &&
         sameTime(status.st_ctim, ref.st_ctim);
}
