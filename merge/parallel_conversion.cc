#include "parallel_conversion.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 16;
constexpr unsigned kMaxWorkers = 4;

}  // namespace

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

void ParallelConversion::Result::reset() {
  Used = 0;
  Counts = ExtraCounts{};
  Problem.reset();
  Done = false;
}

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
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ParallelConversion::~ParallelConversion() {
  stop();
}

void ParallelConversion::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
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
    Result& result = slots_[segment % slots_.size()];
    off_t from = firstMarker_ + static_cast<off_t>(segment) * segmentBytes_;
    result.Problem = converter.run(from, from + segmentBytes_, segment == 0, result, result.Counts);
    {
      std::lock_guard lock(mutex_);
      result.Done = true;
    }
    changed_.notify_all();
  }
}

std::optional<Failure> ParallelConversion::drainTo(Output& out) {
  for (std::size_t segment = 0; segment < segments_; ++segment) {
    Result& result = slots_[segment % slots_.size()];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return result.Done; });
    }
    // A done result is the writer's alone until written_ moves past it.
    spans_.clear();
    for (std::size_t i = 0; i < result.Used; ++i)
      spans_.push_back({result.Chunks[i].get(), result.Fill[i]});
    if (auto failure = out.writeSpans(spans_.data(), static_cast<int>(spans_.size()))) {
      stop();
      return failure;
    }
    if (result.Problem) {
      stop();
      return std::move(result.Problem);
    }
    counts_.LaterLines += result.Counts.LaterLines;
    counts_.Converted += result.Counts.Converted;
    result.reset();
    {
      std::lock_guard lock(mutex_);
      ++written_;
    }
    changed_.notify_all();
  }
  return std::nullopt;
}
