// The staging folder: a private folder in the storage base (the program's own account's, mode
// 0700, on the storage's file system) where an upload waits out of every uploader's reach while
// it is scanned and on its way into the watch folder. No uploader can rename, swap or add
// anything on a path through it, so the scanner may be given such a path to open.
//
// Each run works in a folder of its own there, "run-<pid>-<n>", locked (flock) for as long as
// the run lasts. A run that ends normally leaves nothing behind. One that is killed leaves its
// folder unlocked, and the next run finishes or undoes its work before its own (see
// recoverInterruptedRuns): at no instant is an upload only in a staging folder, except a folder
// upload on its way, which is put back.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "containment.h"
#include "held_link.h"
#include "source.h"
#include "sys_error.h"
#include "unique_fd.h"

class Staging {
 public:
  // path is the staging folder (a folder directly beneath the base); nothing is made yet.
  Staging(const Base& base, std::string path);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // The run's own folder, made and locked on first use, the staging folder too when it is
  // missing. Fails with the system's reason for the mkdir or open, or Error::stagingNotPrivate
  // when the staging folder is not the program's own account's, mode 0700 or narrower.
  Error runFolder(int& folder);

  // The path of name in the run's folder, for the scanner (valid once runFolder succeeded).
  std::string pathOf(std::string_view name) const;

  // Records, beside the run's folder, what the run is about to put into it, for recovery should
  // the run be killed: a folder upload staged from rest (its path beneath the base, such as
  // "/incoming/a/album", which names it too), put back there; or, as replacedRecord words it,
  // the earlier version of a file a replacement takes out of the watch folder, which goes.
  // Nothing but the program writes there. Fails with the system's reason for the open or the
  // write, naming the record; nothing may move then.
  Error record(std::string_view what);

  // What was recorded left the run's folder (filed, quarantined, put back or removed): the
  // record goes.
  void forget();

  // A folder upload that could not be put back stays in the staging folder, but in a folder no
  // later run takes for a killed run's ("left-<pid>-<n>"), with no record: the path of name
  // there, or its path in the run's folder when even that rename failed. The run's next upload
  // gets a new run folder.
  std::string setAside(std::string_view name);

 private:
  std::string recordName() const { return runName_ + ".record"; }

  const Base& base_;
  std::string path_;
  std::string runName_;
  UniqueFd staging_;  // O_RDONLY, once the run's folder is made
  UniqueFd run_;      // O_RDONLY, locked
};

// Puts the held source into the run's staging folder under its own name, out of its uploader's
// reach: a file gets a second name there (its incoming name stays until it is filed), a folder
// is renamed there and checked to be the held one (else put back). Fails with the move's
// refusal of a changed upload, a failure of the staging folder or its record, or the system's
// reason for the link or rename, naming the upload and its staged path.
Error stage(Staging& staging, Linker& links, Source& source, std::string_view srcPath);

// Undoes stage after a refusal: a file's staged name goes, a folder goes back under its name.
// Fails only when a folder cannot be put back; the failure then says where it was left.
Error unstage(Staging& staging, Source& source, std::string_view srcPath);

// The record of the earlier version of a file, of status replaced, that a replacement exchanges
// into the run's folder under name: recovery removes that very file and nothing else.
std::string replacedRecord(const struct stat& replaced, std::string_view name);

// Finishes or undoes what killed runs left in the staging folder (their folders are unlocked):
// a staged name of a file that still has another name (its incoming name, or its filed name) is
// removed; a file that has none is an upload its uploader removed meanwhile and goes too; a
// folder upload is put back where the run's record says it came from, and only there: one that
// no record names is left where it is. Each step an operator should know of is logged
// to logFd; a leftover that cannot be dealt with is logged and left in place.
void recoverInterruptedRuns(const Base& base, std::string_view stagingPath, int logFd);

// Whether fd is a folder of the calling account's alone (mode 0700 or narrower).
bool isPrivateFolder(int fd);
