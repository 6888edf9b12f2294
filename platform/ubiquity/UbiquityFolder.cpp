/*
 * Serves a plain directory as the document container: queries list and watch its Documents
 * subfolder, and accessors run under a file lock on the container. Both kinds of watch use one
 * mechanism, an inotify descriptor read by its own thread that passes batches of events to a
 * handler; a started query has one for its tree, and the container has one for itself and its
 * parent. Handlers hold weak references and take their owner's mutex, so a watch is destroyed
 * outside that mutex unless the reader thread itself lets it go. Identity notifications are posted
 * with the mutex released.
 */
#include "platform/ubiquity/UbiquityFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

namespace fs = std::filesystem;

namespace orv {

namespace {

// Takes the number as an argument instead of reading errno, so a caller can save it before a
// cleanup call such as close overwrites it. ENOENT with "No item at /a" reads "No item at /a: No
// such file or directory".
Error errnoError(int number, const std::string& what) {
  return Error(kUbiquityErrorDomain, number, what + ": " + std::strerror(number));
}

// The character after the prefix must be a slash, so "/data/box/a" is inside "/data/box" but
// "/data/box2" is not. The test is on the text alone: links and ".." are not resolved.
bool isInside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Events under a documents folder that change what the query finds.
constexpr std::uint32_t kQueryMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Events that end the container folder.
constexpr std::uint32_t kGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// A query hands a burst of changes on as one update once the events have paused this long (a copy that
// writes a temporary file and renames it gives one update, not three).
constexpr int kQueryBatchingMilliseconds = 20;

}  // namespace

// One inotify instance read by its own thread; the handler gets each batch of events on that thread. The
// thread shares the descriptors with the Watch, so a Watch let go inside its own handler is safe.
struct UbiquityFolder::Watch {
  struct Event {
    int wd;
    std::uint32_t mask;
    std::string name;
  };
  using Handler = std::function<void(const std::vector<Event>& events)>;

  // Owned jointly by the Watch and the reader thread's lambda, so the descriptors and the handler
  // stay valid until the last of the two is done, even when the Watch is destroyed first.
  struct Core {
    int fd = -1;
    int wakeFd = -1;
    int quietMilliseconds = 0;
    Handler handler;

    ~Core() {
      if (fd >= 0) ::close(fd);
      if (wakeFd >= 0) ::close(wakeFd);
    }

    // Reads until the non-blocking descriptor has nothing left. Without IN_NONBLOCK the last read
    // would hang and the batch would never reach the handler.
    void drain(std::vector<Event>& into) {
      alignas(inotify_event) char buffer[8192];
      while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          // The name field is padded with NUL bytes and len counts the padding, so the string is
          // built up to the first NUL while the step to the next record uses the full len: a
          // 16-byte header with len 16 moves on 32 bytes.
          into.push_back(Event{ev->wd, ev->mask, ev->len ? std::string(ev->name) : std::string()});
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }

    // Waits for events (timeout < 0: for ever). 1: events, 0: time-out, -1: stop.
    int wait(int timeout) {
      while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        // The wake-up is tested before the events, so a stop wins over changes still waiting.
        // Nobody reads the eventfd, so it stays readable and each later wait also answers -1.
        if (n < 0 || fds[1].revents) return -1;
        return n == 0 ? 0 : 1;
      }
    }

    void readLoop() {
      while (true) {
        if (wait(-1) < 0) return;
        std::vector<Event> events;
        drain(events);
        // Each new event starts the pause again: with 20 ms, events at 0, 15 and 30 ms go out as
        // one batch at about 50 ms. With 0 the loop is skipped and the batch goes out at once.
        while (quietMilliseconds > 0) {
          int got = wait(quietMilliseconds);
          // A stop during the pause discards the events collected so far; the handler is not
          // called for them.
          if (got < 0) return;
          if (got == 0) break;
          drain(events);
        }
        if (!events.empty()) handler(events);
      }
    }
  };

  std::shared_ptr<Core> core;
  std::thread reader;

