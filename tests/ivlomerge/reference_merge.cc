/*
 * Joins two snapshot recordings held as strings, shifting the second one's numbers so that they
 * continue from the first's. The original yields the offset, and the extra file's last stamp plus
 * that offset yields the new total. Only then is the output built, because the original's count
 * lines must already carry that total. Numbers are read as 32-bit values but added as long long,
 * so a sum out of range is noticed instead of wrapping.
 */
#include "reference_merge.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The lines of text, each with its newline; the last may lack one.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    line += c;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool startsWith(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The white space "%d" skips in the C locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value stays 0 unless Kind is Read, and End stays 0 when no digit was found, so check Kind before
// cutting a line at End.
struct Number {
  enum Kind { Missing, Read, TooLarge } Kind = Missing;
  long long Value = 0;
  std::size_t End = 0;  // just past the last byte read
};

// A number as "%d" reads it from pos: white space, an optional sign, decimal digits; one whose
// value does not fit in 32 bits is TooLarge.
Number readNumber(const std::string& line, std::size_t pos) {
  std::size_t i = pos;
  while (i < line.size() && isSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  std::string digits;
  while (i < line.size() && isDigit(line[i])) digits += line[i++];
  Number number;
  if (digits.empty()) return number;
  number.End = i;
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  // With leading zeros gone, "000000000012" counts as two digits, and at most ten digits reach
  // std::stoll, which therefore cannot throw.
  if (digits.size() > 10) {
    number.Kind = Number::TooLarge;
    return number;
  }
  long long value = std::stoll(digits);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) {
    number.Kind = Number::TooLarge;
    return number;
  }
  number.Kind = Number::Read;
  number.Value = value;
  return number;
}

bool fits(long long value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

// Where the line's stamp number starts: after the first "," at 3 to 11 followed by "T" and a
// digit, all inside the line; npos when there is none.
std::size_t stampAt(const std::string& line) {
  // In "TOP,0001000,T0001," the comma at 3 precedes a digit and is passed over; the one at 11
  // matches, giving 13. The digit check means readNumber never returns Missing from the position
  // found.
  for (std::size_t i = 3; i <= 11; ++i) {
    if (i + 2 < line.size() && line[i] == ',' && line[i + 1] == 'T' && isDigit(line[i + 2])) {
      return i + 2;
    }
  }
  return std::string::npos;
}

// Pads to four characters, sign included, and never cuts: 7 gives "0007", -5 gives "-005", 12345
// stays whole.
std::string percent04d(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%04lld", value);
  return text;
}

std::string tooLarge(const std::string& name, std::size_t line, bool renumbered) {
  return "ivlomerge: " + name + ":" + std::to_string(line) + ": " +
         (renumbered ? "renumbered snapshot number" : "snapshot number") +
         " does not fit in 32 bits\n";
}

std::string noteLine(const std::string& name) {
  return "AAA,note,merged file " + name + " starts here\n";
}

}  // namespace

