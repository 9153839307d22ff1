/*
 * Turns environment settings into the arguments of a run, or checks one setting without running. A
 * run parses the scanner addresses and vets the record descriptor first, and hands both to
 * processUploadsIn only when neither was refused. The check uses the same address parser, so both
 * modes accept the same addresses.
 */
#include "upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "layout.h"
#include "log.h"
#include "procedure.h"
#include "upload_record.h"

namespace {

// The descriptor the setting names, made close-on-exec so that no scanner inherits it: -1 for
// none, -2 (logged) for a setting that names no descriptor open for writing.
int recordDescriptor(const char* setting) {
  if (!setting || !*setting) return -1;
  const std::string text(setting);
  int fd = -1;
  // At most nine digits, so atoi cannot overflow an int: 999999999 still fits. Signs, spaces and
  // longer numbers leave fd at -1 and are refused below.
  if (text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
    fd = std::atoi(setting);
  }
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  const int accmode = flags & O_ACCMODE;
  // A closed descriptor gives flags of -1 and is caught first, before its meaningless access mode
  // counts.
  if (flags < 0 || (accmode != O_WRONLY && accmode != O_RDWR) ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    writeLog(STDERR_FILENO, std::string(recordVariable) + ": not a descriptor open for writing: " +
                                text);
    return -2;
  }
  return fd;
}

}  // namespace

int processUploads(const Options& opts) {
  Scanning scanning;
  const char* clamd = std::getenv("TOLVANE_CLAMD");
  // Without a scan the setting is not even parsed, so a malformed one does not stop such a run.
  if (opts.Scan && clamd && *clamd) {
    // A setting that cannot be used refuses the run before any path is touched.
    if (Error err = parseClamdSetting(clamd, scanning.Clamd)) {
      writeLog(STDERR_FILENO, "TOLVANE_CLAMD: " + err.text());
      return 1;
    }
  }
  const int recordFd = recordDescriptor(std::getenv(recordVariable));
  if (recordFd == -2) return 1;
  return processUploadsIn(builtInLayout(), opts, STDERR_FILENO, Lookup::Kernel, scanning,
                          recordFd);
}

int checkSetting(std::string_view name) {
  if (name != "TOLVANE_CLAMD") {
    std::fprintf(stderr, "%s: not a setting that can be checked: %s\n", checkVariable,
                 std::string(name).c_str());
    return 1;
  }
  const char* clamd = std::getenv("TOLVANE_CLAMD");
  std::vector<ClamdAddress> addresses;
  // An unset variable is parsed as an empty setting.
  if (Error err = parseClamdSetting(clamd ? clamd : "", addresses)) {
    std::fprintf(stderr, "TOLVANE_CLAMD: %s\n", err.text().c_str());
    return 1;
  }
  std::string out;
  for (const ClamdAddress& address : addresses) {
    out += "{\"text\":" + jsonString(address.Text);
    if (address.isUnix()) {
      out += ",\"unix\":" + jsonString(address.Path) + "}\n";
    } else {
      // Port goes in without quotes, so that it reads as a JSON number.
      out += ",\"host\":" + jsonString(address.Host) + ",\"port\":" + address.Port + "}\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