  // Returns null when either descriptor cannot be made; the Core's destructor then closes the one
  // that was. The thread starts before any path is added, so it sleeps in poll until add is
  // called.
  static std::shared_ptr<Watch> open(int quietMilliseconds, Handler handler) {
    auto core = std::make_shared<Core>();
    core->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    core->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core->fd < 0 || core->wakeFd < 0) return nullptr;
    core->quietMilliseconds = quietMilliseconds;
    core->handler = std::move(handler);
    auto watch = std::make_shared<Watch>();
    watch->core = core;
    watch->reader = std::thread([core] { core->readLoop(); });
    return watch;
  }

  // Wakes the reader and waits for it, so no handler is running once the destructor returns on
  // another thread. The caller must therefore not hold a lock that the handler needs. A thread
  // cannot join itself, hence the detach when the last reference is dropped inside the handler.
  ~Watch() {
    if (!reader.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(core->wakeFd, &one, sizeof one);
    if (reader.get_id() == std::this_thread::get_id())
      reader.detach();  // let go inside the handler: the loop sees the wake-up and ends on its own
    else
      reader.join();
  }

  // Answers the watch descriptor, or -1 on failure. Adding a directory that is already watched
  // gives the same descriptor again and replaces its mask.
  int add(const std::string& path, std::uint32_t mask) { return ::inotify_add_watch(core->fd, path.c_str(), mask); }
};

namespace {

// A live listing of the regular files below one folder. The reader thread keeps the set of watched
// directories up to date, while the observers are called on the given queue. A query runs once:
// after stopQuery, startQuery answers false.
class FolderQuery : public UbiquityMetadataQuery, public std::enable_shared_from_this<FolderQuery> {
 public:
  FolderQuery(std::string documents, Ubiquity::Predicate predicate, std::shared_ptr<DispatchQueue> queue,
              Observers observers)
      : documents_(std::move(documents)),
        predicate_(std::move(predicate)),
        queue_(std::move(queue)),
        observers_(std::move(observers)) {}

  // Can run on the reader thread, when the handler's temporary reference is the last one; the
  // Watch then detaches its thread instead of joining it.
  ~FolderQuery() override { stopQuery(); }

  bool startQuery() override {
    std::error_code ec;
    if (documents_.empty() || !fs::is_directory(documents_, ec)) return false;
    std::weak_ptr<FolderQuery> weak = weak_from_this();
    // The handler holds the query weakly. A strong reference would form a cycle through watch_,
    // and the query would never be destroyed.
    auto watch = UbiquityFolder::Watch::open(kQueryBatchingMilliseconds, [weak](const auto& events) {
      if (auto self = weak.lock()) self->received(events);
    });
    if (!watch) return false;
    {
      LockGuard lock(mutex_);
      // On this early return the new watch is destroyed only after the inner scope has released
      // the mutex, because the variable is declared outside it.
      if (stopped_ || watch_) return false;
      watch_ = watch;
      // Done under the mutex, so the reader's first batch waits in received until paths_ holds the
      // whole tree.
      addTree(documents_);
    }
    queue_->async([weak] {
      auto self = weak.lock();
      // Asked again when the block runs, since the query may be stopped or destroyed between
      // queueing and running.
      if (!self || self->isStopped()) return;
      if (self->observers_.didStartGathering) self->observers_.didStartGathering();
      if (self->observers_.gatheringProgress) self->observers_.gatheringProgress();
      if (self->observers_.didFinishGathering) self->observers_.didFinishGathering();
    });
    return true;
  }

  // Until this is called, changes still extend the watched tree but didUpdate is not queued.
  // Changes seen before the call are not reported afterwards; results() shows them.
  void enableUpdates() override {
    LockGuard lock(mutex_);
    updatesEnabled_ = true;
  }

  // Can be called repeatedly: the second call finds watch_ empty and has nothing to join. A block
  // already past its isStopped check may still call its observer after this returns.
  void stopQuery() override {
    std::shared_ptr<UbiquityFolder::Watch> watch;
    {
      LockGuard lock(mutex_);
      stopped_ = true;
      watch = std::move(watch_);
    }
    // Joins the reader outside the lock (its handler takes the lock).
    watch.reset();
  }

  // Walks the disk on each call instead of keeping a list, and needs no lock because it reads only
  // const fields. The order is the file system's. An error during the walk ends it, and the items
  // found so far are returned.
  std::vector<UbiquitousItem> results() override {
    std::vector<UbiquitousItem> items;
    std::error_code ec;
    if (documents_.empty()) return items;
    for (auto it = fs::recursive_directory_iterator(documents_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      // A link is no item of the container (the syncer refuses it).
      if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) continue;
      const std::string name = it->path().filename().string();
      if (predicate_ && !predicate_(name)) continue;
      items.push_back(UbiquitousItem{it->path().string(), UbiquitousItemDownloadingStatus::Current});
    }
    return items;
  }

