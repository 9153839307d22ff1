/*
 * Builds the failure values that the program logs and acts on, and turns errno values, signal
 * numbers and file modes into words. Each factory assembles a whole message and hands it to the
 * private constructor, which marks the value failed; one that names no kind yields Failed. The
 * three that wrap an earlier error take over only its text, so its kind, signature and place do
 * not carry on. System reasons pass through systemText, which shares its lower-casing with
 * signalText.
 */
#include "sys_error.h"

#include <string.h>
#include <sys/stat.h>

#include <cctype>

namespace {

// Log messages read as one lower-case sentence; the system's texts begin with a capital.
std::string lowerFirstWord(std::string text) {
  // A text without a space is one word, so the search for capitals then covers all of it.
  size_t wordEnd = text.find(' ');
  if (wordEnd == std::string::npos) wordEnd = text.size();
  // The scan starts at the second character because a leading capital is expected. A later capital
  // in the first word marks an acronym: "I/O possible" stays as it is because of its O, while
  // "Input/output error" becomes "input/output error".
  for (size_t i = 1; i < wordEnd; ++i) {
    if (std::isupper(static_cast<unsigned char>(text[i]))) return text;
  }
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char above 127 can become.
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

// The copy is a temporary, so this call picks the overload below rather than itself, and the
// original error stays unchanged.
Error Error::as(Kind kind, std::string place) const& { return Error(*this).as(kind, std::move(place)); }

// Text, signature and failed_ stay as they were, so an Error that holds no failure is still a
// success afterwards. The place is always replaced, and leaving the argument out empties it.
Error Error::as(Kind kind, std::string place) && {
  kind_ = kind;
  place_ = std::move(place);
  return std::move(*this);
}

Error Error::outsideBase(std::string_view base, std::string_view path) {
  std::string text = "file not in base dir (";
  text.append(base).append("): ").append(path);
  return Error(std::move(text), Kind::Refused);
}

// No kind is passed, unlike in the neighbouring refusals: an upload that changed underway may be
// tried again later, so it stays Failed.
Error Error::changed(std::string_view path) {
  return Error(std::string("file changed while being processed: ").append(path));
}

Error Error::hardLinked(std::string_view path) {
  return Error(std::string("file has more than one hard link: ").append(path), Kind::Refused);
}

Error Error::removed(std::string_view path) {
  return Error(std::string("file removed while being processed: ").append(path), Kind::Gone);
}

Error Error::linkInFolder(std::string_view entry) {
  return Error(std::string("symbolic link in a folder upload: ").append(entry), Kind::Refused);
}

Error Error::notFileOrFolder(mode_t mode, std::string_view path) {
  std::string text = "not a regular file or folder (";
  text.append(kindName(mode)).append("): ").append(path);
  return Error(std::move(text), Kind::Refused);
}

Error Error::infected(std::string_view signature, std::string_view path) {
  std::string text = "infected (";
  text.append(signature).append("): ").append(path);
  // The constructor takes only text and kind, so the signature is stored afterwards; readers get
  // it from there instead of cutting it out of the message.
  Error err(std::move(text), Kind::Infected);
  err.signature_ = std::string(signature);
  return err;
}

Error Error::limitExceeded(std::string_view limit, std::string_view path) {
  std::string text = "scan limit exceeded (";
  text.append(limit).append("): ").append(path);
  return Error(std::move(text), Kind::Refused);
}

Error Error::tooLargeToScan(std::string_view path) {
  return Error(std::string("file too large to scan: ").append(path), Kind::Refused);
}

Error Error::tooDeepToScan(std::string_view path) {
  return Error(std::string("folder too deep to scan: ").append(path), Kind::Refused);
}

Error Error::tooDeep(std::string_view path) {
  return Error(std::string("folder too deep: ").append(path), Kind::Refused);
}

Error Error::stagingNotPrivate(std::string_view path) {
  return Error(std::string("staging folder not private: ").append(path));
}

Error Error::notPutBack(std::string_view path, int errnum, std::string_view leftAt) {
  std::string text = "cannot put back ";
  text.append(path).append(": ").append(systemText(errnum)).append("; left at ").append(leftAt);
  return Error(std::move(text));
}

// The result is Failed even when why was Refused or Gone, because the upload now stands under its
// filed name and not where it was.
Error Error::refusedBack(const Error& why, std::string_view filed, int errnum) {
  std::string text = why.text() + " (left filed as ";
  text.append(filed).append(": its incoming folder refused it back: ");
  return Error(text.append(systemText(errnum)).append(")"));
}

Error Error::notTakenBack(const Error& why, std::string_view filed, int errnum) {
  std::string text = why.text() + " (left filed as ";
  text.append(filed).append(": it could not be taken back: ");
  return Error(text.append(systemText(errnum)).append(")"));
}

Error Error::putBackAs(const Error& why, std::string_view path) {
  std::string text = why.text() + " (put back as ";
  return Error(text.append(path).append(")"));
}

std::string kindName(mode_t mode) {
  // The mask drops the permission bits, so 0100644 is compared as 0100000, a regular file.
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "folder";
    case S_IFLNK:
      return "symbolic link";
    case S_IFIFO:
      return "named pipe";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "unknown kind of file";
  }
}

std::string systemText(int errnum) {
  // strerrordesc_np, unlike strerror, is never translated: the log reads the same everywhere.
  const char* description = strerrordesc_np(errnum);
  // An unknown number gives a null description, so 100000 reads "errno 100000" instead of a null
  // pointer reaching std::string.
  if (!description) return "errno " + std::to_string(errnum);
  return lowerFirstWord(description);
}

std::string signalText(int signum) {
  const char* description = sigdescr_np(signum);
  if (!description) return "signal " + std::to_string(signum);
  return lowerFirstWord(description);
}
