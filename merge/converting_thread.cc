#include "converting_thread.h"

#include <system_error>
#include <utility>

#include "original_copy.h"

namespace {

// The pieces written as they come, until the writer gives up.
class StoppableThrough final : public PieceSink {
 public:
  StoppableThrough(Output* out, std::size_t pieceBytes, const std::atomic<bool>& stopping)
      : through_(out, pieceBytes), stopping_(stopping) {}
  Result<char*> newPiece() override {
    if (stopping_) return stopped();
    return through_.newPiece();
  }
  Result<> handOn(char* piece, std::size_t size) override {
    if (stopping_) return stopped();
    return through_.handOn(piece, size);
  }
  Result<> copyFrom(const InputFile& in, off_t pos, off_t len) override {
    if (stopping_) return stopped();
    return through_.copyFrom(in, pos, len);
  }

 private:
  static Failure stopped() { return Failure{kExitIo, "ivlomerge: converting stopped\n"}; }

  WriteThrough through_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

std::unique_ptr<ConvertingThread> ConvertingThread::start(Output& out, const Job& job) {
  std::unique_ptr<ConvertingThread> converting(new ConvertingThread(job));
  ConvertingThread* self = converting.get();
  try {
    converting->thread_ =
        std::thread([self, fd = out.fd(), name = out.name()] { self->run(fd, name); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return converting;
}

ConvertingThread::~ConvertingThread() {
  stop();
}

void ConvertingThread::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void ConvertingThread::run(int fd, std::string name) {
  // A search that fails leaves the conversion to the writer, which meets the failure itself or
  // reads what this search could not.
  Result<OriginalLayout> layout = findOriginalLayout(*job_.Original, job_.ReplacementBytes);
  if (!layout || stopping_) return;
  const off_t start = job_.OriginalStart + layout->Length + (layout->EndsLine ? 0 : 1) +
                      static_cast<off_t>(job_.NoteBytes);
  Output ahead(fd, std::move(name), start);
  partStart_ = start;
  StoppableThrough through(&ahead, job_.Sizes.HandOnBytes, stopping_);
  Result<ExtraCounts> converted =
      convertExtra(*job_.Extra, job_.From, job_.Offset, through, job_.Sizes);
  if (stopping_) return;
  // What came before a failing line is written first, as before any other failure.
  if (auto flushed = ahead.flush(); !flushed) converted = flushed.failure();
  partEnd_ = ahead.position();
  outcome_ = std::move(converted);
}

Result<ExtraCounts> ConvertingThread::finish(Output& out) {
  thread_.join();
  if (partStart_ && outcome_ && *partStart_ == out.position()) {
    Result<ExtraCounts> counts = std::move(*outcome_);
    if (auto moved = out.skipTo(partEnd_); !moved && counts) return moved.failure();
    return counts;
  }
  // The writer's part ended elsewhere, or the thread wrote nothing: the part converted here,
  // over whatever the thread wrote, and the file cut where it ends.
  WriteThrough through(&out, job_.Sizes.HandOnBytes);
  Result<ExtraCounts> converted =
      convertExtra(*job_.Extra, job_.From, job_.Offset, through, job_.Sizes);
  if (partStart_) {
    if (auto cut = out.cutPastPosition(); !cut) return cut.failure();
  }
  return converted;
}

void ConvertingThread::abandon(Output& out) {
  stop();
  out.cutAfterFailure();
}
