/*
 * Finds the name an upload can take in its target folder. chooseName tries the clean name, then
 * its counted variants, and asks slotFor about each until one is not Taken or a look fails.
 * slotFor relies on the origin that recordOrigin stores, so a renamed upload is recognised later
 * only if its origin was recorded. No name is reserved here: a slot describes the folder at the
 * moment of the look.
 */
#include "filed_name.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/xattr.h>

#include <cerrno>

#include "proc_fd.h"

namespace {

// Enough for any plausible pile-up of names; past it the folder is refused, not searched on.
constexpr int maxCounter = 10000;

bool originIs(int folder, const std::string& name, std::string_view origin) {
  // Read without opening the file: lgetxattr on the name as the folder's descriptor reaches it.
  const std::string path = procFdPath(folder) + "/" + name;
  char value[NAME_MAX + 1];
  ssize_t length = lgetxattr(path.c_str(), originAttribute, value, sizeof value);
  // Any other failure, such as ERANGE for a value larger than the buffer, counts as a different
  // origin, so the file is kept.
  if (length < 0) return errno == ENODATA && name == origin;  // unrecorded: its own name
  return std::string_view(value, static_cast<size_t>(length)) == origin;
}

// text cut to at most size bytes, never inside a UTF-8 sequence.
std::string_view cutTo(std::string_view text, size_t size) {
  // Past this return, text[size] exists: it is the first byte dropped, and while it is a
  // continuation byte the cut moves back.
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

std::string counterName(std::string_view name, int n) {
  const size_t dot = name.rfind('.');
  const size_t stemEnd = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  const std::string suffix = "-" + std::to_string(n);
  std::string_view stem = name.substr(0, stemEnd);
  std::string_view extension = name.substr(stemEnd);
  // With n 2 and "a." plus 253 more bytes, 2 + 254 exceeds 255: the stem goes and the extension is
  // cut to 253. This also keeps the subtraction for the stem from wrapping below zero.
  if (suffix.size() + extension.size() > NAME_MAX) {
    stem = {};
    extension = cutTo(extension, NAME_MAX - suffix.size());
  }
  stem = cutTo(stem, NAME_MAX - suffix.size() - extension.size());
  std::string result(stem);
  result.append(suffix).append(extension);
  return result;
}

int slotFor(int folder, const std::string& name, const struct stat& status, std::string_view origin,
            Slot& slot, struct stat* occupant) {
  struct stat there;
  slot = Slot::Taken;
  if (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    slot = Slot::Free;
    return 0;
  }
  if (occupant) *occupant = there;
  // Identity is tested before origin, or an upload already filed here could pass for an earlier
  // version of itself.
  if (there.st_dev == status.st_dev && there.st_ino == status.st_ino) {
    slot = Slot::Own;
  } else if (S_ISREG(there.st_mode) && S_ISREG(status.st_mode) && originIs(folder, name, origin)) {
    slot = Slot::Replace;
  }
  return 0;
}

Error chooseName(int folder, const std::string& cleanName, const struct stat& status,
                 std::string_view origin, std::string_view srcPath, std::string_view dstDir,
                 std::string& chosen, Slot& slot, struct stat* occupant) {
  for (int n = 1; n <= maxCounter; ++n) {
    chosen = n == 1 ? cleanName : counterName(cleanName, n);
    if (int err = slotFor(folder, chosen, status, origin, slot, occupant)) {
      return Error::system("rename", srcPath, std::string(dstDir) + chosen, err);
    }
    // After a Taken name, a Free slot leaves occupant holding the status of that last taken name.
    if (slot != Slot::Taken) return {};
  }
  return Error::system("rename", srcPath, std::string(dstDir) + cleanName, EEXIST);
}

bool needsOrigin(std::string_view origin, std::string_view name) {
  return origin != name;
}

int recordOrigin(int object, std::string_view origin) {
  if (fsetxattr(object, originAttribute, origin.data(), origin.size(), 0) == 0) return 0;
  if (errno != EBADF) return errno;
  // An O_PATH descriptor takes no attribute; the path through /proc reaches its object.
  return setxattr(procFdPath(object).c_str(), originAttribute, origin.data(), origin.size(), 0) == 0
             ? 0
             : errno;
}
