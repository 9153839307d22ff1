#include "procedure.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "clean_name.h"
#include "containment.h"
#include "log.h"
#include "move.h"
#include "path_text.h"
#include "permissions.h"
#include "sandbox.h"
#include "scanner.h"
#include "source.h"
#include "sys_error.h"
#include "watch.h"

namespace {

struct Context {
  const Layout& Places;
  const Base& StorageBase;
  bool Scan;
  Lookup How;
};

// The scan of the held source: the scanner confined to it (sandbox.h) and its path watched
// (watch.h) while it runs, so that a pass counts only for the object the move will file.
Error scan(const Context& ctx, std::string_view srcPath, Source& source) {
  UniqueFd quarantine;
  if (Error err = makeFolder(ctx.StorageBase, ctx.Places.Quarantine, srcPath, quarantine)) {
    return err;
  }
  PathWatch watch;
  if (Error err = watch.start(source.Trail, source.Object.get(), srcPath)) return err;
  ScanScope scope;
  scope.Object = source.Object.get();
  scope.Folder = source.isFolder();
  scope.Parent = source.Parent.valid() ? source.Parent.get() : -1;
  scope.Quarantine = quarantine.get();
  scope.Scanner = ctx.Places.Scanner;
  const UniqueFd ruleset = scannerRuleset(scope);
  if (Error err = virusScan(ctx.Places.Scanner, ctx.Places.Quarantine, srcPath, ruleset.get())) {
    return err;
  }
  if (watch.changed()) return Error::changed(srcPath);
  source.Scanned = true;
  return {};
}

// The base itself can only be "moved" onto itself (its folder lies outside, where nothing is
// made or looked at): that target is a folder, so the move fails as any move onto one does.
Error moveBase(const Context& ctx, std::string_view srcPath, std::string_view dstFile,
               const std::string& dstPath) {
  if (ctx.StorageBase.Named.empty() || dstFile != ctx.StorageBase.Named.back()) {
    return Error::outsideBase(ctx.Places.Base, srcPath);
  }
  return Error::system("rename", srcPath, dstPath, EEXIST);
}

// Files away one upload; dstPath is where it went.
Error processPath(const Context& ctx, const std::string& srcPath, std::string& dstPath) {
  // 1. Containment: by text, then as the kernel resolves the path without following any link;
  // what the path names is held from here on and read no more by its name. The target folder
  // and the quarantine are looked at too, so that a link there refuses the upload before
  // anything changes.
  std::optional<std::string_view> rest;
  if (lexicallyWithin(srcPath, ctx.Places.Base)) rest = restBeneath(srcPath, ctx.StorageBase.Named);
  if (!rest) return Error::outsideBase(ctx.Places.Base, srcPath);
  Source source;
  if (Error err = locateSource(ctx.StorageBase, *rest, srcPath, ctx.Scan, source, ctx.How)) {
    return err;
  }
  // 4.-7. (by text alone) The target: the clean name in the mirrored folder.
  const PathSplit split = splitAtLastSlash(srcPath);
  const std::string dstFile = cleanName(split.File);
  const std::string dstDir = replaceAll(split.Dir, ctx.Places.Incoming, ctx.Places.Watchfolder);
  dstPath = dstDir + dstFile;
  UniqueFd folder;
  if (!source.IsBase) {
    if (Error err = findFolder(ctx.StorageBase, dstDir, srcPath, folder, ctx.How)) return err;
  }
  if (ctx.Scan) {
    UniqueFd quarantine;
    if (Error err = findFolder(ctx.StorageBase, ctx.Places.Quarantine, srcPath, quarantine)) {
      return err;
    }
  }
  if (Error err = checkBeforeChange(ctx.StorageBase, srcPath, ctx.Scan, source)) return err;

  // 2. Permissions, on the held object; what it is now is what the move will compare with.
  if (Error err = setPermissions(source.Object.get(), source.Status, srcPath)) return err;
  if (Error err = takeReference(srcPath, source)) return err;

  // 3. The scan, with the quarantine in place for what the scanner takes away.
  if (ctx.Scan) {
    if (Error err = scan(ctx, srcPath, source)) return err;
  }
  if (source.IsBase) return moveBase(ctx, srcPath, dstFile, dstPath);

  // 8. The target folder, made beneath the base where it is missing; after a scan, which takes
  // its time, it is looked up again.
  if (!folder.valid() || ctx.Scan) {
    folder.reset();
    if (Error err = makeFolder(ctx.StorageBase, dstDir, srcPath, folder, ctx.How)) return err;
  }

  // 9. The move of exactly the held object.
  return moveInto(ctx.StorageBase, source, folder.get(), dstFile, srcPath, dstPath);
}

}  // namespace

int processUploadsIn(const Layout& layout, const Options& opts, int logFd, Lookup lookup) {
  const Base base = openBase(layout.Base);
  const Context ctx{layout, base, opts.Scan, lookup};
  for (const std::string& srcPath : opts.Args.SrcPaths) {
    std::string dstPath;
    if (Error err = processPath(ctx, srcPath, dstPath)) {
      writeLog(logFd, err.text());
      return 1;
    }
    // 10. The record of the move.
    writeLog(logFd, srcPath + " moved to " + dstPath);
  }
  return 0;
}
