#include "write_ahead.h"

#include "speed_switches.h"

WriteAhead::WriteAhead(Output& out, bool extraPart, off_t originalStart, std::size_t noteBytes)
    : out_(out),
      state_(kWriteAhead && extraPart && out.allowsPositioned() ? State::Waiting : State::Off),
      originalStart_(originalStart),
      noteBytes_(noteBytes) {}

void WriteAhead::advance(ReadingThread& reading) {
  if (state_ == State::Waiting) {
    std::optional<OriginalLayout> layout = reading.layout();
    if (!layout) return;
    // A last line without its newline gets one before the note line.
    ahead_.emplace(out_.fd(), out_.name(),
                   originalStart_ + layout->Length + (layout->EndsLine ? 0 : 1) +
                       static_cast<off_t>(noteBytes_));
    state_ = State::Writing;
  }
  if (state_ != State::Writing) return;
  if (auto written = reading.writeReady(*ahead_); !written) {
    failure_ = written.failure();
    state_ = State::Failed;
  }
}

Result<ExtraCounts> WriteAhead::finish(ReadingThread& reading) {
  advance(reading);
  if (state_ == State::Off || state_ == State::Waiting) return reading.drainTo(out_);
  Result<ExtraCounts> counts = state_ == State::Failed ? *failure_ : reading.drainTo(*ahead_);
  // The file holds the extra's part, or what of it came before the failure.
  if (auto moved = out_.skipTo(ahead_->position()); !moved && counts) return moved.failure();
  return counts;
}
