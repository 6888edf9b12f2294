/*
 * Keeps one process-wide pointer to the installed image cache and forwards invalidation calls to
 * it. The forwarding functions take their own shared reference under the lock and call the cache
 * after releasing it, so a cache being replaced stays alive until a call already running in it
 * ends.
 */
#include "vault/VTImageCacheInterface.h"

#include <mutex>

#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {
orv::Guarded<std::shared_ptr<VTImageCacheInterface>>& installedCache() {
  static orv::NoDestructor<orv::Guarded<std::shared_ptr<VTImageCacheInterface>>> installed;
  return *installed;
}
}  // namespace

std::shared_ptr<VTImageCacheInterface> VTImageCacheInterface::installed() {
  auto& installed = installedCache();
  orv::LockGuard lock(installed.mutex);
  return installed.value;
}

void VTImageCacheInterface::install(std::shared_ptr<VTImageCacheInterface> cache) {
  std::shared_ptr<VTImageCacheInterface> previous;  // released outside the lock
  auto& installed = installedCache();
  // Declared after previous, so it is destroyed first and the mutex is free by then.
  orv::LockGuard lock(installed.mutex);
  previous = std::move(installed.value);
  installed.value = std::move(cache);
}

void VTImageCacheInvalidCacheAtPath(const std::string& key) {
  if (auto cache = VTImageCacheInterface::installed()) cache->invalidCacheAtPath(key);
}

void VTImageCacheInvalidAllCache() {
  if (auto cache = VTImageCacheInterface::installed()) cache->invalidAllCache();
}
