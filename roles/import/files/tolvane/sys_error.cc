#include "sys_error.h"

#include <string.h>

#include <cctype>

namespace {

// Log messages read as one lower-case sentence; the system's texts begin with a capital.
std::string lowerFirstWord(std::string text) {
  size_t wordEnd = text.find(' ');
  if (wordEnd == std::string::npos) wordEnd = text.size();
  for (size_t i = 1; i < wordEnd; ++i) {
    if (std::isupper(static_cast<unsigned char>(text[i]))) return text;
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Error Error::system(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(systemText(errnum));
  return Error(std::move(text));
}

Error Error::system(std::string_view op, std::string_view oldPath, std::string_view newPath,
                    int errnum) {
  std::string text;
  text.append(op).append(" ").append(oldPath).append(" ").append(newPath).append(": ");
  text.append(systemText(errnum));
  return Error(std::move(text));
}

Error Error::outsideBase(std::string_view base, std::string_view path) {
  std::string text = "file not in base dir (";
  text.append(base).append("): ").append(path);
  return Error(std::move(text));
}

Error Error::changed(std::string_view path) {
  return Error(std::string("file changed while being processed: ").append(path));
}

Error Error::hardLinked(std::string_view path) {
  return Error(std::string("file has more than one hard link: ").append(path));
}

std::string systemText(int errnum) {
  // strerrordesc_np, unlike strerror, is never translated: the log reads the same everywhere.
  const char* description = strerrordesc_np(errnum);
  if (!description) return "errno " + std::to_string(errnum);
  return lowerFirstWord(description);
}

std::string signalText(int signum) {
  const char* description = sigdescr_np(signum);
  if (!description) return "signal " + std::to_string(signum);
  return lowerFirstWord(description);
}
