#include "move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "filed_name.h"
#include "path_text.h"

// How an upload moves. A rename moves whatever bears the source's name at that instant, which an
// uploader can swap; so the held object itself is given its new names instead:
//   1. the source's name must still name the held object, unchanged since it was claimed;
//   2. a file: the held object (its descriptor, not a name) is linked into the target folder
//      under a free name, or, from its staged name, renamed there; a name taken by an earlier
//      upload of the same original name is replaced, by a rename of a staged name over it;
//   3. the source's name is removed; then the object must have no name but the filed one (else
//      the name removed was not the upload's, or another was made), or the filed name goes
//      again and nothing has moved.
// The look in 1 and the removal in 3 are separate system calls, and no call removes a name only
// if it names a given object: a name the uploader swaps in between them is removed in its place.
// That can only be a name in the uploader's own folder, put there by the uploader; the link count
// in 3 then shows whether the upload kept a name of its own, and if it did, nothing is filed.
// The claim made the object the program's own before any of this, so no uploader can write to it
// or link it elsewhere meanwhile, and the lease shows whether a writer from before survived.
// A folder cannot be linked: it is renamed into the staging folder first, checked there to be
// the held folder with its contents as claimed, and only then renamed to its target; otherwise
// it is put back. A kill between the steps leaves a file under its incoming name (maybe filed
// too: the next run finishes that) and a folder in the staging folder, which the next run puts
// back (staging.h).

namespace {

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether status (of what bears the name now) is the held object, unchanged since Reference.
bool isUnchangedObject(const Source& source, const struct stat& status) {
  const struct stat& ref = source.Reference;
  return sameInode(status, ref) && sameContents(status, ref) &&
         sameTime(status.st_ctim, ref.st_ctim);
}

// Whether name in folder is the source's own entry (a clean name outside the incoming tree is its
// own target).
bool isOwnEntry(const Source& source, int folder, const std::string& name) {
  struct stat parent, target;
  return name == source.Name && fstat(source.Parent.get(), &parent) == 0 &&
         fstat(folder, &target) == 0 && sameInode(parent, target);
}

// The upload's original name recorded on the held object, which no uploader can write any more:
// a filing without it could be replaced by any later upload of the name it got.
Error writeOrigin(int object, const Destination& dst, std::string_view srcPath) {
  const int err = recordOrigin(object, dst.Origin);
  if (err == 0 || err == ENOTSUP) return {};
  return Error::system("setxattr", srcPath, err);
}

// The held object's names, or -1 when its status cannot be read, which counts as another name.
int linkCount(const Source& source) {
  struct stat held;
  return fstat(source.Object.get(), &held) == 0 ? static_cast<int>(held.st_nlink) : -1;
}

class Mover {
 public:
  Mover(Staging& staging, Linker& links, Source& source, const Destination& dst,
        std::string_view srcPath)
      : staging_(staging), links_(links), source_(source), dst_(dst), srcPath_(srcPath) {}

  Error file(std::string& filed);
  Error folder(std::string& filed);

 private:
  Error renameError(const std::string& name, int err) const {
    return Error::system("rename", srcPath_, dst_.Dir + name, err);
  }
  int place(const std::string& name, Slot slot, const struct stat& replaced);
  int replace(const std::string& name, const struct stat& replaced);
  Error removeSourceName(const std::string& name);
  Error unfile(const std::string& name, const Error& why);
  Error unlinkFiled(const std::string& name, const Error& why);

