// The outcome record: one line of JSON per path, written for a caller that acts on how each
// upload ended (the filer) instead of reading the log. Its form is an interface, described in
// tolvane(1); a field is only ever added, and "version" changes when one changes its meaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys_error.h"

inline constexpr int recordVersion = 1;

struct UploadRecord {
  std::string Path;       // as given on the command line
  bool Filed = false;     // otherwise Kind tells how it ended
  Error::Kind Kind = Error::Kind::Failed;
  std::string Target;     // where it went: filed, quarantined, or the file in its way (clash)
  std::string Signature;  // what the scanner found, when it names it
  std::string Message;    // the log line's message
  std::string Phase;      // the step it ended in: "claim", "scan" or "move"; empty if untouched
  std::optional<long long> Size;  // bytes (a folder's: of its files), once it was found
  double ClaimSeconds = 0;  // finding it and making it the program's own
  double ScanSeconds = 0;
  double MoveSeconds = 0;
};

// "filed", or the kind's name: "refused", "infected", "gone", "clash", "failed".
std::string_view outcomeName(const UploadRecord& record);

// text as a JSON string, quotes included. Valid UTF-8 stays as it is; '"', '\' and every control
// character are escaped, so the string never holds a line break; a byte that is not part of valid
// UTF-8 becomes \udcNN (NN its value in hex), the lone low surrogate U+DC00 + byte. No valid
// UTF-8 holds a surrogate, so the original bytes come back unambiguously: Python's json.loads
// then os.fsencode (its "surrogateescape") give exactly them.
std::string jsonString(std::string_view text);

// The record as one line of JSON ending in a newline; empty texts are null.
std::string recordLine(const UploadRecord& record);

// Writes line to fd whole (a short write is continued): 0, or the errno.
int writeRecord(int fd, std::string_view line);
