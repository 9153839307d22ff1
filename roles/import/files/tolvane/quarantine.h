// The quarantine: where an upload found infected goes instead of the watch folder, under its own
// name (or that name with a counter), out of its uploader's reach and no consumer's business.
#pragma once

#include <string>
#include <string_view>

#include "held_link.h"
#include "source.h"
#include "staging.h"
#include "sys_error.h"

// Moves the held source into the quarantine (the folder quarantine, its path as text in
// quarantinePath) under its own name, or that name with a counter when it is taken; quarantined
// receives the path it got. A file is linked there and loses its incoming name; a folder is
// staged first, then renamed there (or put back). Fails with the move's refusals (the upload
// changed or gone) or the system's reason for the rename, naming both paths.
Error quarantineSource(Staging& staging, Linker& links, Source& source, int quarantine,
                       std::string_view quarantinePath, std::string_view srcPath,
                       std::string& quarantined);

// After the scanner took the staged upload into the quarantine: the upload's incoming name goes
// too, when it still names the held object.
void dropIncomingName(Source& source);