  bool isStopped() {
    LockGuard lock(mutex_);
    return stopped_;
  }

 private:
  // Watches the folder and every folder below it.
  void addTree(const std::string& folder) REQUIRES(mutex_) {
    // The watch is added before the folder is listed: a subfolder made in between is then found by
    // the listing, by an event or by both. Seeing it twice is harmless, as the same descriptor
    // overwrites its own entry.
    int wd = watch_->add(folder, kQueryMask | IN_ONLYDIR);
    if (wd < 0) return;
    paths_[wd] = folder;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      // Links to directories are skipped; following them could leave the container or loop for
      // ever.
      if (it->is_directory(typeError) && !it->is_symlink(typeError)) addTree(it->path().string());
    }
  }

  void received(const std::vector<UbiquityFolder::Watch::Event>& events) {
    LockGuard lock(mutex_);
    if (stopped_ || !watch_) return;
    for (const auto& ev : events) {
      // The kernel sends IN_IGNORED once a watch has ended, for instance after its directory was
      // deleted, so the descriptor no longer stands for a path.
      if (ev.mask & IN_IGNORED) {
        paths_.erase(ev.wd);
        continue;
      }
      // inotify does not watch below a directory by itself, so a new or moved-in folder must be
      // added with all it holds. A folder renamed from a to b within the tree keeps its
      // descriptors, and addTree replaces their old paths with the new ones.
      if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        auto it = paths_.find(ev.wd);
        if (it != paths_.end()) addTree(it->second + "/" + ev.name);
      }
    }
    if (!updatesEnabled_) return;
    std::weak_ptr<FolderQuery> weak = weak_from_this();
    // One didUpdate per batch, whatever it contains; the predicate is not asked here, so a change
    // to a file it refuses also causes an update.
    queue_->async([weak] {
      auto self = weak.lock();
      if (!self || self->isStopped()) return;
      if (self->observers_.didUpdate) self->observers_.didUpdate();
    });
  }

  // These four are set in the constructor and never change, so the reader, the queue and callers
  // read them without the mutex.
  const std::string documents_;
  const Ubiquity::Predicate predicate_;
  const std::shared_ptr<DispatchQueue> queue_;
  const Observers observers_;

  Mutex mutex_;  // everything below
  std::shared_ptr<UbiquityFolder::Watch> watch_ GUARDED_BY(mutex_);
  std::map<int, std::string> paths_ GUARDED_BY(mutex_);
  bool updatesEnabled_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// The watch is set up here and not in the constructor, because weak_from_this gives an empty
// pointer until a shared_ptr owns the object.
std::shared_ptr<UbiquityFolder> UbiquityFolder::create(std::optional<std::string> folder) {
  std::shared_ptr<UbiquityFolder> ubiquity(new UbiquityFolder());
  LockGuard lock(ubiquity->mutex_);
  ubiquity->folder_ = std::move(folder);
  ubiquity->watchFolder();
  return ubiquity;
}

UbiquityFolder::~UbiquityFolder() = default;

// Replaces the watch for the current folder_. The caller holds the mutex, so the reset is allowed
// only when folderWatch_ is empty or the caller is its reader thread; otherwise the join could
// wait for a handler that waits for the mutex.
void UbiquityFolder::watchFolder() {
  folderWatch_.reset();
  if (!folder_) return;
  std::weak_ptr<UbiquityFolder> weak = weak_from_this();
  const std::string folder = *folder_;
  const fs::path path(folder);
  const std::string name = path.filename().string();
  // The parent is watched too, so that a folder made again or moved back in its place (a drive mounted
  // again, a sync tool's copy) is seen as it comes.
  auto parentWd = std::make_shared<std::atomic<int>>(-1);
  // The handler is built before the watches exist, so it learns the parent's descriptor through
  // the shared atomic. The folder is captured by value, which lets the receiving method recognise
  // a report about a folder that is no longer chosen.
  auto watch = Watch::open(0, [weak, folder, name, parentWd](const std::vector<Watch::Event>& events) {
    for (const auto& ev : events) {
      if (ev.wd == parentWd->load()) {
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && (ev.mask & IN_ISDIR) && ev.name == name) {
          if (auto self = weak.lock()) self->folderCameBack(folder);
          return;
        }
        continue;
      }
      if (ev.mask & kGoneMask) {
        if (auto self = weak.lock()) self->folderWentAway(folder);
        return;
      }
    }
  });
  if (!watch) return;
  if (path.has_parent_path()) parentWd->store(watch->add(path.parent_path().string(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR));
  // Fails when the folder does not exist yet; the parent's watch then still reports its arrival.
  watch->add(folder, kGoneMask | IN_ONLYDIR);
  folderWatch_ = std::move(watch);
}

