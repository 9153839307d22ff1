/*
 * One background thread searches the original for count lines and then converts the extra file,
 * while the caller's thread does all the writing. The search queues line spans and publishes its
 * progress and the final layout. The conversion fills buffers taken from a free list and queues
 * them as items, and the writer pops each item, writes it and returns its buffer. One mutex and
 * one condition variable serve both directions, so each wait tests its own predicate. Setting
 * Stopping ends the thread's waits, which lets the writer join it at any point.
 */
#include "reading_thread.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "file_scan.h"
#include "input_view.h"
#include "line_kinds.h"

namespace {

// Pieces converted but not yet written, at most (one more is being filled).
constexpr std::size_t kWaitingPieces = 7;
// Count lines found but not yet copied, at most; the search waits beyond that.
constexpr std::size_t kWaitingCountLines = 1024;
// How far the search goes between reports of its progress.
constexpr off_t kSearchStep = off_t{1} << 20;

Failure stopped() {
  return Failure{kExitIo, "ivlomerge: reading stopped\n"};
}

}  // namespace

Result<std::unique_ptr<ReadingThread>> ReadingThread::start(const InputFile& original,
                                                            std::size_t replacementBytes,
                                                            std::optional<Conversion> conversion) {
  // With a conversion, eight buffers: seven waiting and one being filled. The search needs none.
  return launch(std::unique_ptr<ReadingThread>(new ReadingThread), kHandOnBytes + kPieceSlack,
                conversion ? kWaitingPieces + 1 : 0,
                [&original, replacementBytes, conversion](ReadingThread* self) {
                  // The original is captured by reference and the extra file by pointer, so both
                  // must outlive the thread.
                  self->run(original, replacementBytes, conversion);
                });
}

Result<std::unique_ptr<ReadingThread>> ReadingThread::startConversion(const Conversion& conversion,
                                                                      const ConversionSizes& sizes,
                                                                      std::size_t pieces) {
  std::unique_ptr<ReadingThread> reading(new ReadingThread);
  // At least 1, because a threshold of 0 would let newPiece stop waiting with the free list still
  // empty. Eight pieces give 4. With no pieces at all the converter would wait until stopped.
  reading->shared_.Refill = std::max<std::size_t>(1, pieces / 2);
  return launch(std::move(reading), sizes.HandOnBytes + kPieceSlack, pieces,
                [conversion, sizes](ReadingThread* self) { self->convert(conversion, sizes); });
}

Result<std::unique_ptr<ReadingThread>> ReadingThread::launch(
    std::unique_ptr<ReadingThread> reading, std::size_t bufferBytes, std::size_t buffers,
    std::function<void(ReadingThread*)> work) {
  Shared& shared = reading->shared_;
  for (std::size_t i = 0; i < buffers; ++i) {
    // Buffers owns the memory; Free and the queued items only carry bare pointers into it.
    shared.Buffers.emplace_back(new char[bufferBytes]);
    shared.Free.push_back(shared.Buffers.back().get());
  }
  // The object stays at this heap address while the unique_ptr to it is moved to the caller.
  ReadingThread* self = reading.get();
  try {
    reading->thread_ = std::thread([self, work = std::move(work)] { work(self); });
  } catch (const std::system_error& error) {
    return Failure{kExitOs, std::string("ivlomerge: cannot start a thread: ") +
                                std::strerror(error.code().value()) + "\n"};
  }
  return reading;
}

ReadingThread::~ReadingThread() {
  stop();
}

void ReadingThread::stop() {
  {
    std::lock_guard lock(shared_.Mutex);
    // Set under the mutex, so a thread that has just tested its predicate cannot miss the wake-up.
    shared_.Stopping = true;
  }
  shared_.Changed.notify_all();
  // Not joinable after drainTo has joined, after an earlier stop, or when the thread never
  // started.
  if (thread_.joinable()) thread_.join();
}

