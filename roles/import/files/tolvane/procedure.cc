#include "procedure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clean_name.h"
#include "containment.h"
#include "folder_cache.h"
#include "held_link.h"
#include "log.h"
#include "move.h"
#include "path_text.h"
#include "permissions.h"
#include "proc_fd.h"
#include "quarantine.h"
#include "sandbox.h"
#include "scanner.h"
#include "source.h"
#include "staging.h"
#include "sys_error.h"
#include "target_folder.h"
#include "upload_record.h"

// One upload goes through four phases, each a function below, in the order the man page tells
// them: locate (what the path names, held open, and where it is to go), claim (the upload made
// the program's own account's, with its mode set), scan (with -s) and file (the move into the
// watch folder). A phase that fails leaves the upload where it was.
//
// The words the code below the procedure uses:
//   held        what the path named when it was located, open by a descriptor (O_PATH) from then
//               on; every later step acts on that object, never on whatever its name leads to.
//   claim       the upload made the program's own account's, its mode set and a read lease
//               taken (source.h, tree.h): after it the uploader can change nothing of it.
//   reference   the held object's status as claimed (Source::Reference); each later look
//               compares with it, and a difference is a change ("file changed while ...").
//   bears       what a name in a folder leads to at this instant, which an uploader may swap; a
//               name names the held object while what it bears is that object (same device and
//               inode).
//   filed       given its name in the watch folder; the move files the held object itself (a
//               link of its descriptor, or a rename from its staged name), never a name.
//   incoming name  the upload's own name in its uploader's folder; the filed name is the one it
//               gets in the watch folder; it has one or the other (or, a moment, both).
//   staged      given a name in the run's folder of the staging folder (staging.h), out of
//               every uploader's reach; put back is the way out for a folder that is not filed.
//   origin      the upload's original name, recorded on a filed object whose name differs
//               (filed_name.h), so that only a re-upload of that name replaces it.
//   kept folder a folder descriptor a run keeps for later paths (folder_cache.h).
//   outside the base  a path that leaves the storage base by text, by "..", or through any
//               symbolic link: the upload is refused ("file not in base dir", Error::outsideBase).

namespace {

// How many folders of each kind a run keeps: enough for a busy server's queue of many users,
// few enough that the descriptors a folder upload needs are never short.
constexpr size_t keptFolders = 64;

// The target folders found for a run's uploads: those in the watch folder are kept for the next
// uploads, as no uploader can rename or replace anything there; one elsewhere is the current
// upload's alone.
struct TargetFolders {
  FolderCache Kept{keptFolders};

