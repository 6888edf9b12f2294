#pragma once
// The one source of favicons for the item icons: a memory cache (200 domains), images bundled as Qt resources
// (":/Favicon/<domain>"), a file cache (one file per domain, named by the MD5 of the domain, holding the bytes
// as the server sent them, empty for "no icon") and, when none of these knows the domain, one fetch per domain
// however many views ask. Also the colours of the first-letter tiles.
//
// Threads: faviconForDomain, the task map, the memory cache's updates and every handler call run on the main
// thread. A fetch (VTFaviconTask) runs its network steps one after another on a worker queue of its own,
// never on the main thread; it writes the cache file there, then hops to the main thread.
//
// Network: only the domains of the user's own items are asked, over HTTP(S) only, through the proxy the
// environment names (http_proxy, https_proxy, no_proxy), with time-outs, a size limit, at most 5 redirects
// and no cookies (VTFaviconTransport).
#include <QColor>
#include <QImage>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/icons/VTFaviconTask.h"
#include "platform/foundation/ThreadAnnotations.h"

class VTFavicon {
 public:
  // Receives the image, or a null image when the domain has no icon. May run before faviconForDomain returns
  // and, for a stale cached icon being refreshed, once more later.
  using Handler = std::function<void(const QImage& image)>;

  static VTFavicon& sharedInstance();

  // The folder of the favicon files; created when missing. Without a call the folder "Favicon" of the
  // application's cache folder is used.
  void setBasePath(const std::string& path);
  std::string basePath() const;

  // Looks the domain up (memory, bundle, file) or fetches it. Main thread only.
  void faviconForDomain(const std::string& domain, bool allowsRefresh, Handler handler);
  // Palette colour at (UTF-16 length of the title) modulo 8: red, blue, pink, green, teal, orange, purple,
  // yellow.
  static QColor colorForTitle(const std::string& title);
  // Empties the memory cache.
  void flushCache();
  // Changes whenever an answer of faviconForDomain may have changed (a fetch ended, the memory cache was
  // emptied), so a caller keeping answers knows to drop them. Main thread only.
  std::uint64_t answersVersion() const { return answersVersion_; }
  // True while a fetch for the domain is in flight (tests).
  bool isFetching(const std::string& domain) const;
  // The cache file of a domain: basePath / md5(domain).
  std::string filePathForDomain(const std::string& domain) const;

  // How fetches reach the network; tests point every connection at a local server.
  void setTransport(std::shared_ptr<const VTFaviconTransport> transport);
  std::shared_ptr<const VTFaviconTransport> transport() const;
  // The bundled domain shared by its subdomains (a subdomain of it uses its bundled icon).
  static constexpr const char* kBundleSharedSite = "orvalo.app";

  // Called by a task (on its worker queue).
  // On the task's queue; path: the domain's file, worked out on the main thread as the fetch starts (no digest
  // is taken on a worker, which may still run while the process exits).
  void taskCompleted(const std::shared_ptr<VTFaviconTask>& task, const std::vector<std::uint8_t>& imageData,
                     const std::string& path);
  void taskFailed(const std::shared_ptr<VTFaviconTask>& task, const std::string& path);

  // Ages after which a cached file is fetched again for callers that allow refreshing.
  static constexpr std::chrono::seconds kIconRefreshAge{604800};
  static constexpr std::chrono::seconds kEmptyRetryAge{86400};

 private:
  VTFavicon();
  struct CacheEntry {
    QImage image;  // null: known to have no icon
    std::uint64_t use = 0;
  };
  std::optional<CacheEntry> cached(const std::string& domain);
  void cache(const std::string& domain, const QImage& image);
  // path: the domain's file (filePathForDomain), which the fetch writes.
  void startFetch(const std::string& domain, const std::string& path, Handler handler);

  mutable orv::Mutex mutex_;  // basePath_ and transport_ (read by tasks on their queues)
  mutable std::string basePath_ GUARDED_BY(mutex_);
  std::shared_ptr<const VTFaviconTransport> transport_ GUARDED_BY(mutex_);
  // Main thread only.
  std::map<std::string, std::shared_ptr<VTFaviconTask>> taskMap_;
  std::map<std::string, CacheEntry> cache_;
  std::uint64_t useCounter_ = 0;
  std::uint64_t answersVersion_ = 0;
};

// Decodes image bytes as the favicon cache does (any format Qt reads, .ico included); a null image when they
// do not decode or have no width or height. Safe from any thread.
QImage VTFaviconDecodeImage(const std::vector<std::uint8_t>& bytes);
