/*
 * Builds the merge's failures: each function puts together a complete message ending in a newline
 * and pairs it with the exit status for its kind.
 */
#include "failure.h"

#include <cstring>

Failure openFailure(std::string_view what, std::string_view path, int err) {
  std::string message(what);
  message.append(": ").append(std::strerror(err));
  message.append("\nfile: \"").append(path).append("\"\n");
  return Failure{kExitOpen, std::move(message)};
}

Failure ioFailure(std::string_view op, std::string_view path, int err) {
  std::string message = "ivlomerge: cannot ";
  message.append(op).append(" ").append(path).append(": ");
  // strerror(0) would describe a short read as a success, so 0 gets wording of its own.
  message += err != 0 ? std::strerror(err) : "file shrank while being read";
  message += "\n";
  return Failure{kExitIo, std::move(message)};
}

Failure rangeFailure(std::string_view path, long long line, std::string_view what) {
  std::string message = "ivlomerge: ";
  message.append(path).append(":").append(std::to_string(line)).append(": ");
  message.append(what).append("\n");
  return Failure{kExitData, std::move(message)};
}
