#pragma once
// Decoded custom icon files, shared so that list cells do not decode the same file again: at most 50 images,
// keyed by file path. The vault store drops an entry when it writes or removes an icon file (through
// VTImageCacheInterface, which the shared instance installs when it is made), and the vault manager drops
// everything when cloud content changed. Safe from any thread (one mutex).
#include <QImage>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/ThreadAnnotations.h"
#include "vault/VTImageCacheInterface.h"

class VTLocalResourceCache : public VTImageCacheInterface {
 public:
  static std::shared_ptr<VTLocalResourceCache> sharedInstance();

  // The cached image; on a miss the file is decoded, cached when it decoded, and returned. A null image when
  // the file cannot be read or decoded (nothing is cached for it).
  QImage imageWithPath(const std::string& path);
  void invalidCacheAtPath(const std::string& path) override;
  void invalidAllCache() override;
  std::size_t count() const;

  static constexpr std::size_t kCountLimit = 50;

 private:
  mutable orv::Mutex mutex_;
  std::list<std::string> order_ GUARDED_BY(mutex_);  // most recently used first
  std::map<std::string, std::pair<QImage, std::list<std::string>::iterator>> images_ GUARDED_BY(mutex_);
};
