/*
 * Loads an image by file path through a bounded least-recently-used cache, where a map finds the
 * entry and a list, whose position each map entry holds, decides which one goes next.
 */
#include "mainwindow/icons/VTLocalResourceCache.h"

#include <QImageReader>

std::shared_ptr<VTLocalResourceCache> VTLocalResourceCache::sharedInstance() {
  static const std::shared_ptr<VTLocalResourceCache> instance = [] {
    auto cache = std::make_shared<VTLocalResourceCache>();
    VTImageCacheInterface::install(cache);
    return cache;
  }();
  return instance;
}

QImage VTLocalResourceCache::imageWithPath(const std::string& path) {
  {
    orv::LockGuard lock(mutex_);
    const auto it = images_.find(path);
    if (it != images_.end()) {
      // Splicing moves the node without invalidating its iterator, so the position stored in the
      // map stays right.
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
  }
  // Decoding runs outside the lock, so a slow file does not hold up threads whose image is already
  // cached.
  QImageReader reader(QString::fromStdString(path));
  reader.setAllocationLimit(32);
  const QImage image = reader.read();
  if (image.isNull()) return {};
  orv::LockGuard lock(mutex_);
  // Another thread may have cached the same path meanwhile; a second push would leave that path in
  // the list twice.
  if (images_.count(path) == 0) {
    order_.push_front(path);
    images_[path] = {image, order_.begin()};
    while (images_.size() > kCountLimit) {
      images_.erase(order_.back());
      order_.pop_back();
    }
  }
  return image;
}

void VTLocalResourceCache::invalidCacheAtPath(const std::string& path) {
  orv::LockGuard lock(mutex_);
  const auto it = images_.find(path);
  if (it == images_.end()) return;
  order_.erase(it->second.second);
  images_.erase(it);
}

void VTLocalResourceCache::invalidAllCache() {
  orv::LockGuard lock(mutex_);
  images_.clear();
  order_.clear();
}

std::size_t VTLocalResourceCache::count() const {
  orv::LockGuard lock(mutex_);
  return images_.size();
}
