#include "source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "move.h"
#include "permissions.h"

namespace {

Error lookupError(const Base& base, int err, std::string_view srcPath) {
  if (err == leavesBase) return Error::outsideBase(base.Text, srcPath);
  return Error::system("stat", srcPath, err);
}

Error claimFile(std::string_view srcPath, uid_t owner, const ScanLimits& limits, Source& source) {
  if (source.Status.st_nlink > 1) return Error::hardLinked(srcPath);
  UniqueFd opened;
  const int unreadable = ReadLease::open(source.Object.get(), opened);
  const int unleased = unreadable ? 0 : ReadLease::take(opened, source.Lease);
  // Another account's file whose lease needs a privilege the program lacks (root of a user
  // namespace has no CAP_LEASE), or one of its own it may not read: the lease comes once the
  // file is its own, with its mode set. Any writer from before still refuses it then.
  const bool leaseLater = unleased == EACCES || (unreadable && unreadable != someoneWrites &&
                                                 source.Status.st_uid == owner);
  if (unreadable == someoneWrites || unleased == someoneWrites) return Error::changed(srcPath);
  if (limits.MaxSize >= 0 && source.Status.st_size > limits.MaxSize) {
    return Error::tooLargeToScan(srcPath);
  }
  if (Error failed = setOwner(source.Object.get(), source.Status, owner, srcPath)) return failed;
  if (unreadable && !leaseLater) return Error::system("open", srcPath, unreadable);
  // The lease's descriptor over O_PATH's /proc: 10,000 uploads 282 -> 245 ms, bench/tolvane/run.
  const int readable = source.Lease.readable();
  if (Error failed = dropAttributes(readable >= 0 ? readable : source.Object.get(), srcPath)) {
    return failed;
  }
  if (Error failed = setPermissions(source.Object.get(), source.Status, srcPath)) return failed;
  if (leaseLater) {
    UniqueFd again;
    if (const int err = ReadLease::open(source.Object.get(), again)) {
      if (err == someoneWrites) return Error::changed(srcPath);
      return Error::system("open", srcPath, err);
    }
    // A lease refused for another reason (none on this file system) is no refusal: the claim
    // goes on without one, as where the first try found none.
    if (ReadLease::take(again, source.Lease) == someoneWrites) return Error::changed(srcPath);
  }
  if (fstat(source.Object.get(), &source.Reference) != 0) {
    return Error::system("stat", srcPath, errno);
  }
  // The lease itself is looked at when it matters, at the move.
  if (source.Reference.st_nlink == 0) return goneOrChanged(source, srcPath);
  if (!sameContents(source.Reference, source.Status) ||
      source.Reference.st_nlink != source.Status.st_nlink) {
    return Error::changed(srcPath);
  }
  return {};
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The upload by its whole path, and its folder from folders, where the kept folder still holds
// it under its name: the path is resolved anew (as safely as ever), so a kept folder that was
// renamed or replaced since is never taken for the one the path names now.
bool fromKeptFolder(const Base& base, std::string_view rest, std::string_view dir, Source& source,
                    Lookup lookup, const FolderCache& folders) {
  std::shared_ptr<const UniqueFd> kept = folders.find(dir);
  if (!kept) return false;
  UniqueFd object;
  struct stat named;
  // A path the kept folder cannot answer for is told by the lookup without it.
  if (resolveBeneath(base, rest, object, lookup, &source.Status) != 0 ||
      fstatat(kept->get(), source.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameInode(named, source.Status)) {
    return false;
  }
  source.Parent = HeldFolder(std::move(kept));
  source.Object = std::move(object);
  return true;
}

}  // namespace

Error locateSource(const Base& base, std::string_view rest, std::string_view srcPath,
                   Source& source, Lookup lookup, FolderCache* folders) {
  source.IsBase = rest.empty();
  source.Rest = std::string(rest);
  const size_t slash = rest.rfind('/');
  const std::string_view name = source.IsBase ? rest : rest.substr(slash + 1);
  source.Name = std::string(name);
  bool statusRead = false;
  if (name.empty() || name == "." || name == "..") {
    // Nothing here can be moved (the base, or a folder named by "/", "." or ".."): the object
    // is held for its mode only.
    if (int err = resolveBeneath(base, rest, source.Object, lookup)) {
      return lookupError(base, err, srcPath);
    }
  } else if (const std::string_view dir = rest.substr(0, slash + 1);
             folders && fromKeptFolder(base, rest, dir, source, lookup, *folders)) {
    statusRead = true;
  } else {
    // Anything a kept folder cannot answer (a link on the way, a missing name) is told this way.
    UniqueFd parent;
    if (int err = resolveBeneath(base, dir, parent, lookup)) return lookupError(base, err, srcPath);
    if (folders) {
      source.Parent = HeldFolder(folders->keep(dir, std::move(parent)));
    } else {
      source.Parent = std::move(parent);
    }
    source.Object.reset(
        openat(source.Parent.get(), source.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!source.Object.valid()) {
      const int err = errno;
      // Nothing by that name in a folder that is there: the upload is gone.
      if (err == ENOENT) return Error::system("stat", srcPath, err).as(Error::Kind::Gone);
      return Error::system("stat", srcPath, err);
    }
  }
  if (!statusRead && fstat(source.Object.get(), &source.Status) != 0) {
    return Error::system("stat", srcPath, errno);
  }
  if (S_ISLNK(source.Status.st_mode)) return Error::outsideBase(base.Text, srcPath);
  if (!source.isFile() && !source.isFolder()) {
    return Error::notFileOrFolder(source.Status.st_mode, srcPath);
  }
  source.Reference = source.Status;
  return {};
}

Error claimSource(std::string_view srcPath, uid_t owner, const ScanLimits& limits, Source& source) {
  if (source.isFile()) return claimFile(srcPath, owner, limits, source);
  TreeClaim claim;
  claim.Owner = owner;
  claim.MaxSize = limits.MaxSize;
  claim.MaxDepth = limits.MaxDepth;
  claim.Leases = &source.Leases;
  if (Error err = claimTree(source.Object.get(), srcPath, claim, source.Contents)) return err;
  if (fstat(source.Object.get(), &source.Reference) != 0) {
    return Error::system("stat", srcPath, errno);
  }
  return {};
}

bool sameContents(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
