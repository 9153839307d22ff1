#include "extra_converter.h"

#include <sys/uio.h>

#include <cstring>

#include "line_kinds.h"
#include "number.h"
#include "renumber.h"

ExtraConverter::ExtraConverter(const InputFile& in, std::int32_t offset, std::size_t bufferBytes)
    : in_(in), offset_(offset), buf_(kHeadroom + bufferBytes) {}

std::optional<Failure> ExtraConverter::run(off_t from, off_t to, bool first, SpanSink& out,
                                           ExtraCounts& counts) {
  out_ = &out;
  r_ = end_ = w_ = outBegin_ = kHeadroom;
  runCount_ = 0;
  // Set while the rest of a line streams through: one longer than the buffer, or at the start
  // the end of the line the byte before from belongs to, which is not this run's.
  enum class Tail { None, Keep, Drop } tail = Tail::None;
  if (!first && from > 0) {
    --from;
    tail = Tail::Drop;
  }
  filePos_ = from;
  eof_ = from >= in_.size();
  for (;;) {
    if (r_ == end_) {
      if (eof_) break;
      if (auto failure = refill()) return failure;
      continue;
    }
    char* base = buf_.data();
    auto* nl = static_cast<const char*>(std::memchr(base + r_, '\n', end_ - r_));
    std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl + 1 - (base + r_)) : end_ - r_;
    if (tail != Tail::None) {
      if (tail == Tail::Drop) {
        drop(n);
      } else if (auto failure = keep(n)) {
        return failure;
      }
      if (nl != nullptr) tail = Tail::None;
      continue;
    }
    if (lineOffset() >= to) break;
    bool complete = nl != nullptr || eof_;
    if (!complete && (r_ > kHeadroom || end_ < buf_.size())) {
      if (auto failure = refill()) return failure;
      continue;
    }
    Verdict v;
    if (auto failure = judge(std::string_view(base + r_, n), complete, first, v)) {
      // What came before the bad line is written, as a line-by-line merge would have.
      if (auto unwritten = flushKept()) return unwritten;
      return failure;
    }
    if (v.What == Verdict::Kind::NeedMore) {
      buf_.resize(buf_.size() * 2);
      if (auto failure = refill()) return failure;
      continue;
    }
    if (!first) {
      ++counts.LaterLines;
      counts.Converted += v.What != Verdict::Kind::Drop;
    }
    first = false;
    if (!complete) tail = v.What == Verdict::Kind::Drop ? Tail::Drop : Tail::Keep;
    if (auto failure = take(n, v)) return failure;
  }
  return flushKept();
}

std::optional<Failure> ExtraConverter::take(std::size_t n, const Verdict& v) {
  switch (v.What) {
    case Verdict::Kind::Drop:
      drop(n);
      return std::nullopt;
    case Verdict::Kind::Keep:
      return keep(n);
    default:
      return rewrite(n, v);
  }
}

std::optional<Failure> ExtraConverter::judge(std::string_view line, bool complete, bool first,
                                             Verdict& v) {
  std::size_t at = first ? kMarkerNumberAt : stampDigitsAt(line);
  if (at == std::string_view::npos) {
    v.What = Verdict::Kind::Drop;
    return std::nullopt;
  }
  NumberRead number = readNumber(line, at);
  if (!complete && number.AtEnd) {
    v.What = Verdict::Kind::NeedMore;
    return std::nullopt;
  }
  if (number.Status == NumberStatus::Missing) {
    v.What = Verdict::Kind::Keep;
    return std::nullopt;
  }
  if (number.Status == NumberStatus::Overflow) {
    return rangeFailure(in_.name(), in_.lineNumberAt(lineOffset()),
                        "snapshot number does not fit in 32 bits");
  }
  std::optional<std::int32_t> raised = addOffset(number.Value, offset_);
  if (!raised) {
    return rangeFailure(in_.name(), in_.lineNumberAt(lineOffset()),
                        "renumbered snapshot number does not fit in 32 bits");
  }
  v = Verdict{Verdict::Kind::Rewrite, at, number.End, *raised};
  return std::nullopt;
}

std::optional<Failure> ExtraConverter::startRunAtRead() {
  if (w_ == r_) return std::nullopt;
  if (w_ != outBegin_) {
    if (runCount_ == kMaxRuns) {
      if (auto failure = flushKept()) return failure;
    } else {
      runs_[runCount_++] = iovec{buf_.data() + outBegin_, w_ - outBegin_};
    }
  }
  outBegin_ = w_ = r_;
  return std::nullopt;
}

std::optional<Failure> ExtraConverter::keep(std::size_t n) {
  if (auto failure = startRunAtRead()) return failure;
  w_ += n;
  r_ += n;
  return std::nullopt;
}

void ExtraConverter::drop(std::size_t n) {
  r_ += n;
  // With nothing waiting, later lines can stay where they are instead of moving up.
  if (w_ == outBegin_) w_ = outBegin_ = r_;
}

std::optional<Failure> ExtraConverter::rewrite(std::size_t n, const Verdict& v) {
  char text[kMaxNumberText];
  auto width = static_cast<std::ptrdiff_t>(formatSnapshotNumber(v.Value, text));
  std::ptrdiff_t growth = width - static_cast<std::ptrdiff_t>(v.End - v.Begin);
  char* base = buf_.data();
  if (growth <= 0) {
    // Fits where it was read.
    if (auto failure = startRunAtRead()) return failure;
    if (growth == 0) {
      std::memcpy(base + r_ + v.Begin, text, static_cast<std::size_t>(width));
      w_ += n;
      r_ += n;
      return std::nullopt;
    }
  } else if (growth > static_cast<std::ptrdiff_t>(r_ - w_)) {
    // Everything before r_ is read; once the waiting output is written all of it is free, and
    // starting at 0 leaves room for the wider lines that tend to follow.
    if (auto failure = flushKept()) return failure;
    w_ = outBegin_ = 0;
  }
  w_ += rewriteNumber(std::string_view(base + r_, n), v.Begin, v.End, v.Value, base + w_);
  r_ += n;
  return std::nullopt;
}

std::optional<Failure> ExtraConverter::flushKept() {
  int count = runCount_;
  runs_[count++] = iovec{buf_.data() + outBegin_, w_ - outBegin_};
  runCount_ = 0;
  outBegin_ = w_;
  return out_->writeSpans(runs_, count);
}

std::optional<Failure> ExtraConverter::refill() {
  if (auto failure = flushKept()) return failure;
  std::size_t rest = end_ - r_;
  if (r_ != kHeadroom) std::memmove(buf_.data() + kHeadroom, buf_.data() + r_, rest);
  r_ = w_ = outBegin_ = kHeadroom;
  end_ = kHeadroom + rest;
  std::size_t got = 0;
  if (auto failure = in_.readAt(filePos_, buf_.data() + end_, buf_.size() - end_, got)) {
    return failure;
  }
  filePos_ += static_cast<off_t>(got);
  end_ += got;
  eof_ = filePos_ >= in_.size();
  return std::nullopt;
}

std::optional<Failure> convertExtra(const InputFile& extra, off_t from, off_t to, bool first,
                                    std::int32_t offset, SpanSink& out, ExtraCounts& counts,
                                    std::size_t bufferBytes) {
  ExtraConverter converter(extra, offset, bufferBytes);
  return converter.run(from, to, first, out, counts);
}
