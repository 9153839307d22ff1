/*
 * Workers claim segments in file order under one mutex, convert them without it into a ring of
 * slots, and mark each result done. The writer, in drainTo(), takes the results in the same order,
 * queues their chunks as iovecs that point into the slots, and frees a slot once its bytes are
 * written. claimed_ and written_ bound the ring: a worker waits while they are a full ring apart,
 * the writer while its next segment is not done.
 */
#include "parallel_conversion.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 16;
constexpr unsigned kMaxWorkers = 4;

}  // namespace

// Copies the spans, since the caller may reuse their memory. A span may cross chunks: 100000 bytes
// into an empty result fill one chunk with 65536 and put 34464 in the next.
std::optional<Failure> ParallelConversion::Result::writeSpans(struct iovec* spans, int count) {
  for (int i = 0; i < count; ++i) {
    auto* p = static_cast<const char*>(spans[i].iov_base);
    std::size_t left = spans[i].iov_len;
    while (left > 0) {
      if (Used == 0 || Fill[Used - 1] == kChunkBytes) {
        if (Used == Chunks.size()) {
          Chunks.emplace_back(new char[kChunkBytes]);
          Fill.push_back(0);
        }
        Fill[Used++] = 0;
      }
      std::size_t n = std::min(left, kChunkBytes - Fill[Used - 1]);
      std::memcpy(Chunks[Used - 1].get() + Fill[Used - 1], p, n);
      Fill[Used - 1] += n;
      p += n;
      left -= n;
    }
  }
  return std::nullopt;
}

// Keeps the chunks allocated; writeSpans() zeroes a chunk's fill when it takes it again.
void ParallelConversion::Result::reset() {
  Used = 0;
  Counts = ExtraCounts{};
  Problem.reset();
  Done = false;
}

// The segment count rounds up, so 2.5 MiB in segments of 1 MiB make three. Counting at least one
// byte gives one segment even when nothing follows firstMarker.
ParallelConversion::ParallelConversion(const InputFile& extra, off_t firstMarker,
                                       std::int32_t offset, unsigned workers, off_t segmentBytes)
    : extra_(extra),
      firstMarker_(firstMarker),
      offset_(offset),
      segmentBytes_(segmentBytes),
      segments_(static_cast<std::size_t>(
          (std::max(extra.size() - firstMarker, off_t{1}) + segmentBytes - 1) / segmentBytes)) {
  if (workers == 0) {
    unsigned available = std::thread::hardware_concurrency();
    workers = std::clamp(available > 1 ? available - 1 : 1, 1u, kMaxWorkers);
  }
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, segments_));
  // Four segments per worker: a worker that is held up (descheduled, say) then has the time
  // the writer spends on the others' segments to catch up before the writer needs its own.
  slots_ = std::vector<Result>(4 * workers);
  // Threads start last, because work() reads slots_ and its size at once.
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ParallelConversion::~ParallelConversion() {
  stop();
}

// A worker in the middle of a segment finishes it before it sees stopping_, so this can wait that
// long. Clearing workers_ makes a second call, from the destructor, harmless.
void ParallelConversion::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

// Joins nothing, as drainTo() may be in stop() on its own thread; the destructor waits for the
// workers.
void ParallelConversion::cancel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cancelled_ = true;
  }
  changed_.notify_all();
}

void ParallelConversion::work() {
  ExtraConverter converter(extra_, offset_);
  for (;;) {
    std::size_t segment = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] {
        return stopping_ || claimed_ == segments_ || claimed_ - written_ < slots_.size();
      });
      if (stopping_ || claimed_ == segments_) return;
      segment = claimed_++;
    }
    // The wait above ensures that the segment which last used this slot has been released, so the
    // result is filled without the lock.
    Result& result = slots_[segment % slots_.size()];
    off_t from = firstMarker_ + static_cast<off_t>(segment) * segmentBytes_;
    result.Problem = converter.run(from, from + segmentBytes_, segment == 0, result, result.Counts);
    {
      std::lock_guard lock(mutex_);
      result.Done = true;
    }
    // Workers and writer wait on the same condition, so waking just one could wake the wrong one.
    changed_.notify_all();
  }
}

std::optional<Failure> ParallelConversion::drainTo(Output& out) {
  // Holding back at most half the slots leaves the workers the other half to fill meanwhile.
  const std::size_t maxHeld = std::max<std::size_t>(slots_.size() / 2, 1);
  for (std::size_t segment = 0; segment < segments_; ++segment) {
    Result& result = slots_[segment % slots_.size()];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return result.Done || cancelled_; });
      if (cancelled_) return std::nullopt;
    }
    // A done result is the writer's alone until written_ moves past it.
    for (std::size_t i = 0; i < result.Used; ++i) {
      pending_.push_back({result.Chunks[i].get(), result.Fill[i]});
      owners_.push_back(segment);
      pendingBytes_ += result.Fill[i];
    }
    counts_.LaterLines += result.Counts.LaterLines;
    counts_.Converted += result.Counts.Converted;
    std::size_t bytes = pendingBytes_;
    // A failed segment counts as the last, so what was held back and the lines before the failure
    // go out first.
    bool last = result.Problem || segment + 1 == segments_;
    // With 8 slots up to 3 segments stay held; the fourth forces out everything pending, or the
    // workers could run out of slots.
    if (out.positioned() && !last && segment + 1 - firstHeld_ < maxHeld) {
      off_t end = out.position() + static_cast<off_t>(pendingBytes_);
      off_t aligned = end / kAlignedWriteBytes * kAlignedWriteBytes;
      bytes = aligned > out.position() ? static_cast<std::size_t>(aligned - out.position()) : 0;
    }
    if (auto failure = writePending(out, bytes)) {
      stop();
      return failure;
    }
    if (result.Problem) {
      stop();
      return std::move(result.Problem);
    }
    // The oldest piece still pending decides how far slots are freed, as its iovec points into its
    // slot's chunks.
    release(owners_.empty() ? segment + 1 : owners_.front());
  }
  return std::nullopt;
}

// bytes must not exceed pendingBytes_. With pieces of 65536, 65536 and 1000 and bytes of 100000,
// one piece goes whole and 34464 of the second, whose other 31072 stay pending under the same
// owner.
std::optional<Failure> ParallelConversion::writePending(Output& out, std::size_t bytes) {
  if (bytes == 0) return std::nullopt;
  std::size_t whole = 0;
  std::size_t sum = 0;
  while (whole < pending_.size() && sum + pending_[whole].iov_len <= bytes) {
    sum += pending_[whole++].iov_len;
  }
  // Written from a copy, because writeSpans() may change the iovecs while pending_ must keep its
  // own.
  spans_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  std::size_t cut = bytes - sum;
  if (cut > 0) spans_.push_back({pending_[whole].iov_base, cut});
  if (auto failure = out.writeSpans(spans_.data(), static_cast<int>(spans_.size()))) {
    return failure;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  owners_.erase(owners_.begin(), owners_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (cut > 0) {
    pending_.front().iov_base = static_cast<char*>(pending_.front().iov_base) + cut;
    pending_.front().iov_len -= cut;
  }
  pendingBytes_ -= bytes;
  return std::nullopt;
}

void ParallelConversion::release(std::size_t segment) {
  if (firstHeld_ == segment) return;
  // Resetting comes before written_ moves: from then on a worker may claim the slot.
  for (; firstHeld_ < segment; ++firstHeld_) slots_[firstHeld_ % slots_.size()].reset();
  {
    std::lock_guard lock(mutex_);
    written_ = segment;
  }
  changed_.notify_all();
}
