// The second thread of a merge in turn into a regular file (Output::allowsPositioned): while
// the writer copies the original, it finds where the extra's part will start, by the same
// search of the original, then converts that part and writes it there itself, through a
// positioned Output of its own, a window and two pieces at a time as the writer's own
// conversion would. Two writers of one file share its lock, but the conversion's reading and
// renumbering, done by now, no longer wait for the copy.
//
// The result is what writing the parts one after the other gives, failures included: the
// thread's failure is reported only once the writer's part has been written without one; a
// failure of the writer stops the thread and cuts off what it wrote. Where the writer's part
// does not end where the thread's search said (the original changed meanwhile), the writer
// converts the extra's part again after its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "extra_converter.h"
#include "failure.h"
#include "input_file.h"
#include "output.h"

class ConvertingThread {
 public:
  struct Job {
    const InputFile* Original = nullptr;
    std::size_t ReplacementBytes = 0;  // each count line of the original becomes this long
    off_t OriginalStart = 0;           // where the original's part starts in the output
    std::size_t NoteBytes = 0;         // the note line between the parts
    const InputFile* Extra = nullptr;  // converted from its first marker line, at From
    off_t From = 0;
    std::int32_t Offset = 0;
    ConversionSizes Sizes;  // the reading and the pieces, as the writer's own conversion's
  };

  // Starts the thread for out (which must allow positioned Outputs); null when the system
  // refuses a thread, and then the writer converts the extra's part itself.
  static std::unique_ptr<ConvertingThread> start(Output& out, const Job& job);
  // Stops the thread, when it has not ended, and waits for it.
  ~ConvertingThread();
  ConvertingThread(const ConvertingThread&) = delete;
  ConvertingThread& operator=(const ConvertingThread&) = delete;

  // Once the writer has written the original's part and the note line to out: the extra's
  // counts, or the first failure of its part. Afterwards out's descriptor is at the end of what
  // was written.
  Result<ExtraCounts> finish(Output& out);

  // After the writer's failure: stops the thread and cuts off what it wrote (see
  // Output::cutAfterFailure).
  void abandon(Output& out);

 private:
  explicit ConvertingThread(const Job& job) : job_(job) {}
  void run(int fd, std::string name);
  void stop();

  Job job_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Set by the thread, read once it is joined.
  std::optional<off_t> partStart_;  // where it wrote the extra's part; none: it wrote nothing
  std::optional<Result<ExtraCounts>> outcome_;
  off_t partEnd_ = 0;
};
