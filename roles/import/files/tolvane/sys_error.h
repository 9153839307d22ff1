// The error value of the per-path procedure and the system texts it is made of.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Empty on success; otherwise the whole message the program logs for the failure, and what the
// failure means for the upload: its kind is set where the failure is met and read by whoever acts
// on it (the outcome record), never worked out again from the text.
class [[nodiscard]] Error {
 public:
  enum class Kind {
    Failed,    // anything not below: the upload stays where it was, worth another attempt later
    Refused,   // the upload as it is can never be filed: no attempt would change that
    Infected,  // the scanner found something in it; place() is where it went, when known
    Gone,      // its uploader removed it (or it was never there)
    Clash,     // a file stands where its target needs a folder; place() is that file's path
  };

  Error() = default;
  static Error failure(std::string text) { return Error(std::move(text)); }
  // "op path: reason", reason being systemText(errnum).
  static Error system(std::string_view op, std::string_view path, int errnum);
  // "op oldPath newPath: reason", the form of a failed rename.
  static Error system(std::string_view op, std::string_view oldPath, std::string_view newPath,
                      int errnum);

  // The procedure's own refusals, each naming the path as passed.
  // "file not in base dir (<base>): <path>": outside the base, or a symbolic link met.
  static Error outsideBase(std::string_view base, std::string_view path);
  // "file changed while being processed: <path>".
  static Error changed(std::string_view path);
  // "file has more than one hard link: <path>".
  static Error hardLinked(std::string_view path);
  // "file removed while being processed: <path>": its uploader took it back meanwhile.
  static Error removed(std::string_view path);
  // "symbolic link in a folder upload: <entry>".
  static Error linkInFolder(std::string_view entry);
  // "not a regular file or folder (<kind>): <path>", kind as kindName tells it.
  static Error notFileOrFolder(mode_t mode, std::string_view path);
  // "infected (<signature>): <path>" and "scan limit exceeded (<limit>): <path>".
  static Error infected(std::string_view signature, std::string_view path);
  static Error limitExceeded(std::string_view limit, std::string_view path);
  // "file too large to scan: <path>" and "folder too deep to scan: <path>".
  static Error tooLargeToScan(std::string_view path);
  static Error tooDeepToScan(std::string_view path);
  // "folder too deep: <path>": more folders nested in a folder upload than the program walks.
  static Error tooDeep(std::string_view path);

  // The staging folder's and the mover's failures that say where the upload was left.
  // "staging folder not private: <path>".
  static Error stagingNotPrivate(std::string_view path);
  // "cannot put back <path>: <reason>; left at <leftAt>": a folder upload kept in the staging
  // folder.
  static Error notPutBack(std::string_view path, int errnum, std::string_view leftAt);
  // "<why> (left filed as <filed>: its incoming folder refused it back: <reason>)".
  static Error refusedBack(const Error& why, std::string_view filed, int errnum);
  // "<why> (left filed as <filed>: it could not be taken back: <reason>)".
  static Error notTakenBack(const Error& why, std::string_view filed, int errnum);
  // "<why> (put back as <path>)": back in its incoming folder under another name.
  static Error putBackAs(const Error& why, std::string_view path);

  // The same failure, of another kind (and where it concerns, for Infected and Clash).
  Error as(Kind kind, std::string place = {}) const&;
  Error as(Kind kind, std::string place = {}) &&;

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  const std::string& signature() const { return signature_; }  // Infected through clamd
  const std::string& place() const { return place_; }

 private:
  explicit Error(std::string text, Kind kind = Kind::Failed)
      : text_(std::move(text)), failed_(true), kind_(kind) {}
  std::string text_;
  bool failed_ = false;
  Kind kind_ = Kind::Failed;
  std::string signature_;
  std::string place_;
};

// What a file of mode is, in words: "named pipe", "socket", "character device", ...
std::string kindName(mode_t mode);

// The system's description of errnum with its first word in lower case unless that word is an
// acronym ("no such file or directory", but "RFS specific error"); independent of the locale.
std::string systemText(int errnum);

// The description of signal signum, lower-cased like systemText ("killed", "terminated").
std::string signalText(int signum);
