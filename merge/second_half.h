// The merged result written in two halves at the same time into one positioned output: the
// first by the caller, from the output's position; the second on a thread of its own, from
// where the first will end, which the first announces as soon as it knows. To the caller this
// looks like writing the halves one after the other: the failure that comes first in file order
// is the one returned, and the file offset ends where sequential writing would have left it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "failure.h"
#include "output.h"

class SecondHalf {
 public:
  using Writer = std::function<std::optional<Failure>(Output&)>;

  // first: the positioned output the caller writes the first half to. write runs on the new
  // thread, once the first half's end is announced, with an Output positioned there on the same
  // file; cancel, when the first half fails, asks a write in progress to stop soon.
  SecondHalf(Output& first, Writer write, std::function<void()> cancel);
  // Waits for the thread; finish() is the way to learn how the halves ended.
  ~SecondHalf();
  SecondHalf(const SecondHalf&) = delete;
  SecondHalf& operator=(const SecondHalf&) = delete;

  // The first half's data will end just before byte end of the file. Any thread, once.
  void announce(off_t end);

  // Ends the first half, whose result is firstResult, and waits for the second. Returns the
  // first half's failure, else one of the first half ending elsewhere than it announced (or
  // flushing), else the second half's failure. The second half does not run at all when the
  // first half fails before announcing.
  std::optional<Failure> finish(std::optional<Failure> firstResult);

 private:
  void run();
  void join();

  Output& first_;
  Writer write_;
  std::function<void()> cancel_;
  std::mutex mutex_;
  std::condition_variable announced_;
  std::optional<off_t> end_;
  bool abandoned_ = false;
  std::optional<Failure> secondResult_;
  std::thread thread_;  // last, so it starts once the members above exist
};
