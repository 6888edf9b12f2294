#include "vault/VTImageCacheInterface.h"

#include <mutex>

#include "platform/foundation/NoDestructor.h"

namespace {
std::mutex gMutex;
std::shared_ptr<VTImageCacheInterface>& installedCache() {
  static orv::NoDestructor<std::shared_ptr<VTImageCacheInterface>> cache;
  return *cache;
}
}  // namespace

std::shared_ptr<VTImageCacheInterface> VTImageCacheInterface::installed() {
  std::lock_guard<std::mutex> lock(gMutex);
  return installedCache();
}

void VTImageCacheInterface::install(std::shared_ptr<VTImageCacheInterface> cache) {
  std::shared_ptr<VTImageCacheInterface> previous;  // released outside the lock
  std::lock_guard<std::mutex> lock(gMutex);
  previous = std::move(installedCache());
  installedCache() = std::move(cache);
}

void VTImageCacheInvalidCacheAtPath(const std::string& key) {
  if (auto cache = VTImageCacheInterface::installed()) cache->invalidCacheAtPath(key);
}

void VTImageCacheInvalidAllCache() {
  if (auto cache = VTImageCacheInterface::installed()) cache->invalidAllCache();
}
