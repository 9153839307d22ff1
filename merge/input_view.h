// Reading an input without copying it into this process: a window on the input's bytes, which
// is a read-only mapping of the file where the system allows one, otherwise a buffer the bytes
// are read into (a file system that cannot map, or every guard slot below taken, or a caller
// that asks for reading, as the merge of small inputs does).
//
// Gain of mapping: the map line of speed_switches.h.
//
// A mapped file that shrinks while it is read would end the process with SIGBUS at the first
// touch of a page past its new end. A handler catches that for the pages of every live window:
// it puts a page of zeros in place of the lost one, so the access completes, and marks the view.
// What was read through a view is therefore to be trusted only once intact() succeeds after the
// reading: every user calls it before acting on what it read, and before handing window bytes
// to the kernel (which meets a lost page as EFAULT, not as a signal).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "failure.h"
#include "input_file.h"

// Memory for read windows, lent to one view at a time: the views that take turns over the inputs
// of a merge share one, so its pages are touched once (each first touch of a page costs about as
// much as reading a few of them). With the scans reading into it instead of mapping: 0.958 of
// the time at 1 MB per input into tmpfs (bench/ivlomerge/results.md, "One window").
class WindowBuffer {
 public:
  explicit WindowBuffer(std::size_t bytes) : bytes_(new char[bytes]), size_(bytes) {}
  std::size_t size() const { return size_; }

 private:
  friend class InputView;
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  bool lent_ = false;
};

class InputView {
 public:
  // Which way the reader moves through the input, so a new window covers what comes next.
  enum class Order { Forward, Backward };
  enum class Access { Map, Read };

  // A mapped window is this large; a read one holds kReadBytes.
  static constexpr std::size_t kMapBytes = std::size_t{8} << 20;
  static constexpr std::size_t kReadBytes = std::size_t{1} << 20;

  // windowBytes of 0 takes the size above; a mapped window is rounded up to whole pages, at
  // least two (for tests that want windows small enough to cross often).
  explicit InputView(const InputFile& in, Order order = Order::Forward, Access access = Access::Map,
                     std::size_t windowBytes = 0);
  // A view that reads into buffer's memory while it lives, windows of buffer.size() bytes (at
  // least two); into memory of its own when another view holds buffer already.
  InputView(const InputFile& in, WindowBuffer& buffer, Order order = Order::Forward);
  ~InputView();
  InputView(const InputView&) = delete;
  InputView& operator=(const InputView&) = delete;

  // The bytes [pos, pos + n) of the input, n being the least of len, capacity() and what the
  // input holds from pos. Bytes handed out before stay valid as long as every later call is
  // for a range the view holds(); a call for another range may replace the window.
  Result<std::string_view> at(off_t pos, std::size_t len);

  // Whether [pos, pos + len) lies in the window at hand.
  bool holds(off_t pos, std::size_t len) const {
    return pos >= start_ && pos + static_cast<off_t>(len) <= start_ + static_cast<off_t>(length_);
  }

  // The bytes from pos to the end of the window at hand, when it holds pos; else none.
  std::string_view heldFrom(off_t pos) const {
    if (!holds(pos, 1)) return std::string_view();
    const auto offset = static_cast<std::size_t>(pos - start_);
    return std::string_view(base_ + offset, length_ - offset);
  }

  // Where the window at hand starts when it holds the byte before end, so that a reader moving
  // backward can take what it holds below end without reading again; otherwise end.
  off_t heldBefore(off_t end) const { return holds(end - 1, 1) ? start_ : end; }

  // The most at() hands out at once; it never changes.
  std::size_t capacity() const { return capacity_; }

  // Fails when a page of this view's windows was lost (the input shrank, or could not be read)
  // since the view was made; then some bytes read through it were zeros, not the input's.
  Result<> intact() const;

  const InputFile& input() const { return in_; }

 private:
  bool map(off_t pos, std::size_t n);
  // A line's head (file_scan.h's kHeadBytes), or less in a small window.
  std::size_t backwardSlack() const {
    return std::clamp<std::size_t>(windowBytes_ / 16, 1, 64);
  }
  std::size_t readCapacity() const;
  void unmap();
  Result<std::string_view> read(off_t pos, std::size_t n);

  const InputFile& in_;
  const Order order_;
  Access access_;
  std::size_t windowBytes_;
  std::size_t capacity_;
  int slot_ = -1;                  // the guard slot of a mapped view
  std::atomic<bool> lost_{false};  // set by the SIGBUS handler
  char* base_ = nullptr;           // the mapping, or the buffer read into
  std::unique_ptr<char[]> buffer_;  // the buffer, when it is the view's own
  WindowBuffer* lent_ = nullptr;    // the buffer, when it is lent
  std::size_t mapped_ = 0;  // bytes mapped at base_
  off_t start_ = 0;         // the window holds the input's [start_, start_ + length_),
  std::size_t length_ = 0;  // from base_ on
};
