#include "upload.h"

#include <unistd.h>

#include <cstdlib>

#include "layout.h"
#include "log.h"
#include "procedure.h"

int processUploads(const Options& opts) {
  Scanning scanning;
  const char* clamd = std::getenv("TOLVANE_CLAMD");
  if (opts.Scan && clamd && *clamd) {
    // A setting that cannot be used refuses the run before any path is touched.
    if (Error err = parseClamdSetting(clamd, scanning.Clamd)) {
      writeLog(STDERR_FILENO, "TOLVANE_CLAMD: " + err.text());
      return 1;
    }
  }
  return processUploadsIn(builtInLayout(), opts, STDERR_FILENO, Lookup::Kernel, scanning);
}
