// Test support: a scratch folder that is removed with everything in it, and small helpers to
// plant files, folders, links and pipes in it by relative path.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ScratchTree {
 public:
  ScratchTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~ScratchTree() {
    nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& root() const { return root_; }
  std::string at(std::string_view relative) const {
    return relative.empty() ? root_ : root_ + "/" + std::string(relative);
  }

  void folder(std::string_view relative, mode_t mode = 0700) const {
    check(mkdir(at(relative).c_str(), mode) == 0 && chmod(at(relative).c_str(), mode) == 0,
          relative);
  }
  void file(std::string_view relative, std::string_view contents = "", mode_t mode = 0600) const {
    std::ofstream(at(relative), std::ios::binary) << contents;
    check(chmod(at(relative).c_str(), mode) == 0, relative);
  }
  void link(std::string_view relative, std::string_view target) const {
    check(symlink(std::string(target).c_str(), at(relative).c_str()) == 0, relative);
  }
  void fifo(std::string_view relative, mode_t mode = 0600) const {
    check(mkfifo(at(relative).c_str(), mode) == 0 && chmod(at(relative).c_str(), mode) == 0,
          relative);
  }

  bool exists(std::string_view relative) const {
    struct stat status;
    return lstat(at(relative).c_str(), &status) == 0;
  }
  // Permission bits (with set-id and sticky bits) of the entry itself; -1 when it is missing.
  int modeOf(std::string_view relative) const {
    struct stat status;
    return lstat(at(relative).c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777)
                                                     : -1;
  }
  bool isLink(std::string_view relative) const {
    struct stat status;
    return lstat(at(relative).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  }
  bool isFolder(std::string_view relative) const {
    struct stat status;
    return lstat(at(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }
  std::string contents(std::string_view relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string linkTarget(std::string_view relative) const {
    char buffer[4096];
    ssize_t length = readlink(at(relative).c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
  }

 private:
  static void check(bool ok, std::string_view relative) {
    if (!ok) throw std::runtime_error("cannot make " + std::string(relative));
  }
  std::string root_;
};

// The file-creation mask for the life of the object.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskScope() { umask(saved_); }

 private:
  mode_t saved_;
};

// Whether fd and the entry at path (a last link followed when follow is set) are one object.
inline bool sameObject(int fd, const std::string& path, bool follow = true) {
  struct stat a, b;
  if (fstat(fd, &a) != 0) return false;
  if ((follow ? stat(path.c_str(), &b) : lstat(path.c_str(), &b)) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The value of a POSIX ACL extended attribute (system.posix_acl_access or _default) that gives
// user, besides the owner, rwx: what setfacl -m u:USER:rwx writes.
inline std::string aclGranting(uid_t user) {
  struct Entry {
    uint16_t Tag, Perm;
    uint32_t Id;
  };
  const uint32_t version = 2, none = static_cast<uint32_t>(-1);
  const Entry entries[] = {
      {0x01, 7, none}, {0x02, 7, user}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}};
  std::string value(reinterpret_cast<const char*>(&version), sizeof version);
  for (const Entry& entry : entries) value.append(reinterpret_cast<const char*>(&entry), 8);
  return value;
}

// The names of path's extended attributes (not followed if a link), sorted and joined by " ".
inline std::string attributesOf(const std::string& path) {
  char list[4096];
  ssize_t size = llistxattr(path.c_str(), list, sizeof list);
  std::vector<std::string> names;
  for (ssize_t at = 0; at < size;) {
    names.emplace_back(list + at);
    at += static_cast<ssize_t>(names.back().size()) + 1;
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}
