// Folders a run finds again and again: the incoming folders its paths name and their target
// folders in the watch folder. A busy server's queue interleaves many users' uploads, so one
// folder remembered at a time is lost at every change of folder; a run keeps up to a bound of
// each kind instead, and an upload holds the one it uses for as long as it needs it.
// A kept folder is only a guess about a path: whoever may rename or replace what the path names
// can make it wrong. Its user decides what makes the guess safe (source.h checks a kept incoming
// folder against the path at every use; the procedure keeps only target folders in the watch
// folder, where no uploader can rename or replace anything).
// Gain: 21 system calls an upload of 20 users' interleaved uploads become 17, 1.20 times the
// floor with the origin record become 1.10 (bench/tolvane/run, batch interleaved).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "unique_fd.h"

// A folder descriptor an upload holds: its own, or one it shares with a run's cache; either way
// valid for as long as the holder lasts.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(UniqueFd fd) : own_(std::move(fd)) {}  // implicit: a UniqueFd is assigned as it is
  explicit HeldFolder(std::shared_ptr<const UniqueFd> shared) : shared_(std::move(shared)) {}

  int get() const { return own_.valid() ? own_.get() : shared_ ? shared_->get() : -1; }
  bool valid() const { return get() >= 0; }

 private:
  UniqueFd own_;
  std::shared_ptr<const UniqueFd> shared_;
};

// Folders by their path as text, at most bound of them; when a further one is kept, all that
// were kept go (a queue that cycles through more folders than the bound would miss any kept
// set), though holders of one keep it.
class FolderCache {
 public:
  explicit FolderCache(size_t bound) : bound_(bound) {}

  // The folder kept under dir, or none.
  std::shared_ptr<const UniqueFd> find(std::string_view dir) const;

  // Keeps the valid descriptor fd under dir (replacing what was kept there) and returns it.
  std::shared_ptr<const UniqueFd> keep(std::string_view dir, UniqueFd fd);

 private:
  // Lets a path's text be looked up without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  size_t bound_;
  std::unordered_map<std::string, std::shared_ptr<const UniqueFd>, TextHash, std::equal_to<>> kept_;
};
