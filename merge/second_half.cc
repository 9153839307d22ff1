/*
 * Writes the second part of an output on its own thread, through a separate Output that starts
 * where the first part ends. The thread waits until announce or finish gives that offset, or until
 * the work is abandoned; finish then joins it and picks the result to report.
 */
#include "second_half.h"

#include <string>

SecondHalf::SecondHalf(Output& first, Writer write, std::function<void()> cancel)
    : first_(first),
      write_(std::move(write)),
      cancel_(std::move(cancel)),
      thread_([this] { run(); }) {}

SecondHalf::~SecondHalf() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  announced_.notify_all();
  join();
}

void SecondHalf::join() {
  if (thread_.joinable()) thread_.join();
}

void SecondHalf::announce(off_t end) {
  {
    std::lock_guard lock(mutex_);
    if (!end_ && !abandoned_) end_ = end;
  }
  announced_.notify_all();
}

void SecondHalf::run() {
  off_t start = 0;
  {
    std::unique_lock lock(mutex_);
    announced_.wait(lock, [this] { return end_ || abandoned_; });
    // An end already announced wins over abandoned_, so stopping a running write is left to
    // cancel_.
    if (!end_) return;
    start = *end_;
  }
  Output out(first_.fd(), first_.name(), start);
  std::optional<Failure> result = write_(out);
  if (!result) result = out.finish();
  if (result) out.settle();
  secondResult_ = std::move(result);
}

std::optional<Failure> SecondHalf::finish(std::optional<Failure> firstResult) {
  if (!firstResult) firstResult = first_.flush();
  off_t end = 0;
  {
    std::lock_guard lock(mutex_);
    // A first half that never announced its end is followed from where it did end.
    if (!firstResult && !end_) end_ = first_.position();
    if (firstResult) abandoned_ = true;
    end = end_.value_or(0);
  }
  announced_.notify_all();
  // Announcing 500 but ending at 480 would leave 20 bytes between the halves that neither wrote.
  if (!firstResult && end != first_.position()) {
    firstResult = Failure{kExitIo, "ivlomerge: internal error: the first part of " + first_.name() +
                                       " ended at byte " + std::to_string(first_.position()) +
                                       ", not at " + std::to_string(end) + " as announced\n"};
  }
  if (firstResult) {
    if (cancel_) cancel_();
    // Joined first, so the second half writes nothing during or after the cut.
    join();
    // Writing one half after the other would have stopped here, with nothing after it.
    first_.settle();
    first_.cutAtOffset();
    return firstResult;
  }
  join();
  return std::move(secondResult_);
}
