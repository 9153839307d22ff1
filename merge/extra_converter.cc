#include "extra_converter.h"

#include <cstring>

#include "line_kinds.h"
#include "number.h"
#include "renumber.h"

namespace {

// Room in front of the data, so a line whose renumbered stamp is wider can be written just
// before where it was read.
constexpr std::size_t kHeadroom = 64;

struct Verdict {
  enum class Kind { Rewrite, Keep, Drop, NeedMore };
  Kind What = Kind::Drop;
  std::size_t Begin = 0;  // the number's span in the line, for Rewrite
  std::size_t End = 0;
  std::int32_t Value = 0;  // the renumbered value, for Rewrite
};

class ExtraConverter {
 public:
  ExtraConverter(const InputFile& in, std::int32_t offset, Output& out, std::size_t capacity)
      : in_(in), offset_(offset), out_(out), buf_(kHeadroom + capacity) {}

  std::optional<Failure> run(off_t from, ExtraCounts& counts);

 private:
  std::optional<Failure> judge(std::string_view line, bool complete, bool first, Verdict& v);
  std::optional<Failure> refill();
  std::optional<Failure> flushKept();
  void keep(std::size_t n);
  void drop(std::size_t n);
  std::optional<Failure> rewrite(std::size_t n, const Verdict& v);
  off_t lineOffset() const { return filePos_ - static_cast<off_t>(end_ - r_); }

  const InputFile& in_;
  std::int32_t offset_;
  Output& out_;
  // Unread input is [r_, end_); kept output waiting to be written is [outBegin_, w_), always
  // at or before r_, so writing a line never overwrites input not yet read.
  std::vector<char> buf_;
  std::size_t r_ = kHeadroom, end_ = kHeadroom, w_ = kHeadroom, outBegin_ = kHeadroom;
  off_t filePos_ = 0;
  bool eof_ = false;
};

std::optional<Failure> ExtraConverter::run(off_t from, ExtraCounts& counts) {
  filePos_ = from;
  eof_ = from >= in_.size();
  bool first = true;
  // Set while the rest of a line longer than the buffer streams through.
  enum class Tail { None, Keep, Drop } tail = Tail::None;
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
      tail == Tail::Keep ? keep(n) : drop(n);
      if (nl != nullptr) tail = Tail::None;
      continue;
    }
    bool complete = nl != nullptr || eof_;
    if (!complete && (r_ > kHeadroom || end_ < buf_.size())) {
      if (auto failure = refill()) return failure;
      continue;
    }
    Verdict v;
    if (auto failure = judge(std::string_view(base + r_, n), complete, first, v)) return failure;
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
    if (v.What == Verdict::Kind::Drop) {
      drop(n);
    } else if (v.What == Verdict::Kind::Keep) {
      keep(n);
    } else if (auto failure = rewrite(n, v)) {
      return failure;
    }
  }
  return flushKept();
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

void ExtraConverter::keep(std::size_t n) {
  if (w_ != r_) std::memmove(buf_.data() + w_, buf_.data() + r_, n);
  w_ += n;
  r_ += n;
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
  if (growth > static_cast<std::ptrdiff_t>(r_ - w_)) {
    // Everything before r_ is read; once the waiting output is written, all of it is free, and
    // starting at 0 leaves the most room for the wider lines that tend to follow.
    if (auto failure = flushKept()) return failure;
    w_ = outBegin_ = 0;
  }
  char* base = buf_.data();
  w_ += rewriteNumber(std::string_view(base + r_, n), v.Begin, v.End, v.Value, base + w_);
  r_ += n;
  return std::nullopt;
}

std::optional<Failure> ExtraConverter::flushKept() {
  std::size_t n = w_ - outBegin_;
  outBegin_ = w_;
  if (n == 0) return std::nullopt;
  return out_.write(std::string_view(buf_.data() + w_ - n, n));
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

}  // namespace

std::optional<Failure> convertExtra(const InputFile& extra, off_t from, std::int32_t offset,
                                    Output& out, ExtraCounts& counts, std::size_t bufferBytes) {
  ExtraConverter converter(extra, offset, out, bufferBytes);
  return converter.run(from, counts);
}
