/*
 * Maps path text to shared folder descriptors, so clearing the map closes only those nobody else
 * holds.
 */
#include "folder_cache.h"

std::shared_ptr<const UniqueFd> FolderCache::find(std::string_view dir) const {
  auto kept = kept_.find(dir);
  return kept == kept_.end() ? nullptr : kept->second;
}

std::shared_ptr<const UniqueFd> FolderCache::keep(std::string_view dir, UniqueFd fd) {
  // With bound 2, a third path clears both; keeping a known path again clears nothing.
  if (kept_.size() >= bound_ && kept_.find(dir) == kept_.end()) kept_.clear();
  auto shared = std::make_shared<const UniqueFd>(std::move(fd));
  kept_.insert_or_assign(std::string(dir), shared);
  return shared;
}