// Runs on the old watch's reader thread. Replacing the watch there detaches that thread, which
// ends after this handler returns.
void UbiquityFolder::folderCameBack(const std::string& folder) {
  {
    LockGuard lock(mutex_);
    if (folder_ != folder) return;
    // Watched anew: the old watch followed the folder that went away (or ended with it).
    watchFolder();
  }
  NotificationCenter::defaultCenter().post(kNSUbiquityIdentityDidChangeNotification, shared_from_this());
}

// Keeps folder_ as the user's choice. While the folder is missing, containerPath() answers nullopt
// although containerFolder() still names it.
void UbiquityFolder::folderWentAway(const std::string& folder) {
  {
    LockGuard lock(mutex_);
    if (folder_ != folder) return;
  }
  NotificationCenter::defaultCenter().post(kNSUbiquityIdentityDidChangeNotification, shared_from_this());
}

void UbiquityFolder::setContainerFolder(std::optional<std::string> folder) {
  std::shared_ptr<Watch> old;
  {
    LockGuard lock(mutex_);
    if (folder_ == folder) return;
    folder_ = std::move(folder);
    // Moved out so that the old reader is joined after the mutex is released: its handler may be
    // waiting for this mutex, and joining under it would deadlock.
    old = std::move(folderWatch_);
    watchFolder();
  }
  old.reset();
  NotificationCenter::defaultCenter().post(kNSUbiquityIdentityDidChangeNotification, shared_from_this());
}

std::optional<std::string> UbiquityFolder::containerFolder() const {
  LockGuard lock(mutex_);
  return folder_;
}

// The chosen folder only while it is a directory on disk, tested at each call.
std::optional<std::string> UbiquityFolder::containerPath() {
  auto folder = containerFolder();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

std::shared_ptr<UbiquityMetadataQuery> UbiquityFolder::makeMetadataQuery(Predicate predicate,
                                                                         std::shared_ptr<DispatchQueue> queue,
                                                                         UbiquityMetadataQuery::Observers observers) {
  // Fixed when the query is made: choosing another folder later does not redirect it. With no
  // container the path is empty, so startQuery answers false and results() is empty.
  auto container = containerPath();
  return std::make_shared<FolderQuery>(container ? *container + "/Documents" : std::string(), std::move(predicate),
                                       std::move(queue), std::move(observers));
}

Result<void> UbiquityFolder::startDownloadingUbiquitousItem(const std::string& path) {
  // Every file of the folder is on this machine already.
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as an
  // item.
  if (!fs::exists(fs::symlink_status(path, ec))) return errnoError(ENOENT, "No item at " + path);
  return {};
}

Result<UbiquitousItemDownloadingStatus> UbiquityFolder::downloadingStatus(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return errnoError(ENOENT, "No item at " + path);
  return UbiquitousItemDownloadingStatus::Current;
}

// The lock covers the whole container, so a writer excludes users of other files in it too. The
// call blocks until the lock is free. When the folder cannot be opened or locked, the accessor is
// not run and the error is returned.
Result<void> UbiquityFolder::coordinate(const std::string& path, bool exclusive, const Accessor& accessor) {
  auto folder = containerFolder();
  if (!folder || !isInside(path, *folder)) {
    accessor(path);
    return {};
  }
  // A new descriptor for each call: flock belongs to the open file description, so two calls in
  // one process exclude each other as two programs do. For the same reason an accessor must not
  // start a conflicting coordination on the same container, as it would wait for itself.
  int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "Cannot open the container " + *folder);
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    int number = errno;
    ::close(fd);
    return errnoError(number, "Cannot lock the container " + *folder);
  }
  // Releases the lock on leaving the scope, also when the accessor throws.
  struct Unlock {
    int fd;
    ~Unlock() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } unlock{fd};
  accessor(path);
  return {};
}

Result<void> UbiquityFolder::coordinateReading(const std::string& path, const Accessor& accessor) {
  return coordinate(path, false, accessor);
}

// The options are not consulted: each kind of writing takes the same exclusive lock.
Result<void> UbiquityFolder::coordinateWriting(const std::string& path, WritingOptions,
                                               const Accessor& accessor) {
  return coordinate(path, true, accessor);
}

}  // namespace orv
