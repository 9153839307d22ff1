// Test helpers: inputs and outputs held in anonymous memory files, so the merge's file access
// runs for real without touching the file system.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "input_file.h"

// An anonymous file holding content; -1 when the system refuses one.
inline int memoryFile(std::string_view content) {
  int fd = ::memfd_create("ivlomerge-test", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// Fills in with content under name; false when that fails.
inline bool memoryInput(InputFile& in, std::string_view content,
                        const std::string& name = "b.ivlo") {
  int fd = memoryFile(content);
  return fd >= 0 && !in.adopt(fd, name);
}

// Everything fd holds.
inline std::string fileContent(int fd) {
  std::string content;
  char buf[1 << 14];
  for (off_t pos = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n <= 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
}