void ReadingThread::run(const InputFile& original, std::size_t replacementBytes,
                        std::optional<Conversion> conversion) {
  Result<OriginalLayout> layout = search(original, replacementBytes);
  const bool convert = layout && conversion;
  {
    std::lock_guard lock(shared_.Mutex);
    shared_.Searched = original.size();
    shared_.Layout = std::move(layout);
    // Without a conversion to run, empty counts let drainTo finish. A failed search is reported by
    // nextCountLine instead.
    if (!convert) shared_.Outcome = ExtraCounts{};
  }
  shared_.Changed.notify_all();
  if (!convert) return;
  Result<ExtraCounts> outcome =
      convertExtra(*conversion->Extra, conversion->From, conversion->Offset, shared_);
  {
    std::lock_guard lock(shared_.Mutex);
    shared_.Outcome = std::move(outcome);
  }
  shared_.Changed.notify_all();
}

// No search runs here, so Layout is never set and nextCountLine could wait forever.
void ReadingThread::convert(const Conversion& conversion, const ConversionSizes& sizes) {
  Result<ExtraCounts> outcome =
      convertExtra(*conversion.Extra, conversion.From, conversion.Offset, shared_, sizes);
  {
    std::lock_guard lock(shared_.Mutex);
    shared_.Outcome = std::move(outcome);
  }
  shared_.Changed.notify_all();
}

Result<OriginalLayout> ReadingThread::search(const InputFile& original,
                                             std::size_t replacementBytes) {
  InputView view(original);
  const off_t size = original.size();
  OriginalLayout layout;
  layout.Length = size;
  off_t lastEnd = -1;
  for (off_t pos = 0; pos < size;) {
    const off_t stepEnd = std::min(size, pos + kSearchStep);
    Result<off_t> start = findLineStart(view, pos, stepEnd, kCountPrefix);
    if (!start) return start.failure();
    if (*start < 0) {
      pos = stepEnd;
      if (!shared_.searched(pos)) return stopped();
      continue;
    }
    Result<off_t> end = findLineEnd(view, *start);
    if (!end) return end.failure();
    // Swaps the old line's length for the new one: in a 1000-byte original, a 20-byte count line
    // replaced by 25 bytes gives 1005.
    layout.Length += static_cast<off_t>(replacementBytes) - (*end - *start);
    lastEnd = *end;
    if (!shared_.foundCountLine(CountLineSpan{*start, *end})) return stopped();
    pos = *end;
  }
  // A replaced count line brings its own newline.
  if (size > 0 && lastEnd != size) {
    // Reached only when the original's last byte is kept; an empty original leaves EndsLine true.
    char last = 0;
    if (auto got = original.readAt(size - 1, &last, 1); !got) return got.failure();
    layout.EndsLine = last == '\n';
  }
  return layout;
}

bool ReadingThread::Shared::foundCountLine(const CountLineSpan& line) {
  std::unique_lock lock(Mutex);
  // A full queue blocks the search until the writer takes a line.
  Changed.wait(lock, [this] { return Stopping || CountLines.size() < kWaitingCountLines; });
  if (Stopping) return false;
  CountLines.push_back(line);
  Changed.notify_all();
  return true;
}

bool ReadingThread::Shared::searched(off_t to) {
  std::lock_guard lock(Mutex);
  Searched = to;
  Changed.notify_all();
  return !Stopping;
}

Result<ReadingThread::Step> ReadingThread::nextCountLine(off_t want) {
  std::unique_lock lock(shared_.Mutex);
  shared_.Changed.wait(lock, [&] {
    return !shared_.CountLines.empty() || shared_.Searched >= want || shared_.Layout;
  });
  Step step;
  // Queued lines go first, even after a failed search. A line is queued before Searched moves past
  // its start, so an empty queue means no untaken line starts before Searched.
  if (!shared_.CountLines.empty()) {
    step.CountLine = shared_.CountLines.front();
    shared_.CountLines.pop_front();
    shared_.Changed.notify_all();
    return step;
  }
  step.Searched = shared_.Searched;
  if (shared_.Layout) {
    if (!*shared_.Layout) return shared_.Layout->failure();
    step.Layout = **shared_.Layout;
  }
  return step;
}

