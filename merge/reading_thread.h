// The merge's reading, on a thread of its own ahead of the writing: first the search for the
// original's count lines, then the conversion of the extra file. The writer copies the original
// as far as the search has come, and takes the converted pieces as they are ready: into a
// regular file already while it copies the original, at the place where the original's part
// will end (known once the search is done); into anything else (a pipe, a file with data past
// where the writing starts) after it. All writing stays on the writer's thread, since two
// writers of one file would only wait for its lock. Inputs small enough (kInTurnBytes) are
// merged without this thread (merge.h).
// Gain: the thread and write_ahead lines of speed_switches.h.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "extra_converter.h"
#include "failure.h"
#include "input_file.h"
#include "output.h"

// A count line of the original: [Start, End), End just past its newline.
struct CountLineSpan {
  off_t Start = 0;
  off_t End = 0;
};

// What the original's contribution will be.
struct OriginalLayout {
  off_t Length = 0;      // bytes in all
  bool EndsLine = true;  // whether the last of them is a newline
};

class ReadingThread {
 public:
  // What the conversion starts from: the extra file's first marker line, and the offset.
  struct Conversion {
    const InputFile* Extra = nullptr;
    off_t From = 0;
    std::int32_t Offset = 0;
  };

  // Starts searching original for its count lines, which are replaced by lines of
  // replacementBytes bytes, and then, when conversion is given, converting (see convertExtra).
  // Fails with status 71 when the system cannot start a thread.
  static Result<std::unique_ptr<ReadingThread>> start(const InputFile& original,
                                                      std::size_t replacementBytes,
                                                      std::optional<Conversion> conversion);

  // Starts converting at once, for a writer that copies the original itself: into pieces of
  // sizes.HandOnBytes, at most pieces of them converted and not yet written. Only drainTo may
  // be called on it. Fails with status 71 when the system cannot start a thread.
  static Result<std::unique_ptr<ReadingThread>> startConversion(const Conversion& conversion,
                                                                const ConversionSizes& sizes,
                                                                std::size_t pieces);
  // Stops the thread's work, when it has not ended, and waits for it.
  ~ReadingThread();
  ReadingThread(const ReadingThread&) = delete;
  ReadingThread& operator=(const ReadingThread&) = delete;

  struct Step {
    std::optional<CountLineSpan> CountLine;  // the next count line, when one is known
    off_t Searched = 0;                      // otherwise: no other starts before this
    std::optional<OriginalLayout> Layout;    // and once the search has ended, the layout
  };
  // Waits for the next count line, or for the search to pass want, or to end.
  Result<Step> nextCountLine(off_t want);

  // The original's layout, once the search has ended without a failure.
  std::optional<OriginalLayout> layout();

  // Writes to out the converted pieces that are ready, in order, without waiting for more.
  Result<> writeReady(Output& out);

  // Writes the rest of the converted extra file to out, in order, and returns the counts; or
  // the first failure, the conversion's (once everything before its line is written) or a
  // write's.
  Result<ExtraCounts> drainTo(Output& out);

 private:
  // Both sides' state, under Mutex.
  class Shared final : public PieceSink {
   public:
    Result<char*> newPiece() override;
    Result<> handOn(char* piece, std::size_t size) override;
    Result<> copyFrom(const InputFile& in, off_t pos, off_t len) override;

    // Both false when the writer has given up.
    bool foundCountLine(const CountLineSpan& line);
    bool searched(off_t to);

    struct Item {
      char* Piece = nullptr;  // a piece of Size bytes, or else Length bytes of In from From
      std::size_t Size = 0;
      const InputFile* In = nullptr;
      off_t From = 0;
      off_t Length = 0;
    };

    std::mutex Mutex;
    std::condition_variable Changed;
    bool Stopping = false;  // the writer has given up
    std::deque<CountLineSpan> CountLines;
    off_t Searched = 0;
    std::optional<Result<OriginalLayout>> Layout;  // set when the search has ended
    std::vector<std::unique_ptr<char[]>> Buffers;
    std::vector<char*> Free;
    // A converter that finds no free buffer waits until this many are free, so that the
    // writer, who frees them one at a time, wakes it once for several.
    std::size_t Refill = 1;
    bool WaitingForFree = false;
    std::deque<Item> Items;
    std::optional<Result<ExtraCounts>> Outcome;  // set when the conversion has ended

   private:
    Result<> push(const Item& item);
  };

  ReadingThread() = default;
  // Makes the pieces' buffers and starts the thread on work.
  static Result<std::unique_ptr<ReadingThread>> launch(std::unique_ptr<ReadingThread> reading,
                                                       std::size_t bufferBytes, std::size_t buffers,
                                                       std::function<void(ReadingThread*)> work);
  void run(const InputFile& original, std::size_t replacementBytes,
           std::optional<Conversion> conversion);
  void convert(const Conversion& conversion, const ConversionSizes& sizes);
  Result<OriginalLayout> search(const InputFile& original, std::size_t replacementBytes);
  // Writes the next piece to out; waits for one when wait is set. Returns false when there was
  // none to write.
  Result<bool> writeNext(Output& out, bool wait);
  Result<> writePiece(Output& out, char* piece, std::size_t size);
  void free(char* piece);
  void stop();

  Shared shared_;
  std::thread thread_;
};
