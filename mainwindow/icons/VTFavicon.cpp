// Favicons: memory cache, bundled images, file cache and one fetch per domain.
#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTItemIconView.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <cstdlib>
#include <filesystem>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "kit/QNString.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NoDestructor.h"

namespace {

constexpr const char* kModule = "VTFavicon";
constexpr std::size_t kCacheCountLimit = 200;
constexpr std::size_t kWorkerCount = 4;
// Decoding never allocates more than this for one image (a small file can claim a huge size).
constexpr int kDecodeAllocationLimitMB = 32;

std::string bundleNameForDomain(const std::string& domain) {
  const std::string suffix = std::string(".") + VTFavicon::kBundleSharedSite;
  if (domain.size() > suffix.size() && domain.compare(domain.size() - suffix.size(), suffix.size(), suffix) == 0)
    return VTFavicon::kBundleSharedSite;
  return domain;
}

std::vector<std::shared_ptr<orv::DispatchQueue>>& workers() {
  static orv::NoDestructor<std::vector<std::shared_ptr<orv::DispatchQueue>>> queues;
  return *queues;
}

}  // namespace

QImage VTFaviconDecodeImage(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {};
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(kDecodeAllocationLimitMB);
  QImage image = reader.read();
  if (image.isNull() || image.width() == 0 || image.height() == 0) return {};
  return image;
}

VTFavicon& VTFavicon::sharedInstance() {
  static VTFavicon* const instance = new VTFavicon();  // never destroyed: workers may finish at exit
  return *instance;
}

VTFavicon::VTFavicon() : transport_(std::make_shared<VTFaviconTransport>()) {
  for (std::size_t i = 0; i < kWorkerCount; ++i) workers().push_back(orv::DispatchQueue::serial("VTFaviconTask"));
  // Registered after the queues: runs before the exit joins their threads, so transfers in flight end at once.
  std::atexit([] { VTFaviconTransport::cancelAll = true; });
}

void VTFavicon::setBasePath(const std::string& path) {
  {
    orv::LockGuard lock(mutex_);
    basePath_ = path;
  }
  QNStorageHelper::mkdirIfNecessary(path);
}

std::string VTFavicon::basePath() const {
  {
    orv::LockGuard lock(mutex_);
    if (!basePath_.empty()) return basePath_;
  }
  // The start-up sets it; this only serves a program that never did.
  const std::string path = QNStorageHelper::cacheDirectoryPath() + "/Favicon";
  QNStorageHelper::mkdirIfNecessary(path);
  orv::LockGuard lock(mutex_);
  if (basePath_.empty()) basePath_ = path;
  return basePath_;
}

std::string VTFavicon::filePathForDomain(const std::string& domain) const {
  return basePath() + "/" + QN_MD5(std::string_view(domain));
}

void VTFavicon::setTransport(std::shared_ptr<const VTFaviconTransport> transport) {
  orv::LockGuard lock(mutex_);
  transport_ = std::move(transport);
}

std::shared_ptr<const VTFaviconTransport> VTFavicon::transport() const {
  orv::LockGuard lock(mutex_);
  return transport_;
}

QColor VTFavicon::colorForTitle(const std::string& title) {
  static const QColor palette[8] = {
      QColor(0xE5, 0x48, 0x4D),  // red
      QColor(0x3E, 0x7B, 0xFA),  // blue
      QColor(0xE9, 0x3D, 0x82),  // pink
      QColor(0x30, 0xA4, 0x6C),  // green
      QColor(0x12, 0xA5, 0x94),  // teal
      QColor(0xF7, 0x68, 0x08),  // orange
      QColor(0x8E, 0x4E, 0xC6),  // purple
      QColor(0xD6, 0xA1, 0x00),  // yellow
  };
  return palette[QNUTF16Length(title) % 8];
}

void VTFavicon::flushCache() {
  cache_.clear();
  ++answersVersion_;
}

bool VTFavicon::isFetching(const std::string& domain) const { return taskMap_.count(domain) != 0; }

std::optional<VTFavicon::CacheEntry> VTFavicon::cached(const std::string& domain) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  const auto it = cache_.find(domain);
  if (it == cache_.end()) return std::nullopt;
  it->second.use = ++useCounter_;
  return it->second;
}

void VTFavicon::cache(const std::string& domain, const QImage& image) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  cache_[domain] = CacheEntry{image, ++useCounter_};
  while (cache_.size() > kCacheCountLimit) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (it->second.use < oldest->second.use) oldest = it;
    cache_.erase(oldest);
  }
}

