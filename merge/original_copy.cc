#include "original_copy.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_scan.h"
#include "line_kinds.h"

namespace {

constexpr std::size_t kScanBytes = std::size_t{1} << 16;
// How far the scan goes between reports of its progress.
constexpr off_t kReportStep = off_t{1} << 20;
// Count lines found but not yet copied; the scanner waits beyond that.
constexpr std::size_t kMaxPending = 1024;
// The copy waits for the scan to be this far ahead, so it copies in few, large calls.
constexpr off_t kCopyStep = off_t{4} << 20;

struct CountLine {
  off_t Start = 0;
  off_t End = 0;  // just past its newline
};

// Looks for the count lines on a thread of its own, ahead of the copy, and reports them in file
// order together with how far it has looked.
class CountLineScanner {
 public:
  // replacementBytes: the length of the line that replaces each count line.
  CountLineScanner(const InputFile& in, std::size_t replacementBytes,
                   const std::function<void(const OriginalLayout&)>& onLayout)
      : in_(in),
        replacementBytes_(static_cast<off_t>(replacementBytes)),
        onLayout_(onLayout),
        thread_([this] { scan(); }) {}
  ~CountLineScanner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CountLineScanner(const CountLineScanner&) = delete;
  CountLineScanner& operator=(const CountLineScanner&) = delete;

  struct Step {
    std::optional<CountLine> Line;  // the next count line, when one is known
    off_t ScannedTo = 0;            // otherwise: no count line starts before this
    bool Finished = false;          // and the scan is complete
    std::optional<Failure> Problem;
  };

  // Waits for the next count line, or for the scan to reach want or its end.
  Step next(off_t want) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return !found_.empty() || scannedTo_ >= want || finished_ || problem_; });
    Step step;
    if (problem_) {
      step.Problem = std::move(problem_);
      return step;
    }
    if (!found_.empty()) {
      step.Line = found_.front();
      found_.pop_front();
      changed_.notify_all();
      return step;
    }
    step.ScannedTo = scannedTo_;
    step.Finished = finished_;
    return step;
  }

 private:
  void scan();
  std::optional<Failure> scanAll();
  std::optional<Failure> announceLayout();
  // Both false when the copy has stopped listening.
  bool report(const CountLine& line);
  bool reportScanned(off_t to);

  const InputFile& in_;
  const off_t replacementBytes_;
  const std::function<void(const OriginalLayout&)>& onLayout_;
  // Kept by the scanning thread alone, for the layout.
  off_t lengthChange_ = 0;  // replacements' lengths less the replaced lines'
  off_t lastCountLineEnd_ = -1;
  bool complete_ = false;  // the scan went to the end
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<CountLine> found_;
  off_t scannedTo_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  std::optional<Failure> problem_;
  std::thread thread_;  // last, so it starts once the members above exist
};

void CountLineScanner::scan() {
  std::optional<Failure> failure = scanAll();
  if (!failure && complete_ && onLayout_) failure = announceLayout();
  std::lock_guard lock(mutex_);
  if (failure) problem_ = std::move(failure);
  finished_ = true;
  scannedTo_ = in_.size();
  changed_.notify_all();
}

std::optional<Failure> CountLineScanner::announceLayout() {
  OriginalLayout layout;
  layout.Length = in_.size() + lengthChange_;
  // A replaced count line brings its own newline.
  if (in_.size() > 0 && lastCountLineEnd_ != in_.size()) {
    char last = 0;
    std::size_t got = 0;
    if (auto failure = in_.readAt(in_.size() - 1, &last, 1, got)) return failure;
    layout.EndsLine = last == '\n';
  }
  onLayout_(layout);
  return std::nullopt;
}

bool CountLineScanner::report(const CountLine& line) {
  lengthChange_ += replacementBytes_ - (line.End - line.Start);
  lastCountLineEnd_ = line.End;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || found_.size() < kMaxPending; });
  if (stopping_) return false;
  found_.push_back(line);
  changed_.notify_all();
  return true;
}

bool CountLineScanner::reportScanned(off_t to) {
  std::lock_guard lock(mutex_);
  scannedTo_ = to;
  changed_.notify_all();
  return !stopping_;
}

std::optional<Failure> CountLineScanner::scanAll() {
  // A count line is the first line, or a newline followed by the prefix. Each read overlaps the
  // one before by one byte less than that, so no match is cut in two.
  const std::size_t need = kCountPrefix.size() + 1;
  std::vector<char> buf(kScanBytes);
  std::size_t got = 0;
  if (auto failure = in_.readAt(0, buf.data(), kCountPrefix.size(), got)) return failure;
  off_t pos = 0;
  off_t reported = 0;
  if (isCountLine(std::string_view(buf.data(), got))) {
    off_t end = 0;
    if (auto failure = findLineEnd(in_, 0, end)) return failure;
    if (!report(CountLine{0, end})) return std::nullopt;
    pos = end - 1;
  }
  while (pos + static_cast<off_t>(need) <= in_.size()) {
    if (auto failure = in_.readAt(pos, buf.data(), buf.size(), got)) return failure;
    std::size_t at = findNewlineThen(buf.data(), got, kCountPrefix);
    if (at != got) {
      CountLine line;
      line.Start = pos + static_cast<off_t>(at) + 1;
      if (auto failure = findLineEnd(in_, line.Start, line.End)) return failure;
      if (!report(line)) return std::nullopt;
      // The count line's own newline may start the next match.
      pos = line.End - 1;
      continue;
    }
    if (pos + static_cast<off_t>(got) >= in_.size()) break;
    pos += static_cast<off_t>(got - (need - 1));
    if (pos - reported >= kReportStep) {
      if (!reportScanned(pos)) return std::nullopt;
      reported = pos;
    }
  }
  complete_ = true;
  return std::nullopt;
}

}  // namespace

std::optional<Failure> copyOriginal(const InputFile& original, std::int32_t lastSnapshot,
                                    Output& out,
                                    const std::function<void(const OriginalLayout&)>& onLayout) {
  std::string countLine = std::string(kCountPrefix) + std::to_string(lastSnapshot) + "\n";
  CountLineScanner scanner(original, countLine.size(), onLayout);
  off_t copied = 0;
  for (;;) {
    CountLineScanner::Step step = scanner.next(copied + kCopyStep);
    if (step.Problem) return step.Problem;
    if (step.Line) {
      if (auto failure = out.copyFrom(original, copied, step.Line->Start - copied)) {
        return failure;
      }
      if (auto failure = out.write(countLine)) return failure;
      copied = step.Line->End;
      continue;
    }
    if (step.ScannedTo > copied) {
      if (auto failure = out.copyFrom(original, copied, step.ScannedTo - copied)) {
        return failure;
      }
      copied = step.ScannedTo;
    }
    if (step.Finished) return std::nullopt;
  }
}
