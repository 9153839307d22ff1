#include "lease.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "proc_fd.h"

namespace {

// A broken lease is announced with SIGIO, whose default would end the program. Whether it broke
// is asked of the kernel (F_GETLEASE) when it matters, so the signal itself needs no handling; a
// caught signal (unlike an ignored one) is back to its default in the scanner after exec.
void onLeaseBreak(int) {}

void catchLeaseBreaks() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = onLeaseBreak;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGIO, &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

int ReadLease::open(int object, UniqueFd& readable) {
  // Non-blocking: an open that would have to break someone's write lease fails at once
  // (EWOULDBLOCK) instead of waiting for them.
  readable.reset(::open(procFdPath(object).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return readable.valid() ? 0 : errno;
}

int ReadLease::take(UniqueFd& readable, ReadLease& lease) {
  catchLeaseBreaks();
  // EAGAIN: open for writing by someone (this program never is). EINVAL also where leases are
  // off (fs.leases-enable 0).
  if (fcntl(readable.get(), F_SETLEASE, F_RDLCK) != 0) return errno;
  lease.fd_ = std::move(readable);
  return 0;
}

bool ReadLease::intact() const {
  // A break in progress already reports the type the lease is to be broken to (F_UNLCK).
  return fd_.valid() && fcntl(fd_.get(), F_GETLEASE) == F_RDLCK;
}