  Staging& staging_;
  Linker& links_;
  Source& source_;
  const Destination& dst_;
  std::string_view srcPath_;
};

// Gives the held file the name in the target folder: 0, or the errno (EEXIST: a free name was
// taken meanwhile; ESTALE: the name no longer holds the version it was to replace).
int Mover::place(const std::string& name, Slot slot, const struct stat& replaced) {
  if (slot == Slot::Replace) return replace(name, replaced);
  if (source_.Staged >= 0) {
    return renameNoReplace(source_.Staged, source_.Name, dst_.Folder, name);
  }
  return links_.link(source_.Object.get(), dst_.Folder, name);
}

// Replaces exactly the earlier version decided on: the staged file and whatever bears the name
// are exchanged, and what came out is looked at in the staging folder, where nobody else reaches.
// Anything else (filed meanwhile by another run, or put there by a consumer) is exchanged back.
int Mover::replace(const std::string& name, const struct stat& replaced) {
  if (int err = exchangeNames(source_.Staged, source_.Name, dst_.Folder, name)) {
    staging_.forget();
    return err == ENOENT ? ESTALE : err;  // the staged name is the program's: the other went
  }
  struct stat out;
  if (fstatat(source_.Staged, source_.Name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameInode(out, replaced)) {
    // Unchecked: an earlier version that stays is out of every consumer's reach in the run's
    // folder, which is then not empty at the run's end, and the next run's recovery removes it.
    unlinkat(source_.Staged, source_.Name.c_str(), 0);
    staging_.forget();
    return 0;
  }
  if (int err = exchangeNames(source_.Staged, source_.Name, dst_.Folder, name)) return err;
  staging_.forget();
  return ESTALE;
}

Error Mover::file(std::string& filed) {
  if (Error err = checkName(source_, srcPath_)) return err;
  if (source_.Staged >= 0 && !namesHeld(source_.Staged, source_.Name, source_)) {
    return Error::changed(srcPath_);
  }
  if (Error err = checkHeld(srcPath_, source_)) return err;
  // The clean name is tried first: a name that is free is simply taken. Only a taken one is
  // looked at, to replace an earlier version or to pass on to a name with a counter.
  std::string name = dst_.CleanName;
  Slot slot = Slot::Free;
  struct stat replaced {};
  bool recorded = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    filed = dst_.Dir + name;
    if (slot == Slot::Own) {
      // Already its own target (a clean name outside the incoming tree): nothing to do. A staged
      // name that cannot go is a second name the next run's recovery removes.
      if (source_.Staged >= 0) unlinkat(source_.Staged, source_.Name.c_str(), 0);
      source_.Staged = -1;
      return {};
    }
    // Recorded on the claimed object before it is visible at its target, so that a later upload
    // of the same name finds it.
    if (!recorded && needsOrigin(dst_.Origin, name)) {
      const int lease = source_.Lease.readable();
      if (Error err = writeOrigin(lease >= 0 ? lease : source_.Object.get(), dst_, srcPath_)) {
        return err;
      }
      recorded = true;
    }
    // Replacing needs a rename, and a rename a name to start from: a staged one.
    if (slot == Slot::Replace && source_.Staged < 0) {
      if (Error err = stage(staging_, links_, source_, srcPath_)) return err;
    }
    // Should the run be killed with the earlier version in its folder, recovery removes it.
    if (slot == Slot::Replace) {
      if (Error err = staging_.record(replacedRecord(replaced, source_.Name))) return err;
    }
    int err = place(name, slot, replaced);
    if (err == 0) {
      source_.Staged = -1;
      return removeSourceName(name);
    }
    // A held file that lost its last name meanwhile can be linked nowhere.
    if (err == ENOENT && linkCount(source_) == 0) return goneOrChanged(source_, srcPath_);
    const bool lookAgain = (err == EEXIST && slot == Slot::Free) || err == ESTALE;
    if (!lookAgain) return renameError(name, err);
    if (Error taken = chooseName(dst_.Folder, dst_.CleanName, source_.Reference, dst_.Origin,
                                 srcPath_, dst_.Dir, name, slot, &replaced)) {
      return taken;
    }
  }
  return renameError(dst_.CleanName, EEXIST);
}

// The upload is filed under name; its incoming name goes, and it must be left with no other.
// Whatever bears the incoming name is removed unlooked-at: since the look before the filing, only
// the uploader can have put something else there, in its own folder, and the count of the held
// object's names then tells whether the upload kept one.
Error Mover::removeSourceName(const std::string& name) {
  bool gone = false;
  if (unlinkat(source_.Parent.get(), source_.Name.c_str(), 0) != 0) {
    if (errno != ENOENT) return unlinkFiled(name, renameError(name, errno));
    gone = true;  // renamed or removed by its uploader since the look
  }
  if (linkCount(source_) != 1) {
    // A name it has besides the filed one could be filed again, or written through.
    return unlinkFiled(name, gone ? Error::removed(srcPath_) : Error::changed(srcPath_));
  }
  // An opener for writing that reached the upload by its incoming name before it went waits on
  // the lease now, and would write to the filed file once the lease is given up: the lease is
  // asked once more, with the upload nowhere but at its target.
  if (Error err = checkHeld(srcPath_, source_)) return unfile(name, err);
  return {};
}

// Takes the filed file back to its incoming name and its filed name away, so that it is refused
// with why. Should something have taken the incoming name meanwhile, the file goes back beside
// it under a name with a counter, which the refusal names.
Error Mover::unfile(const std::string& name, const Error& why) {
  std::string back = source_.Name;
  int err = links_.link(source_.Object.get(), source_.Parent.get(), back);
  for (int n = 2; err == EEXIST && n <= 100; ++n) {
    back = counterName(source_.Name, n);
    err = links_.link(source_.Object.get(), source_.Parent.get(), back);
  }
  if (err) return Error::refusedBack(why, dst_.Dir + name, err);
  if (back != source_.Name) {
    const std::string path(srcPath_);
    return unlinkFiled(
        name, Error::putBackAs(why, path.substr(0, path.size() - source_.Name.size()) + back));
  }
  return unlinkFiled(name, why);
}

// The filed name goes again, so that the upload is refused with why; should it stay, the refusal
// says the upload was left filed (the next run finishes the filing of a file with two names).
Error Mover::unlinkFiled(const std::string& name, const Error& why) {
  if (unlinkat(dst_.Folder, name.c_str(), 0) == 0) return why;
  return Error::notTakenBack(why, dst_.Dir + name, errno);
}

Error Mover::folder(std::string& filed) {
  // A folder's own target is a folder, never replaced.
  if (isOwnTarget(source_, dst_)) {
    return renameError(dst_.CleanName, EEXIST);
  }
  if (source_.Staged < 0) {
    if (Error err = checkName(source_, srcPath_)) return err;
    if (Error err = stage(staging_, links_, source_, srcPath_)) return err;
  }
  Error verdict = checkHeld(srcPath_, source_);
  // A folder's is always kept.
  if (!verdict) verdict = writeOrigin(source_.Object.get(), dst_, srcPath_);
  for (int attempt = 0; !verdict && attempt < 100; ++attempt) {
    std::string name;
    Slot slot;
    verdict = chooseName(dst_.Folder, dst_.CleanName, source_.Reference, dst_.Origin, srcPath_,
                         dst_.Dir, name, slot);
    if (verdict) break;
    filed = dst_.Dir + name;
    const int err = renameNoReplace(source_.Staged, source_.Name, dst_.Folder, name);
    if (err == 0) {
      // As for a file: an opener waiting on a lease would write into the filed folder.
      verdict = checkHeld(srcPath_, source_);
      if (!verdict) {
        source_.Staged = -1;
        staging_.forget();
        return {};
      }
      if (int back = renameNoReplace(dst_.Folder, name, source_.Staged, source_.Name)) {
        source_.Staged = -1;
        staging_.forget();
        return Error::notTakenBack(verdict, filed, back);
      }
      break;
    }
    if (err != EEXIST) verdict = renameError(name, err);
  }
  if (!verdict) verdict = renameError(dst_.CleanName, EEXIST);
  if (Error kept = unstage(staging_, source_, srcPath_)) return kept;
  return verdict;
}

}  // namespace

