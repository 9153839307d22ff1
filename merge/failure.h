// How a merge ends: the exit statuses, the failure the lower layers hand up, and Result, the
// one way every step of the merge returns either its value or a failure.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

enum ExitStatus : int {
  kExitOk = 0,
  kExitNoMarker = 33,  // the original holds no usable snapshot marker line
  kExitUsage = 64,     // wrong command line, or standard output is one of the inputs
  kExitData = 65,      // a snapshot number, or a renumbered one, does not fit in 32 bits
  kExitOs = 71,        // the system refused what the merge needs besides files (a thread)
  kExitIo = 74,        // a read or write failed
  kExitOpen = 75,      // a file could not be opened or created
};

// A failure, carried up to the entry point, which prints Message on standard error and exits
// with Status. Message is complete and ends with a newline.
struct Failure {
  int Status = kExitIo;
  std::string Message;
};

// The value of a step that has none.
struct Done {};

// A step's value, or the failure that ended it.
template <class T = Done>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_same_v<T, Done> : value_(Done{}) {}
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : value_(std::move(failure)) {}

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& operator*() { return std::get<0>(value_); }
  const T& operator*() const { return std::get<0>(value_); }
  T* operator->() { return &std::get<0>(value_); }
  const T* operator->() const { return &std::get<0>(value_); }
  // Only when not ok().
  const Failure& failure() const { return std::get<1>(value_); }

 private:
  std::variant<T, Failure> value_;
};

// "WHAT: REASON" and "file: "PATH"", status 75: a file the merge needs cannot be opened.
Failure openFailure(std::string_view what, std::string_view path, int err);

// "ivlomerge: cannot OP PATH: REASON", status 74. err is the saved errno; 0 stands for a short
// read, which regular files only give when they shrink under us.
Failure ioFailure(std::string_view op, std::string_view path, int err);

// "ivlomerge: PATH:LINE: WHAT", status 65.
Failure rangeFailure(std::string_view path, long long line, std::string_view what);
