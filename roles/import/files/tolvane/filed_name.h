// The name an upload is filed under. Different uploads can clean to the same name ("Été.txt" and
// "Ete.txt", or any two non-Latin names of one length): the later must not replace the earlier.
// Each filed upload whose name is not its original name therefore carries that original name in
// an extended attribute (a file without one came from its own name); a name taken by an upload
// of the same original name (a re-upload) is replaced, one taken by anything else passes to the
// next name with a counter: "Ete.txt", "Ete-2.txt", "Ete-3.txt", ...
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "sys_error.h"

// The extended attribute that holds a filed upload's original name.
inline constexpr const char* originAttribute = "user.tolvane.name";

// name with the counter n (2 and up) before its extension, the last "." not at its start:
// "Ete.txt" -> "Ete-2.txt", "__" -> "__-2", ".hidden" -> ".hidden-2". Where the result would be
// longer than a file name may be (NAME_MAX bytes), the stem is shortened, and where the counter
// and the extension alone are too long, the stem goes and the extension is shortened too; no
// UTF-8 sequence is cut.
std::string counterName(std::string_view name, int n);

// What a name in the target folder is to an upload.
enum class Slot {
  Free,     // nothing bears it
  Own,      // the upload itself (filed already, or its own target)
  Replace,  // an earlier upload of the same original name: the upload replaces it
  Taken     // anything else: not to be touched
};

// What name in folder (an O_PATH or open folder) is to the held upload of original name origin,
// status being the upload's own, into slot: 0, or the errno of a look at the name that failed for
// another reason than its absence (slot is then Taken). occupant, when given, receives the status
// of what bears the name.
int slotFor(int folder, const std::string& name, const struct stat& status, std::string_view origin,
            Slot& slot, struct stat* occupant = nullptr);

// The first of cleanName, counterName(cleanName, 2), ... that is not Taken, and its slot: at
// most a bounded number of counters are tried. occupant receives the status of the earlier
// version a Replace slot holds, which is all the upload may replace. Fails as a rename of srcPath
// to the clean name would, with EEXIST, when every one is taken, and with the system's reason
// when a name cannot be looked at.
Error chooseName(int folder, const std::string& cleanName, const struct stat& status,
                 std::string_view origin, std::string_view srcPath, std::string_view dstDir,
                 std::string& chosen, Slot& slot, struct stat* occupant = nullptr);

// Whether an upload of original name origin filed as name must record its origin.
bool needsOrigin(std::string_view origin, std::string_view name);

// Records origin on the object held as object (any descriptor of a file or folder): 0 or the
// errno. On a file system without extended attributes (ENOTSUP) no filed name is ever replaced.
int recordOrigin(int object, std::string_view origin);
