#include "sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

// Rights of later ABIs than the headers of the build machine know.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace {

using Rights = uint64_t;

constexpr Rights execute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr Rights readFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr Rights readDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr Rights writeFile = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr Rights truncate = LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr Rights makeReg = LANDLOCK_ACCESS_FS_MAKE_REG;
constexpr Rights makeDir = LANDLOCK_ACCESS_FS_MAKE_DIR;
constexpr Rights removeFile = LANDLOCK_ACCESS_FS_REMOVE_FILE;
constexpr Rights removeDir = LANDLOCK_ACCESS_FS_REMOVE_DIR;
constexpr Rights refer = LANDLOCK_ACCESS_FS_REFER;
// The rights that apply to a file itself; a rule on anything but a folder may carry no others.
constexpr Rights fileRights =
    execute | writeFile | readFile | truncate | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file-system right of ABI 1, then each ABI's additions (4 and up add no file rights).
Rights rightsOf(int abi) {
  Rights rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) rights |= refer;
  if (abi >= 3) rights |= truncate;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// The scanner moves an infected file by linking it into the quarantine and removing its name
// through a folder of its own made beside it (or, across file systems, by copying it there). A
// file may be linked or renamed only to where it gets no right it did not have where it was, so
// the upload's side grants at least the quarantine's rights.
constexpr Rights quarantineRights = makeReg | writeFile | truncate | removeFile | refer;
constexpr Rights uploadSideRights = quarantineRights | makeDir | removeDir;
// Its temporary folder: made, filled with what it unpacks, read and removed again.
constexpr Rights tempRights =
    makeDir | removeDir | makeReg | removeFile | writeFile | readFile | readDir | truncate;
constexpr Rights systemRights = execute | readFile | readDir;

int createRuleset(Rights handled) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
}

// Adds rights beneath fd (or on fd itself, for a file) within what the ruleset handles.
int addRule(int ruleset, int fd, Rights rights, Rights handled) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights & handled & (S_ISDIR(status.st_mode) ? ~Rights{0} : fileRights);
  rule.parent_fd = fd;
  if (rule.allowed_access == 0) return 0;
  return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 ? 0
                                                                                            : errno;
}

// System paths are the operator's: they are followed where they are links. A missing one is no
// error; the scanner that needed it fails as it would anywhere.
void addSystemRule(int ruleset, const char* path, Rights rights, Rights handled) {
  UniqueFd fd(open(path, O_PATH | O_CLOEXEC));
  if (fd.valid()) addRule(ruleset, fd.get(), rights, handled);
}

// Where the scanner keeps its temporary files: TMPDIR, as the scanner reads it, or /tmp.
std::string temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? tmp : "/tmp";
}

}  // namespace

UniqueFd scannerRuleset(const ScanScope& scope) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return UniqueFd();
  const Rights handled = rightsOf(static_cast<int>(abi));
  UniqueFd ruleset(createRuleset(handled));
  if (!ruleset.valid()) return UniqueFd();
  const int rs = ruleset.get();

  // The upload and where the scanner may take it from and to. A rule that cannot be added
  // leaves the scanner with less, never with more.
  addRule(rs, scope.Object, scope.Folder ? readFile | readDir : readFile, handled);
  if (scope.Staged >= 0) addRule(rs, scope.Staged, uploadSideRights, handled);
  if (scope.Quarantine >= 0) addRule(rs, scope.Quarantine, quarantineRights, handled);

  // The program, its libraries and data, its settings and signatures.
  for (const char* path : {"/usr", "/lib", "/lib64", "/bin", "/sbin"}) {
    addSystemRule(rs, path, systemRights, handled);
  }
  addSystemRule(rs, std::string(scope.ClamscanPath).c_str(), execute | readFile, handled);
  for (const char* path : {"/etc/ld.so.cache", "/etc/ld.so.preload", "/etc/localtime",
                           "/etc/locale.alias", "/etc/ssl/openssl.cnf"}) {
    addSystemRule(rs, path, readFile, handled);
  }
  addSystemRule(rs, "/dev/null", readFile | writeFile, handled);
  addSystemRule(rs, "/dev/urandom", readFile, handled);
  for (const char* path : {"/etc/clamav", "/var/lib/clamav"}) {
    addSystemRule(rs, path, readFile | readDir, handled);
  }
  addSystemRule(rs, temporaryFolder().c_str(), tempRights, handled);
  return ruleset;
}

int confineSelf(int ruleset) {
  // Its own /proc entry is the child's (a new process, so only it can open it): runtimes read
  // their own maps and status there.
  int self = open("/proc/self", O_PATH | O_CLOEXEC);
  if (self >= 0) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = readFile | readDir;
    rule.parent_fd = self;
    syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    close(self);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  return 0;
}
