#pragma once
// What the vault needs of the window layer's cache of custom record icon images: dropping an entry when
// the store writes or removes an icon file, and dropping everything when new cloud content arrived (icon
// files may have changed under the same names). The window layer implements it and installs its cache at
// start-up; until then (and in headless programs) the calls do nothing.
#include <memory>
#include <string>

class VTImageCacheInterface {
 public:
  virtual ~VTImageCacheInterface() = default;
  // Removes the image cached under exactly this key; a key that is not cached is ignored. The store passes
  // the icon file's full path (VTStore::iconReadOnlyFullPathWithUUID), the key images are cached under.
  virtual void invalidCacheAtPath(const std::string& key) = 0;
  // Drops every cached image; the next request loads the icon file again.
  virtual void invalidAllCache() = 0;

  // The installed cache (empty when none). Safe from any thread.
  static std::shared_ptr<VTImageCacheInterface> installed();
  // Installs the cache (an empty pointer uninstalls it). Safe from any thread.
  static void install(std::shared_ptr<VTImageCacheInterface> cache);
};

// Forward to the installed cache, when there is one.
void VTImageCacheInvalidCacheAtPath(const std::string& key);
void VTImageCacheInvalidAllCache();