void VTFavicon::faviconForDomain(const std::string& domain, bool allowsRefresh, Handler handler) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  // 1. Memory.
  if (const auto entry = cached(domain)) {
    handler(entry->image);
    return;
  }
  // 2. Bundle.
  VTItemIconInitResources();
  const QString bundled = QStringLiteral(":/Favicon/") + QString::fromStdString(bundleNameForDomain(domain));
  if (QFile::exists(bundled)) {
    const QImage image(bundled);
    if (!image.isNull()) {
      handler(image);
      return;
    }
  }
  // 3. File.
  const std::string path = filePathForDomain(domain);
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) {
    const auto bytes = orv::readFile(path);
    const auto modified = std::filesystem::last_write_time(path, error);
    const auto age = error ? std::chrono::seconds(0)
                           : std::chrono::duration_cast<std::chrono::seconds>(
                                 std::filesystem::file_time_type::clock::now() - modified);
    if (bytes && !bytes->empty()) {
      const QImage image = VTFaviconDecodeImage(*bytes);
      if (!image.isNull()) {
        cache(domain, image);
        handler(image);
        if (!(allowsRefresh && age >= kIconRefreshAge)) return;
      }
    } else if (bytes) {
      if (allowsRefresh && age > kEmptyRetryAge) {
        QN_log(kModule, "Retry image fetch for domain: %s", domain.c_str());
      } else {
        cache(domain, QImage());
        handler(QImage());
        return;
      }
    }
  }
  // 4. Fetch.
  startFetch(domain, path, std::move(handler));
}

void VTFavicon::startFetch(const std::string& domain, const std::string& path, Handler handler) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  // An asker of a domain whose request is under way waits for that request (logged once, as it starts).
  if (const auto it = taskMap_.find(domain); it != taskMap_.end()) {
    it->second->completionHandlers().push_back(std::move(handler));
    return;
  }
  QN_log(kModule, "Start request favicon for %s", domain.c_str());
  static std::size_t nextWorker = 0;
  auto& queues = workers();
  const auto queue = queues[nextWorker++ % queues.size()];
  VTFaviconTask::Outcome outcome{
      [this, path](const std::shared_ptr<VTFaviconTask>& task, const std::vector<std::uint8_t>& data) {
        taskCompleted(task, data, path);
      },
      [this, path](const std::shared_ptr<VTFaviconTask>& task) { taskFailed(task, path); }};
  const auto decoder = [](const std::vector<std::uint8_t>& bytes, double* width) {
    const QImage image = VTFaviconDecodeImage(bytes);
    if (width) *width = image.width();
    return !image.isNull();
  };
  // The task's end reaches the main queue only after this block, so the map and the first asker are in place.
  auto task = VTFaviconTask::taskWithDomain(domain, transport(), queue, decoder, std::move(outcome));
  task->completionHandlers().push_back(std::move(handler));
  taskMap_[domain] = std::move(task);
}

void VTFavicon::taskCompleted(const std::shared_ptr<VTFaviconTask>& task, const std::vector<std::uint8_t>& imageData,
                              const std::string& path) {
  if (const auto written = orv::writeFileAtomically(path, imageData.data(), imageData.size(), 0600); !written)
    QN_log(kModule, "Writing the favicon of %s failed: %s", task->domain().c_str(),
           written.error().localizedDescription.c_str());
  const QImage image = VTFaviconDecodeImage(imageData);
  orv::runOnMain([this, task, image] {
    taskMap_.erase(task->domain());
    cache(task->domain(), image);
    ++answersVersion_;
    auto handlers = std::move(task->completionHandlers());
    for (auto& handler : handlers) handler(image);
  });
}

void VTFavicon::taskFailed(const std::shared_ptr<VTFaviconTask>& task, const std::string& path) {
  QN_log(kModule, "Favicon download failed for domain: %s", task->domain().c_str());
  // A transfer the exit cut short says nothing of the site's icon, and nobody waits for its answer.
  if (VTFaviconTransport::cancelAll.load()) return;
  // On the task's queue, as a fetched icon is: an empty file records "no icon" (replacing a stale icon). The
  // write waits for the disk, which the main thread must not.
  if (const auto written = orv::writeFileAtomically(path, nullptr, 0, 0600); !written)
    QN_log(kModule, "Writing the favicon of %s failed: %s", task->domain().c_str(),
           written.error().localizedDescription.c_str());
  orv::runOnMain([this, task] {
    taskMap_.erase(task->domain());
    cache(task->domain(), QImage());
    ++answersVersion_;
    auto handlers = std::move(task->completionHandlers());
    for (auto& handler : handlers) handler(QImage());
  });
}
