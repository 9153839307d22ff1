#include "input_view.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "speed_switches.h"

namespace {

// The address ranges of live mapped windows, for the SIGBUS handler. A slot is owned by one
// view; the handler runs on the thread whose access faulted, so it sees that view's slot as
// the view last set it.
struct GuardSlot {
  std::atomic<std::uintptr_t> Begin{0};
  std::atomic<std::uintptr_t> End{0};
  std::atomic<std::atomic<bool>*> Lost{nullptr};
  std::atomic<bool> Taken{false};
};

constexpr int kGuardSlots = 16;
GuardSlot gSlots[kGuardSlots];
struct sigaction gPrevious;
std::uintptr_t gPageBytes = 4096;

// Runs on the faulting thread, in the middle of whatever it was doing, so it calls only what is
// safe there: sigaction and raise are async-signal-safe by POSIX; mmap is not on that list, but
// glibc's is the bare system call, which takes no lock of the C library and touches no state of
// it (errno aside, which the interrupted code does not depend on across a memory access). The
// slots are read with atomic loads, which are lock-free here.
void onBus(int signal, siginfo_t* info, void*) {
  // si_code > 0: raised by the kernel for an access, not sent by a process.
  if (info->si_code > 0) {
    auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : gSlots) {
      if (addr < slot.Begin.load() || addr >= slot.End.load()) continue;
      void* page = reinterpret_cast<void*>(addr & ~(gPageBytes - 1));
      if (::mmap(page, gPageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
          MAP_FAILED) {
        break;
      }
      slot.Lost.load()->store(true);
      return;
    }
  }
  // Not a page of a window: as if this handler were not there. A fault recurs once this
  // returns, now meeting the previous disposition; a sent signal is sent again.
  ::sigaction(signal, &gPrevious, nullptr);
  if (info->si_code <= 0) ::raise(signal);
}

bool installHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) gPageBytes = static_cast<std::uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    installed = ::sigaction(SIGBUS, &action, &gPrevious) == 0;
  });
  return installed;
}

int takeSlot() {
  if (!installHandler()) return -1;
  for (int i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    if (gSlots[i].Taken.compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

}  // namespace

InputView::InputView(const InputFile& in, Order order, Access access, std::size_t windowBytes)
    : in_(in), order_(order), access_(access), windowBytes_(windowBytes) {
  if (!kMapInputs) access_ = Access::Read;
  if (access_ == Access::Map) slot_ = takeSlot();
  if (slot_ < 0) access_ = Access::Read;
  if (access_ == Access::Map) {
    std::size_t page = gPageBytes;
    std::size_t want = windowBytes_ == 0 ? kMapBytes : windowBytes_;
    windowBytes_ = std::max((want + page - 1) / page, std::size_t{2}) * page;
    // A range can start anywhere in the window's first page.
    capacity_ = windowBytes_ - page;
    gSlots[slot_].Lost = &lost_;
  } else {
    windowBytes_ = windowBytes_ == 0 ? kReadBytes : windowBytes_;
    capacity_ = readCapacity();
  }
}

InputView::InputView(const InputFile& in, WindowBuffer& buffer, Order order)
    : in_(in), order_(order), access_(Access::Read), windowBytes_(buffer.size()) {
  if (!buffer.lent_) {
    buffer.lent_ = true;
    lent_ = &buffer;
  }
  capacity_ = readCapacity();
}

std::size_t InputView::readCapacity() const {
  // A backward reader's window ends a little past the range it was read for, so that the
  // range's last line, whose head is asked for next, lies inside it whole.
  if (order_ == Order::Backward && windowBytes_ >= 2) return windowBytes_ - backwardSlack();
  return windowBytes_;
}

InputView::~InputView() {
  unmap();
  if (lent_ != nullptr) lent_->lent_ = false;
  if (slot_ >= 0) {
    gSlots[slot_].Lost = nullptr;
    gSlots[slot_].Taken = false;
  }
}

Result<> InputView::intact() const {
  if (lost_.load()) return in_.readFailure();
  return {};
}

void InputView::unmap() {
  if (access_ != Access::Map || base_ == nullptr) return;
  gSlots[slot_].End = 0;
  gSlots[slot_].Begin = 0;
  ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = length_ = 0;
}

Result<std::string_view> InputView::at(off_t pos, std::size_t len) {
  const off_t size = in_.size();
  if (pos >= size) return std::string_view();
  std::size_t n = std::min({len, capacity_, static_cast<std::size_t>(size - pos)});
  if (!holds(pos, n)) {
    if (access_ == Access::Map && !map(pos, n)) {
      // This input cannot be mapped: read it from here on.
      gSlots[slot_].Lost = nullptr;
      gSlots[slot_].Taken = false;
      slot_ = -1;
      access_ = Access::Read;
      windowBytes_ = capacity_;
    }
    if (access_ == Access::Read) return read(pos, n);
  }
  return std::string_view(base_ + (pos - start_), n);
}

bool InputView::map(off_t pos, std::size_t n) {
  unmap();
  const off_t size = in_.size();
  const auto page = static_cast<off_t>(gPageBytes);
  const auto window = static_cast<off_t>(windowBytes_);
  off_t from = pos;
  // Backward readers go on below the range: the window ends where the range does.
  if (order_ == Order::Backward)
    from = std::max<off_t>(0, pos + static_cast<off_t>(n) - window + page);
  from = from / page * page;
  const auto bytes = static_cast<std::size_t>(std::min(window, size - from));
  void* base = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, in_.fd(), from);
  if (base == MAP_FAILED) return false;
  if (order_ == Order::Forward) ::madvise(base, bytes, MADV_SEQUENTIAL);
  base_ = static_cast<char*>(base);
  mapped_ = length_ = bytes;
  start_ = from;
  GuardSlot& slot = gSlots[slot_];
  slot.Begin = reinterpret_cast<std::uintptr_t>(base_);
  slot.End = reinterpret_cast<std::uintptr_t>(base_) + bytes;
  return true;
}

Result<std::string_view> InputView::read(off_t pos, std::size_t n) {
  if (lent_ != nullptr) {
    base_ = lent_->bytes_.get();
  } else {
    if (!buffer_) buffer_.reset(new char[windowBytes_]);
    base_ = buffer_.get();
  }
  length_ = 0;
  // The range asked for, and for a backward reader a little past it. Readers that want more at
  // once ask for more: reading what nobody looks at costs its copy.
  std::size_t want = n;
  if (order_ == Order::Backward) {
    want = static_cast<std::size_t>(
        std::min(in_.size() - pos, static_cast<off_t>(n + backwardSlack())));
  }
  Result<std::size_t> got = in_.readAt(pos, base_, want);
  if (!got) return got.failure();
  start_ = pos;
  length_ = *got;
  return std::string_view(base_, n);
}
