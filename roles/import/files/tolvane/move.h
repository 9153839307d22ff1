// Where an upload goes: its target folder, made beneath the base, and the moves of the held
// upload into the staging folder, the watch folder or the quarantine.
#pragma once

#include <string>
#include <string_view>

#include "containment.h"
#include "source.h"
#include "staging.h"
#include "sys_error.h"
#include "unique_fd.h"

// Makes dir (a path as text, which must lie inside the base both by text and as the kernel
// resolves it, with no symbolic link on the way) with its missing parents, mode 0775 before the
// umask; an existing folder is fine. Fails with the base-dir line naming srcPath (the upload) or
// with "mkdir <path>: reason", path being dir up to the element that failed.
Error makeFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup = Lookup::Kernel);

// Looks for the folder dir (as makeFolder would reach it) without making anything, so that a
// link on the way refuses the upload before anything changes: the folder, or an invalid
// descriptor when (some of) it is still to be made. Fails only with the base-dir line.
Error findFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup = Lookup::Kernel);

// Where a held upload is to go, and the texts its errors name.
struct Destination {
  int Folder = -1;        // the target folder (O_PATH)
  std::string Dir;        // its path as text, ending in "/"
  std::string CleanName;  // the name the upload cleans to
  std::string Origin;     // the upload's own name, as passed
};

// Whether the held folder upload is its own target (a clean name outside the incoming tree):
// its move fails, and must fail the same way with a scan, before anything is staged.
bool isOwnTarget(const Source& source, const Destination& dst);

// Puts the held source into the run's staging folder under its own name, out of its uploader's
// reach: a file gets a second name there (its incoming name stays until it is filed), a folder
// is renamed there and checked to be the held one. Fails with "file changed while being
// processed: <srcPath>" (a folder is then put back) or the system's reason.
Error stage(Staging& staging, Source& source, std::string_view srcPath);

// Undoes stage after a refusal: a file's staged name goes, a folder goes back under its name.
// Fails only when a folder cannot be put back; the text then says where it was left.
Error unstage(Staging& staging, Source& source, std::string_view srcPath);

// Files exactly the held source (not the base), checked (and scanned) as it was, under a name
// chooseName gives in dst.Folder; filed receives the path it got. The upload's name is removed
// once the upload is in place, so that at every instant it is under its incoming name or filed.
// Nothing moves when the source's name no longer names the held object ("file removed while
// being processed: <srcPath>" when it is gone, else "file changed ...") or the object changed;
// a folder that cannot be filed is put back where it was.
Error fileSource(Staging& staging, Source& source, const Destination& dst, std::string_view srcPath,
                 std::string& filed);

// Whether a regular file with a second name was filed by a run killed before it removed the
// upload's name: one of the names chooseName would try in dst.Folder is the held object. If so,
// that name is removed and filed receives the filed path.
bool finishFiled(Source& source, const Destination& dst, std::string& filed);

// Moves the held source into the quarantine (the folder quarantine, its path as text in
// quarantinePath) under its own name, or that name with a counter when it is taken; quarantined
// receives the path it got. A file is linked there and loses its incoming name; a folder is
// staged first, then renamed there (or put back). Fails with the system's reason.
Error quarantineSource(Staging& staging, Source& source, int quarantine,
                       std::string_view quarantinePath, std::string_view srcPath,
                       std::string& quarantined);

// After the scanner took the staged upload into the quarantine: the upload's incoming name goes
// too, when it still names the held object.
void dropIncomingName(Source& source);