ReferenceResult referenceMerge(const ReferenceRequest& request) {
  ReferenceResult result;
  auto fail = [&](int status, const std::string& message) {
    result.Status = status;
    result.Messages += message;
    return result;
  };
  char text[256];

  // 1. The offset: the number of the original's last marker line whose number can be read.
  const std::vector<std::string> original = splitLines(request.Original);
  Number offset;
  std::size_t offsetLine = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (!startsWith(original[i], "ZZZZ,T")) continue;
    Number number = readNumber(original[i], 6);
    // An unreadable marker leaves the earlier number in force. A too large one replaces it, and is
    // an error only if still in force after the loop.
    if (number.Kind == Number::Missing) continue;
    offset = number;
    offsetLine = i + 1;
  }
  if (offset.Kind == Number::TooLarge) {
    return fail(65, tooLarge(request.OriginalName, offsetLine, false));
  }
  if (request.Verbose) {
    std::snprintf(text, sizeof text, "First file has %lld snapshots in %zu lines\n", offset.Value,
                  original.size());
    result.Messages += text;
  }
  if (offset.Kind == Number::Missing || offset.Value == 0) {
    return fail(33, "File " + request.OriginalName +
                        " does not include any ZZZZ lines! - this can't be an ivlo output file = "
                        "stopping.\n");
  }

  // 2. The extra file's first marker line, and the new last snapshot.
  const std::vector<std::string> extra = splitLines(request.Extra);
  std::size_t marker = 0;
  while (marker < extra.size() && !startsWith(extra[marker], "ZZZZ,T")) ++marker;
  const bool hasMarker = marker < extra.size();
  Number first;
  if (hasMarker) {
    first = readNumber(extra[marker], 6);
    if (first.Kind == Number::TooLarge)
      return fail(65, tooLarge(request.ExtraName, marker + 1, false));
  }
  if (request.Verbose) {
    std::snprintf(text, sizeof text, "Skipped %zu header lines in second file\n", marker);
    result.Messages += text;
  }
  long long current = 0;
  std::size_t currentLine = 1;
  if (hasMarker && first.Kind == Number::Read) {
    current = first.Value;
    currentLine = marker + 1;
    // Checked before the backward scan, so an overflow at the marker is reported on the marker's
    // line even when the last stamp overflows too.
    if (!fits(current + offset.Value))
      return fail(65, tooLarge(request.ExtraName, currentLine, true));
  }
  if (hasMarker) {
    // Goes backwards because only the last stamp decides the total; the decrement inside the test
    // visits the last line down to marker + 1 without wrapping below zero.
    for (std::size_t i = extra.size(); i-- > marker + 1;) {
      std::size_t at = stampAt(extra[i]);
      if (at == std::string::npos) continue;
      Number stamp = readNumber(extra[i], at);
      if (stamp.Kind == Number::TooLarge)
        return fail(65, tooLarge(request.ExtraName, i + 1, false));
      current = stamp.Value;
      currentLine = i + 1;
      break;
    }
  }
  if (!fits(current + offset.Value))
    return fail(65, tooLarge(request.ExtraName, currentLine, true));
  // An offset of 300 and a last stamp of T0005 give 305.
  const long long newLast = current + offset.Value;

  // 3. The result: the original with its count lines replaced, then the extra's snapshots.
  std::string& out = result.Output;
  out = noteLine(request.OriginalName);
  for (const std::string& line : original) {
    out += startsWith(line, "AAA,snapshots,") ? "AAA,snapshots," + std::to_string(newLast) + "\n"
                                              : line;
  }
  long long later = 0;
  long long converted = 0;
  if (hasMarker) {
    // An original whose last line lacks a newline would otherwise run into the note; out already
    // holds the first note, so back() is valid.
    if (out.back() != '\n') out += "\n";
    out += noteLine(request.ExtraName);
    const std::string& line = extra[marker];
    // With offset 300, "ZZZZ,T0001,12:00:00" becomes "ZZZZ,T0301,12:00:00"; a marker without a
    // readable number is copied unchanged.
    out += first.Kind == Number::Read
               ? line.substr(0, 6) + percent04d(first.Value + offset.Value) + line.substr(first.End)
               : line;
    for (std::size_t i = marker + 1; i < extra.size(); ++i) {
      // Counted before the stamp test: lines without a stamp are left out of the output but still
      // belong to the verbose total.
      ++later;
      std::size_t at = stampAt(extra[i]);
      if (at == std::string::npos) continue;
      ++converted;
      Number stamp = readNumber(extra[i], at);
      bool renumbered = stamp.Kind == Number::Read;
      if (!renumbered || !fits(stamp.Value + offset.Value)) {
        // What came before the line is written; in append mode the original stays.
        if (request.Append) out.clear();
        return fail(65, tooLarge(request.ExtraName, i + 1, renumbered));
      }
      out += extra[i].substr(0, at) + percent04d(stamp.Value + offset.Value) +
             extra[i].substr(stamp.End);
    }
  }
  if (request.Verbose) {
    // The marker is in neither count: 3 header lines, the marker and 80 stamped lines give 83 and
    // 80.
    std::snprintf(text, sizeof text,
                  "Out of %lld lines, converted %lld lines, last snapshot was %lld\n",
                  static_cast<long long>(marker) + later, converted, newLast);
    result.Messages += text;
  }
  // Reached only on success, so Replaced stays false after every failure.
  if (request.Append) {
    result.Replaced = true;
    if (request.Verbose) result.Messages += "Output placed back in " + request.OriginalName + "\n";
  }
  return result;
}
