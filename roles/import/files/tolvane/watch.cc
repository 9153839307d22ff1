/*
 * Sets inotify watches on each folder a path lookup went through and on the object it reached,
 * then tells from the queued events whether the path could have led elsewhere meanwhile. start()
 * must succeed before changed() is asked, since it opens the queue and fills the watch list that
 * changed() matches events against. Events on unrelated names in a folder are ignored, while lost
 * events and read errors count as changes.
 */
#include "watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

constexpr uint32_t folderMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CREATE | IN_DELETE | IN_ONLYDIR;
constexpr uint32_t objectMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// Whatever ends a watch or loses events counts as a change.
constexpr uint32_t lostMask = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT;

std::string procPath(int fd) {
  // 32 bytes suffice: 14 for the prefix, at most 11 for an int and one for the terminator.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}

}  // namespace

// IN_MASK_ADD matters when one inode is added twice: the kernel returns the same descriptor, and
// without the flag the second mask would replace the first.
int PathWatch::add(int fd, uint32_t mask, std::string_view srcPath, Error& err) {
  // inotify takes a path; the descriptor's link in /proc names the held object itself.
  int wd = inotify_add_watch(inotify_.get(), procPath(fd).c_str(), mask | IN_MASK_ADD);
  if (wd < 0) err = Error::system("inotify_add_watch", srcPath, errno);
  return wd;
}

Error PathWatch::start(const std::vector<Passage>& trail, int object, std::string_view srcPath) {
  inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.valid()) return Error::system("inotify_init", srcPath, errno);
  Error err;
  for (const Passage& step : trail) {
    int wd = add(step.Folder.get(), folderMask, srcPath, err);
    if (wd < 0) return err;
    auto it = std::find_if(watched_.begin(), watched_.end(),
                           [wd](const Watched& w) { return w.Wd == wd; });
    if (it == watched_.end()) it = watched_.insert(watched_.end(), {wd, {}, false});
    // No event carries the name "..", and moving a folder to another parent shows as its own
    // IN_MOVE_SELF.
    if (step.Next != "..") it->Names.push_back(step.Next);
  }
  int wd = add(object, objectMask, srcPath, err);
  if (wd < 0) return err;
  // A folder upload may also be a folder the path passes ("a/../a"): one watch, every event.
  auto it =
      std::find_if(watched_.begin(), watched_.end(), [wd](const Watched& w) { return w.Wd == wd; });
  if (it == watched_.end()) it = watched_.insert(watched_.end(), {wd, {}, true});
  it->Object = true;

  // This has to follow the watches: an earlier swap shows here as another device or inode, a later
  // one as an event.
  for (const Passage& step : trail) {
    struct stat status;
    if (fstatat(step.Folder.get(), step.Next.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        status.st_dev != step.Dev || status.st_ino != step.Ino) {
      return Error::changed(srcPath);
    }
  }
  return {};
}

bool PathWatch::changed() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t length = read(inotify_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    // The queue is non-blocking, so EAGAIN means that it is drained without a relevant event.
    if (length < 0) return errno != EAGAIN;
    if (length == 0) return true;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in size: a 16-byte header with a name padded to 16 advances by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & lostMask) return true;
      auto it = std::find_if(watched_.begin(), watched_.end(),
                             [event](const Watched& w) { return w.Wd == event->wd; });
      if (it == watched_.end()) return true;
      if (it->Object || (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF))) return true;
      std::string_view name = event->len ? event->name : "";
      if (std::find(it->Names.begin(), it->Names.end(), name) != it->Names.end()) return true;
    }
  }
}
