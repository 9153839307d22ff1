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
#include "scanner.h"
#include "sys_error.h"

namespace {

struct Context {
  const Layout& Places;
  const Base& StorageBase;
  bool Scan;
};

Error outsideBase(const Context& ctx, std::string_view srcPath) {
  std::string text = "file not in base dir (" + ctx.Places.Base + "): ";
  text.append(srcPath);
  return Error::failure(std::move(text));
}

// The source's verdict as its error: an escape, or what the status read would have said.
Error sourceError(const Context& ctx, const Source& source, std::string_view srcPath) {
  if (source.Outside) return outsideBase(ctx, srcPath);
  return Error::system("stat", srcPath, source.Errno);
}

Error scan(const Context& ctx, std::string_view srcPath) {
  MadeFolder quarantine = makeFolder(ctx.StorageBase, ctx.Places.Base, ctx.Places.Quarantine);
  if (quarantine.Outside) return outsideBase(ctx, srcPath);
  if (quarantine.Err) return std::move(quarantine.Err);
  return virusScan(ctx.Places.Scanner, ctx.Places.Quarantine, srcPath);
}

// The base itself can only be "moved" onto itself (its folder lies outside, where nothing is
// made or looked at): that target is a folder, so the move fails as any move onto one does.
Error moveBase(const Context& ctx, std::string_view srcPath, std::string_view dstFile,
               const std::string& dstPath) {
  if (ctx.StorageBase.Named.empty() || dstFile != ctx.StorageBase.Named.back()) {
    return outsideBase(ctx, srcPath);
  }
  return Error::system("rename", srcPath, dstPath, EEXIST);
}

// Files away one upload; dstPath is where it went.
Error processPath(const Context& ctx, const std::string& srcPath, std::string& dstPath) {
  // 1. Containment: by text, then as the kernel resolves the path, before anything changes;
  // the status is read on the way.
  std::optional<std::string_view> rest;
  if (lexicallyWithin(srcPath, ctx.Places.Base)) rest = restBeneath(srcPath, ctx.StorageBase.Named);
  if (!rest) return outsideBase(ctx, srcPath);
  Source source = locateSource(ctx.StorageBase, *rest);
  if (!source.ok()) return sourceError(ctx, source, srcPath);

  // 2. Permissions, on the object found: a link's target rather than the link.
  if (Error err = setPermissions(source.modeFolder(), source.modeName(), source.Status, srcPath)) {
    return err;
  }

  // 3. The scan, with the quarantine in place for what the scanner takes away.
  if (ctx.Scan) {
    if (Error err = scan(ctx, srcPath)) return err;
  }

  // 4.-7. The target: the clean name in the mirrored folder, found by text.
  const PathSplit split = splitAtLastSlash(srcPath);
  const std::string dstFile = cleanName(split.File);
  const std::string dstDir = replaceAll(split.Dir, ctx.Places.Incoming, ctx.Places.Watchfolder);
  dstPath = dstDir + dstFile;
  if (source.IsBase) return moveBase(ctx, srcPath, dstFile, dstPath);

  // 8. The target folder, made beneath the base.
  MadeFolder folder = makeFolder(ctx.StorageBase, ctx.Places.Base, dstDir);
  if (folder.Outside) return outsideBase(ctx, srcPath);
  if (folder.Err) return std::move(folder.Err);

  // 9. The move.
  return moveInto(source, srcPath, folder.Fd.get(), dstFile, dstPath);
}

}  // namespace

int processUploadsIn(const Layout& layout, const Options& opts, int logFd) {
  const Base base = openBase(layout.Base);
  const Context ctx{layout, base, opts.Scan};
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
