/*
 * Builds the JSON line that reports one upload and writes it to a descriptor. recordLine puts the
 * fields in a fixed order, with text passing through jsonString so that no byte of a path can
 * break the line. writeRecord then delivers the finished line.
 */
#include "upload_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utf8.h"

std::string_view outcomeName(const UploadRecord& record) {
  // Filed wins over Kind, which is looked at only for an upload that was not filed.
  if (record.Filed) return "filed";
  switch (record.Kind) {
    case Error::Kind::Refused:
      return "refused";
    case Error::Kind::Infected:
      return "infected";
    case Error::Kind::Gone:
      return "gone";
    case Error::Kind::Clash:
      return "clash";
    case Error::Kind::Failed:
      break;
  }
  return "failed";
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  char escape[8];
  for (size_t at = 0; at < text.size();) {
    const size_t length = characterLength(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (length > 1) {
      out.append(text.substr(at, length));
    } else if (byte >= 0x80) {
      std::snprintf(escape, sizeof escape, "\\udc%02x", byte);
      out.append(escape);
    } else if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out.append(escape);
    } else {
      out.push_back(static_cast<char>(byte));
    }
    at += length;
  }
  out.push_back('"');
  return out;
}

namespace {

std::string orNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

std::string seconds(double value) {
  char text[32];
  // A negative duration is written as 0.000000.
  std::snprintf(text, sizeof text, "%.6f", value < 0 ? 0.0 : value);
  return text;
}

}  // namespace

std::string recordLine(const UploadRecord& record) {
  std::string line = "{\"version\":" + std::to_string(recordVersion);
  line += ",\"path\":" + jsonString(record.Path);
  line += ",\"outcome\":\"" + std::string(outcomeName(record)) + "\"";
  line += ",\"target\":" + orNull(record.Target);
  line += ",\"signature\":" + orNull(record.Signature);
  line += ",\"message\":" + orNull(record.Message);
  line += ",\"phase\":" + orNull(record.Phase);
  // An absent size is null, while an empty file's size is 0.
  line += ",\"size\":" + (record.Size ? std::to_string(*record.Size) : std::string("null"));
  line += ",\"claim_seconds\":" + seconds(record.ClaimSeconds);
  line += ",\"scan_seconds\":" + seconds(record.ScanSeconds);
  line += ",\"move_seconds\":" + seconds(record.MoveSeconds);
  line += "}\n";
  return line;
}

int writeRecord(int fd, std::string_view line) {
  for (size_t done = 0; done < line.size();) {
    // write may take only part of the line: after 60 of 100 bytes the next call sends the
    // remaining 40. An error midway leaves the part already written in place.
    const ssize_t written = write(fd, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // Zero bytes written would repeat this loop forever, so it counts as an I/O error.
    if (written == 0) return EIO;
    done += static_cast<size_t>(written);
  }
  return 0;
}