bool isOwnTarget(const Source& source, const Destination& dst) {
  if (dst.Folder < 0) return false;
  Slot slot;
  // Unchecked: a name that cannot be looked at is Taken, not the upload's own; the move then
  // meets it and reports why.
  slotFor(dst.Folder, dst.CleanName, source.Reference, dst.Origin, slot);
  return slot == Slot::Own;
}

Error fileSource(Staging& staging, Linker& links, Source& source, const Destination& dst,
                 std::string_view srcPath, std::string& filed) {
  Mover mover(staging, links, source, dst, srcPath);
  if (source.isFolder()) return mover.folder(filed);
  Error err = mover.file(filed);
  // Unchecked: only a folder's unstage fails, and a file's is all there is here.
  if (err) static_cast<void>(unstage(staging, source, srcPath));
  return err;
}

bool finishFiled(Source& source, const Destination& dst, std::string& filed) {
  if (dst.Folder < 0 || !source.isFile() || !source.movable()) return false;
  for (int n = 1; n <= 10000; ++n) {
    const std::string name = n == 1 ? dst.CleanName : counterName(dst.CleanName, n);
    Slot slot;
    // Unchecked: a name that cannot be looked at is Taken and passed over, as by the filing.
    slotFor(dst.Folder, name, source.Status, dst.Origin, slot);
    if (slot == Slot::Free) return false;
    if (slot != Slot::Own || isOwnEntry(source, dst.Folder, name)) continue;
    if (unlinkat(source.Parent.get(), source.Name.c_str(), 0) != 0) return false;
    filed = dst.Dir + name;
    return true;
  }
  return false;
}

Error checkName(const Source& source, std::string_view srcPath) {
  struct stat now;
  if (fstatat(source.Parent.get(), source.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error::removed(srcPath) : Error::changed(srcPath);
  }
  return isUnchangedObject(source, now) ? Error() : Error::changed(srcPath);
}

bool namesHeld(int folder, const std::string& name, const Source& source) {
  struct stat now;
  return fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameInode(now, source.Reference);
}

Error checkHeld(std::string_view srcPath, const Source& source) {
  if (source.Lease.readable() >= 0 && !source.Lease.intact()) return Error::changed(srcPath);
  for (const ReadLease& lease : source.Leases) {
    if (!lease.intact()) return Error::changed(srcPath);
  }
  if (!source.isFolder() || !source.movable()) return {};
  TreeSnapshot now;
  if (Error err = snapshotTree(source.Object.get(), srcPath, now)) return err;
  if (now != source.Contents) return Error::changed(srcPath);
  return {};
}

Error refreshReference(std::string_view srcPath, Source& source) {
  struct stat now;
  if (fstat(source.Object.get(), &now) != 0) return Error::system("stat", srcPath, errno);
  if (!sameContents(now, source.Reference) || now.st_uid != source.Reference.st_uid ||
      now.st_mode != source.Reference.st_mode) {
    return Error::changed(srcPath);
  }
  source.Reference = now;
  return checkHeld(srcPath, source);
}

Error goneOrChanged(const Source& source, std::string_view srcPath) {
  struct stat now;
  if (fstatat(source.Parent.get(), source.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    return Error::removed(srcPath);
  }
  return Error::changed(srcPath);
}
