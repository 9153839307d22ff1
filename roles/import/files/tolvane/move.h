// The mover: files the held upload, a file or a folder, into its target folder, and finishes the
// filing a killed run left half done. Its checks, which the staging and the quarantine share,
// tell whether the upload's name still names the held object and the object is as claimed.
#pragma once

#include <string>
#include <string_view>

#include "held_link.h"
#include "source.h"
#include "staging.h"
#include "sys_error.h"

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

// Files exactly the held source (not the base), checked (and scanned) as it was, under a name
// chooseName gives in dst.Folder; filed receives the path it got. The upload's name is removed
// once the upload is in place, so that at every instant it is under its incoming name or filed.
// Nothing moves when the source's name no longer names the held object (Error::removed when it
// is gone, else Error::changed) or the object changed; a folder that cannot be filed is put back
// where it was. Other failures: the system's reason for the rename or the origin record, naming
// the upload and its target; or a refusal after the upload was in place that could not be
// undone, which then says where the upload was left (filed, or put back under another name).
Error fileSource(Staging& staging, Linker& links, Source& source, const Destination& dst,
                 std::string_view srcPath, std::string& filed);

// Whether a regular file with a second name was filed by a run killed before it removed the
// upload's name: one of the names chooseName would try in dst.Folder is the held object. If so,
// that name is removed and filed receives the filed path.
bool finishFiled(Source& source, const Destination& dst, std::string& filed);

// The move's checks.

// The source's name, looked at before the upload moves: no error while it names the held object,
// unchanged since its Reference; else Error::removed when nothing bears it, or Error::changed.
Error checkName(const Source& source, std::string_view srcPath);

// Whether name in folder is the held object (its status may have changed by the program's own
// links).
bool namesHeld(int folder, const std::string& name, const Source& source);

// Whether the leases still hold and, for a folder, its contents are as claimed: no error, or
// Error::changed (or a failure to list the folder).
Error checkHeld(std::string_view srcPath, const Source& source);

// Reads the Reference status again after the program's own change of the object's names (a link
// moves its change time), which must show no other change (Error::changed), then checkHeld.
Error refreshReference(std::string_view srcPath, Source& source);

// Why the upload's name no longer names the held object: Error::removed when nothing bears the
// name now (its uploader took it back), else Error::changed.
Error goneOrChanged(const Source& source, std::string_view srcPath);
