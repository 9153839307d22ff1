// Runs a program with some system calls refused: a seccomp filter answers REFUSED_ERRNO to each
// call of REFUSED_CALLS (a list of __NR_ numbers, given where it is built), for the program and
// all it starts. One build per set of calls, each a launcher of one word that scripts put in
// front of a command:
//   LAUNCHER PROGRAM ARGS...
// The builds: a kernel without Landlock (ENOSYS to its calls: the confinement's fallback), and a
// file system whose space for extended attributes is full (ENOSPC to every call that sets one).
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

static const unsigned refused[] = {REFUSED_CALLS};
enum { nRefused = sizeof refused / sizeof refused[0] };

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  // Another architecture's calls pass; each refused number jumps to the last instruction.
  struct sock_filter filter[4 + nRefused + 2] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  for (unsigned i = 0; i < nRefused; ++i) {
    struct sock_filter jump = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i],
                                          (unsigned char)(nRefused - i), 0);
    filter[4 + i] = jump;
  }
  struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  struct sock_filter refuse =
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (REFUSED_ERRNO & SECCOMP_RET_DATA));
  filter[4 + nRefused] = allow;
  filter[4 + nRefused + 1] = refuse;
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    fprintf(stderr, "%s: seccomp: %s\n", argv[0], strerror(errno));
    return 1;
  }
  execv(argv[1], argv + 1);
  fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
  return 127;
}