  HeldFolder keep(const Layout& places, std::string_view dir, UniqueFd fd) {
    if (!fd.valid() || !dir.starts_with(places.Watchfolder + "/")) return HeldFolder(std::move(fd));
    return HeldFolder(Kept.keep(dir, std::move(fd)));
  }
};

struct Context {
  const Layout& Places;
  const Base& StorageBase;
  bool ScanRequested;      // -s
  const ClamdPool& Clamd;  // no address: the scanner program at Places.ClamscanPath
  int LogFd;
  Lookup How;
  uid_t Owner;
  Staging& Stage;
  Linker& Links;
  FolderCache& Incoming;  // the folders holding the uploads (source.h)
  TargetFolders& Targets;
};

// Where the upload is to go, by text: the clean name in the mirrored folder.
struct Target {
  std::string Dir;
  std::string File;
  HeldFolder Folder;    // once found (or made)
  UniqueFd Quarantine;  // with a scan, once found (or made)
};

Destination destinationOf(const Target& target, std::string_view srcPath) {
  return {target.Folder.get(), target.Dir, target.File,
          std::string(splitAtLastSlash(srcPath).File)};
}

// 1. Containment by text, then as the kernel resolves the path without following any link;
// what the path names is held from here on and read no more by its name. The target folder and
// the quarantine are looked at too, so that a link there refuses the upload before anything
// changes.
Error locate(const Context& ctx, std::string_view srcPath, Source& source, Target& target) {
  std::optional<std::string_view> rest = beneathBase(ctx.StorageBase, srcPath);
  if (!rest) return Error::outsideBase(ctx.Places.Base, srcPath);
  if (Error err = locateSource(ctx.StorageBase, *rest, srcPath, source, ctx.How, &ctx.Incoming)) {
    return err;
  }
  // The staging folder is the program's own: nothing in it is an upload.
  if (source.movable() && lexicallyWithin(srcPath, ctx.Places.Staging)) {
    return Error::outsideBase(ctx.Places.Base, srcPath);
  }
  const PathSplit split = splitAtLastSlash(srcPath);
  target.File = cleanName(split.File);
  target.Dir = replaceAll(split.Dir, ctx.Places.Incoming, ctx.Places.Watchfolder);
  if (!source.IsBase) {
    target.Folder = HeldFolder(ctx.Targets.Kept.find(target.Dir));
    if (!target.Folder.valid()) {
      UniqueFd folder;
      if (Error err = findFolder(ctx.StorageBase, target.Dir, srcPath, folder, ctx.How)) {
        return err;
      }
      target.Folder = ctx.Targets.keep(ctx.Places, target.Dir, std::move(folder));
    }
  }
  if (ctx.ScanRequested) {
    if (Error err =
            findFolder(ctx.StorageBase, ctx.Places.Quarantine, srcPath, target.Quarantine)) {
      return err;
    }
  }
  return {};
}

// 2. The claim: the upload becomes the program's own account's, with its mode set, so that its
// uploader can change nothing of it any more; what it is now is what the move compares with.
// Something that cannot be moved (the base, a path ending in "/") only gets its mode.
Error claim(const Context& ctx, std::string_view srcPath, Source& source) {
  if (!source.movable()) return setPermissions(source.Object.get(), source.Status, srcPath);
  ScanLimits limits;
  if (ctx.ScanRequested) limits = {scannableSize, scannableDepth};
  return claimSource(srcPath, ctx.Owner, limits, source);
}

// The scanner program is given the upload's path in the staging folder, which no uploader can
// change, and is confined to the upload besides (sandbox.h). A refused upload is taken out of the
// staging folder again; one the scanner took into the quarantine loses its incoming name.
Error scanWithProgram(const Context& ctx, std::string_view srcPath, Source& source,
                      const UniqueFd& quarantine) {
  if (Error err = stage(ctx.Stage, ctx.Links, source, srcPath)) return err;
  ScanScope scope;
  scope.Object = source.Object.get();
  scope.Folder = source.isFolder();
  scope.Staged = source.Staged;
  scope.Quarantine = quarantine.get();
  scope.ClamscanPath = ctx.Places.ClamscanPath;
  const UniqueFd ruleset = scannerRuleset(scope);
  Error verdict = virusScan(ctx.Places.ClamscanPath, ctx.Places.Quarantine,
                            ctx.Stage.pathOf(source.Name), ruleset.get());
  if (!verdict) return {};
  struct stat staged;
  const bool taken = source.isFile() &&
                     fstatat(source.Staged, source.Name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0;
  if (Error kept = unstage(ctx.Stage, source, srcPath)) return kept;
  if (taken) dropIncomingName(source);
  // The scanner's "found" counts for a file only once the file left the staging folder for the
  // quarantine; one left in place is still waiting here. A folder comes back without what was
  // found in it.
  if (verdict.kind() == Error::Kind::Infected) {
    if (source.isFile() && !taken) return std::move(verdict).as(Error::Kind::Failed);
    return std::move(verdict).as(Error::Kind::Infected, ctx.Places.Quarantine);
  }
  return verdict;
}

// clamd's verdict on one file of the upload, open for reading as fd; the addresses that could
// not be reached on the way are logged, as they need an operator whatever the verdict.
ClamdVerdict askClamd(const Context& ctx, int fd) {
  ClamdVerdict verdict = clamdScan(ctx.Clamd.Addresses, fd, ctx.Clamd.Timeouts);
  for (const ClamdVerdict::Unreached& skipped : verdict.Skipped) {
    writeLog(ctx.LogFd, "clamd " + skipped.Address + ": " + skipped.Reason + "; tried the next");
  }
  return verdict;
}

// The verdict on every regular file of the held upload, each read through a descriptor of its
// own, until one is not clean.
ClamdVerdict clamdVerdict(const Context& ctx, std::string_view srcPath, const Source& source) {
  if (source.isFile()) {
    if (source.Lease.readable() >= 0) return askClamd(ctx, source.Lease.readable());
    UniqueFd readable(
        open(procFdPath(source.Object.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!readable.valid())
      return {ClamdVerdict::Kind::Failed, ctx.Clamd.Addresses.front().Text, systemText(errno), {}};
    return askClamd(ctx, readable.get());
  }
  for (const TreeEntry& entry : source.Contents) {
    if (!S_ISREG(entry.Mode)) continue;
    UniqueFd file;
    if (int err = openClaimed(source.Object.get(), entry, file)) {
      return {ClamdVerdict::Kind::Failed,
              ctx.Clamd.Addresses.front().Text,
              "open " + std::string(srcPath) + "/" + entry.Path + ": " + systemText(err),
              {}};
    }
    ClamdVerdict verdict = askClamd(ctx, file.get());
    if (verdict.Outcome != ClamdVerdict::Kind::Clean) return verdict;
  }
  return {ClamdVerdict::Kind::Clean, "", "", {}};
}

Error scanWithClamd(const Context& ctx, std::string_view srcPath, Source& source,
                    const UniqueFd& quarantine) {
  const ClamdVerdict verdict = clamdVerdict(ctx, srcPath, source);
  switch (verdict.Outcome) {
    case ClamdVerdict::Kind::Clean:
      return {};
    case ClamdVerdict::Kind::Found: {
      std::string quarantined;
      if (Error err = quarantineSource(ctx.Stage, ctx.Links, source, quarantine.get(),
                                       ctx.Places.Quarantine, srcPath, quarantined)) {
        return err;
      }
      return Error::infected(verdict.Detail, srcPath).as(Error::Kind::Infected, quarantined);
    }
    case ClamdVerdict::Kind::LimitExceeded:
      return Error::limitExceeded(verdict.Detail, srcPath);
    case ClamdVerdict::Kind::Failed:
      break;
  }
  return Error::failure(verdict.failureText());
}

// 3. The scan, with the quarantine in place for what is infected: by clamd, which is handed the
// held upload's descriptors (or their bytes), or by the scanner program.
Error scan(const Context& ctx, std::string_view srcPath, Source& source, Target& target) {
  UniqueFd& quarantine = target.Quarantine;
  if (!quarantine.valid()) {
    if (Error err = makeFolder(ctx.StorageBase, ctx.Places.Quarantine, srcPath, quarantine)) {
      return err;
    }
  }
  if (!ctx.Clamd.Addresses.empty()) return scanWithClamd(ctx, srcPath, source, quarantine);
  return scanWithProgram(ctx, srcPath, source, quarantine);
}

// 4. The target folder, made beneath the base where it is missing, and the move of exactly the
// held object into it.
Error file(const Context& ctx, std::string_view srcPath, Source& source, Target& target,
           std::string& dstPath) {
  if (source.IsBase) {
    // The base can only be "moved" onto itself (its folder lies outside, where nothing is made
    // or looked at): that target is a folder, so the move fails as any move onto one does.
    if (ctx.StorageBase.Named.empty() || target.File != ctx.StorageBase.Named.back()) {
      return Error::outsideBase(ctx.Places.Base, srcPath);
    }
    return Error::system("rename", srcPath, dstPath, EEXIST);
  }
  // The folder found before the claim is held, wherever it is now; one still to be made is made
  // now.
  if (!target.Folder.valid()) {
    UniqueFd folder;
    if (Error err = makeFolder(ctx.StorageBase, target.Dir, srcPath, folder, ctx.How)) return err;
    target.Folder = ctx.Targets.keep(ctx.Places, target.Dir, std::move(folder));
  }
  // "", "." and ".." name folders, and a source without a name to move can only go onto the
  // folder it names: the target is a folder, which is never replaced.
  if (!source.movable() || target.File.empty() || target.File == "." || target.File == "..") {
    return Error::system("rename", srcPath, dstPath, EEXIST);
  }
  return fileSource(ctx.Stage, ctx.Links, source, destinationOf(target, srcPath), srcPath, dstPath);
}

// Seconds since start, restarting the clock.
double lap(std::chrono::steady_clock::time_point& start) {
  const auto now = std::chrono::steady_clock::now();
  const double spent = std::chrono::duration<double>(now - start).count();
  start = now;
  return spent;
}

long long sizeOf(const Source& source) {
  if (!source.isFolder()) return source.Status.st_size;
  long long size = 0;
  for (const TreeEntry& entry : source.Contents) {
    if (S_ISREG(entry.Mode)) size += entry.Size;
  }
  return size;
}

// Files away one upload; dstPath is where it went. record receives its size and the time each
// phase took.
Error processPath(const Context& ctx, const std::string& srcPath, std::string& dstPath,
                  UploadRecord& record) {
  Source source;
  Target target;
  auto clock = std::chrono::steady_clock::now();
  record.Phase = "claim";
  Error located = locate(ctx, srcPath, source, target);
  record.ClaimSeconds = lap(clock);
  if (located) return located;
  record.Size = sizeOf(source);
  dstPath = target.Dir + target.File;
  // A second name in the target folder is this upload filed by a run killed before it removed
  // the upload's name: that is all there is left to do.
  if (source.isFile() && source.Status.st_nlink == 2 &&
      finishFiled(source, destinationOf(target, srcPath), dstPath)) {
    record.Phase = "move";
    record.MoveSeconds = lap(clock);
    return {};
  }
  Error claimed = claim(ctx, srcPath, source);
  record.ClaimSeconds += lap(clock);
  if (claimed) return claimed;
  record.Size = sizeOf(source);
  if (ctx.ScanRequested && source.movable()) {
    // A folder that is its own target fails at the move; with the scan the same, before it is
    // staged for the scanner and filed "back".
    if (source.isFolder() && isOwnTarget(source, destinationOf(target, srcPath))) {
      record.Phase = "move";
      return Error::system("rename", srcPath, dstPath, EEXIST);
    }
    record.Phase = "scan";
    Error scanned = scan(ctx, srcPath, source, target);
    record.ScanSeconds = lap(clock);
    if (scanned) return scanned;
  }
  record.Phase = "move";
  Error err = file(ctx, srcPath, source, target, dstPath);
  if (err) {
    if (Error kept = unstage(ctx.Stage, source, srcPath)) err = std::move(kept);
  }
  record.MoveSeconds = lap(clock);
  return err;
}

// The record of one path, when the caller asked for records: 0, or the errno of its write.
int report(int recordFd, UploadRecord& record, const Error& err, const std::string& dstPath,
           std::string message) {
  if (recordFd < 0) return 0;
  record.Filed = !err;
  record.Kind = err.kind();
  record.Signature = err.signature();
  record.Target = err ? err.place() : dstPath;
  record.Message = std::move(message);
  return writeRecord(recordFd, recordLine(record));
}

// The descriptor the record setting names (decimal), made close-on-exec so that no scanner
// inherits it: fd stays -1 for an empty setting; fails for a setting that names no descriptor
// open for writing.
Error recordDescriptor(const std::string& setting, int& fd) {
  if (setting.empty()) return {};
  int named = -1;
  if (setting.size() <= 9 && setting.find_first_not_of("0123456789") == std::string::npos) {
    named = std::atoi(setting.c_str());
  }
  const int flags = named >= 0 ? fcntl(named, F_GETFL) : -1;
  const int accmode = flags & O_ACCMODE;
  if (flags < 0 || (accmode != O_WRONLY && accmode != O_RDWR) ||
      fcntl(named, F_SETFD, FD_CLOEXEC) != 0) {
    return Error::failure(std::string(recordVariable) +
                          ": not a descriptor open for writing: " + setting);
  }
  fd = named;
  return {};
}

}  // namespace

int processUploadsIn(const Layout& layout, const Options& opts, int logFd, Lookup lookup,
                     const ClamdPool& clamd, int recordFd) {
  const Base base = openBase(layout.Base);
  recoverInterruptedRuns(base, layout.Staging, logFd);
  Staging staging(base, layout.Staging);
  Linker links;
  FolderCache incoming(keptFolders);
  TargetFolders targets;
  const Context ctx{layout,    base,    opts.Scan, clamd,    logFd,  lookup,
                    geteuid(), staging, links,     incoming, targets};
  const std::vector<std::string>& paths = opts.Args.SrcPaths;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& srcPath = paths[i];
    std::string dstPath;
    UploadRecord record;
    record.Path = srcPath;
    Error err = processPath(ctx, srcPath, dstPath, record);
    // 5. The log line of the move (or of the failure), and the record.
    const std::string message = err ? err.text() : srcPath + " moved to " + dstPath;
    writeLog(logFd, message);
    if (int lost = report(recordFd, record, err, dstPath, message)) {
      writeLog(logFd, std::string(recordVariable) + ": write: " + systemText(lost));
      return 1;
    }
    if (!err) continue;
    // The paths after a failure are not touched, and are waiting still.
    for (size_t rest = i + 1; rest < paths.size(); ++rest) {
      UploadRecord untouched;
      untouched.Path = paths[rest];
      if (int lost = report(recordFd, untouched, Error::failure("not tried: an earlier path failed"),
                            "", "not tried: an earlier path failed")) {
        writeLog(logFd, std::string(recordVariable) + ": write: " + systemText(lost));
        return 1;
      }
    }
    return 1;
  }
  return 0;
}

int processUploads(const Options& opts, const Settings& settings) {
  ClamdPool clamd;
  if (opts.Scan && !settings.Clamd.empty()) {
    if (Error err = parseClamdSetting(settings.Clamd, clamd.Addresses)) {
      writeLog(STDERR_FILENO, std::string(clamdVariable) + ": " + err.text());
      return 1;
    }
  }
  int recordFd = -1;
  if (Error err = recordDescriptor(settings.RecordFd, recordFd)) {
    writeLog(STDERR_FILENO, err.text());
    return 1;
  }
  return processUploadsIn(builtInLayout(), opts, STDERR_FILENO, Lookup::Kernel, clamd, recordFd);
}

int checkSetting(const Settings& settings) {
  if (settings.Check != clamdVariable) {
    std::fprintf(stderr, "%s: not a setting that can be checked: %s\n", checkVariable,
                 settings.Check.c_str());
    return 1;
  }
  std::vector<ClamdAddress> addresses;
  if (Error err = parseClamdSetting(settings.Clamd, addresses)) {
    std::fprintf(stderr, "%s: %s\n", clamdVariable, err.text().c_str());
    return 1;
  }
  std::string out;
  for (const ClamdAddress& address : addresses) {
    out += "{\"text\":" + jsonString(address.Text);
    if (address.isUnix()) {
      out += ",\"unix\":" + jsonString(address.Path) + "}\n";
    } else {
      out += ",\"host\":" + jsonString(address.Host) + ",\"port\":" + address.Port + "}\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
