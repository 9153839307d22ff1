#include "upload.h"

#include <unistd.h>

#include "layout.h"
#include "procedure.h"

int processUploads(const Options& opts) {
  return processUploadsIn(builtInLayout(), opts, STDERR_FILENO);
}