std::optional<OriginalLayout> ReadingThread::layout() {
  std::lock_guard lock(shared_.Mutex);
  // Empty both while the search runs and after it failed; nextCountLine tells the two apart.
  if (!shared_.Layout || !*shared_.Layout) return std::nullopt;
  return **shared_.Layout;
}

Result<char*> ReadingThread::Shared::newPiece() {
  std::unique_lock lock(Mutex);
  if (Free.empty()) {
    WaitingForFree = true;
    // Waits for Refill buffers, not just one, once the list has run dry.
    Changed.wait(lock, [this] { return Stopping || Free.size() >= Refill; });
    WaitingForFree = false;
  }
  if (Stopping) return stopped();
  char* piece = Free.back();
  Free.pop_back();
  return piece;
}

Result<> ReadingThread::Shared::push(const Item& item) {
  {
    std::lock_guard lock(Mutex);
    if (Stopping) return stopped();
    // This queue has no limit of its own: pieces are bounded by the buffers, and copy items hold
    // none.
    Items.push_back(item);
  }
  Changed.notify_all();
  return {};
}

Result<> ReadingThread::Shared::handOn(char* piece, std::size_t size) {
  Item item;
  item.Piece = piece;
  item.Size = size;
  return push(item);
}

Result<> ReadingThread::Shared::copyFrom(const InputFile& in, off_t pos, off_t len) {
  Item item;
  // Only the pointer is queued, so the file must stay open until the writer has copied the range.
  item.In = &in;
  item.From = pos;
  item.Length = len;
  return push(item);
}

Result<bool> ReadingThread::writeNext(Output& out, bool wait) {
  Shared::Item item;
  {
    std::unique_lock lock(shared_.Mutex);
    if (wait) {
      shared_.Changed.wait(lock, [this] { return !shared_.Items.empty() || shared_.Outcome; });
    }
    // Items are tested before the outcome, so everything converted ahead of a failure is still
    // written.
    if (shared_.Items.empty()) return false;
    item = shared_.Items.front();
    shared_.Items.pop_front();
  }
  Result<> written;
  // Written outside the lock, so the conversion goes on meanwhile. Order holds because a single
  // thread pops and writes.
  if (item.Piece != nullptr) {
    written = writePiece(out, item.Piece, item.Size);
  } else {
    written = out.copyFrom(*item.In, item.From, item.Length);
  }
  if (!written) {
    stop();
    return written.failure();
  }
  return true;
}

Result<> ReadingThread::writePiece(Output& out, char* piece, std::size_t size) {
  struct iovec span = {piece, size};
  Result<> written = out.writeSpans(&span, 1);
  // Returned even when the write failed. The converter may refill the buffer from here on.
  free(piece);
  return written;
}

void ReadingThread::free(char* piece) {
  bool wake = false;
  {
    std::lock_guard lock(shared_.Mutex);
    shared_.Free.push_back(piece);
    // With Refill at 4, the first three buffers returned to an empty list wake nobody and the
    // fourth does.
    wake = shared_.WaitingForFree && shared_.Free.size() >= shared_.Refill;
  }
  if (wake) shared_.Changed.notify_all();
}

Result<> ReadingThread::writeReady(Output& out) {
  for (;;) {
    Result<bool> wrote = writeNext(out, false);
    if (!wrote) return wrote.failure();
    // Nothing ready also covers a conversion that has ended, whose failure is left for drainTo to
    // return.
    if (!*wrote) return {};
  }
}

Result<ExtraCounts> ReadingThread::drainTo(Output& out) {
  for (;;) {
    Result<bool> wrote = writeNext(out, true);
    if (!wrote) return wrote.failure();
    if (*wrote) continue;
    // Getting here means the queue is empty and the outcome is set, so the join is short. The
    // outcome is moved out and the thread joined, so drainTo can run to its end only once.
    thread_.join();
    std::lock_guard lock(shared_.Mutex);
    return std::move(*shared_.Outcome);
  }
}
