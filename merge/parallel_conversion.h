// Converting the extra file on several threads while the merge writes: the file is cut into
// segments of about a mebibyte, each converted on its own (a segment owns the lines that start
// in it), and the results are written in file order. The output is exactly what one sequential
// conversion gives, failures included: everything before the failing line is written, then the
// failure is returned. Only a few segments are in flight at a time, so memory stays bounded.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "extra_converter.h"
#include "failure.h"
#include "input_file.h"
#include "output.h"

class ParallelConversion {
 public:
  // Starts converting extra from its first marker line at firstMarker. workers of 0 picks a
  // number from the processors available.
  ParallelConversion(const InputFile& extra, off_t firstMarker, std::int32_t offset,
                     unsigned workers = 0, off_t segmentBytes = off_t{1} << 20);
  // Stops the workers (when drainTo did not run to the end) and waits for them.
  ~ParallelConversion();
  ParallelConversion(const ParallelConversion&) = delete;
  ParallelConversion& operator=(const ParallelConversion&) = delete;

  // Writes the converted segments to out in order; to a positioned output in pieces that end on
  // aligned offsets, holding back a segment's last bytes until the next one arrives. Returns the
  // first failure, a segment's or out's; then nothing after it is written. After cancel() it
  // returns early, with nothing.
  std::optional<Failure> drainTo(Output& out);

  // Makes drainTo, running on another thread, stop soon; for a caller that has given up on the
  // result.
  void cancel();

  // The counts over all segments, once drainTo has succeeded.
  const ExtraCounts& counts() const { return counts_; }

 private:
  // One segment's result, gathered in chunks that are kept for the next segment in the slot.
  class Result final : public SpanSink {
   public:
    std::optional<Failure> writeSpans(struct iovec* spans, int count) override;
    void reset();
    std::vector<std::unique_ptr<char[]>> Chunks;
    std::vector<std::size_t> Fill;
    std::size_t Used = 0;  // chunks holding data
    ExtraCounts Counts;
    std::optional<Failure> Problem;
    bool Done = false;
  };

  void work();
  void stop();
  // Writes the first bytes of pending_, and forgets them.
  std::optional<Failure> writePending(Output& out, std::size_t bytes);
  // Frees the slots of the segments before segment whose results are all written.
  void release(std::size_t segment);

  const InputFile& extra_;
  const off_t firstMarker_;
  const std::int32_t offset_;
  const off_t segmentBytes_;
  const std::size_t segments_;
  std::vector<Result> slots_;  // segment i's result lives in slot i % size
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t claimed_ = 0;  // segments handed to workers
  std::size_t written_ = 0;  // segments written out, their slots free again
  bool stopping_ = false;
  bool cancelled_ = false;
  ExtraCounts counts_;
  // The writer's: results not yet written, each piece with the segment that holds it, and the
  // first segment whose slot is not yet free.
  std::vector<struct iovec> pending_;
  std::vector<std::size_t> owners_;
  std::size_t pendingBytes_ = 0;
  std::size_t firstHeld_ = 0;
  std::vector<struct iovec> spans_;  // the writer's, for one write
  std::vector<std::thread> workers_;
};
