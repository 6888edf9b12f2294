#pragma once
// Watches one file or folder (inotify) and calls back, debounced, on the caller's queue: a burst of
// changes closer together than the delay gives one callback, the delay after the last change, with the
// flags of that last change. After each callback the path is watched anew, so a file replaced by a new
// one (an atomic save) goes on being watched.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Dispatch.h"

// Event flags (the values of the platform we came from).
inline constexpr unsigned long QNFileChangeEventDelete = 0x1;
inline constexpr unsigned long QNFileChangeEventWrite = 0x2;   // written to; for a folder, an entry came or went
inline constexpr unsigned long QNFileChangeEventExtend = 0x4;  // grew
inline constexpr unsigned long QNFileChangeEventAttrib = 0x8;  // not watched
inline constexpr unsigned long QNFileChangeEventLink = 0x10;   // link count changed
inline constexpr unsigned long QNFileChangeEventRename = 0x20;
inline constexpr unsigned long QNFileChangeEventRevoke = 0x40;  // the file system went away
inline constexpr unsigned long QNFileChangeEventMask = 0x77;

class QNFileChangeDetector {
 public:
  using Callback = std::function<void(unsigned long flags)>;

  // Starts watching at once; delay 0.5 s.
  QNFileChangeDetector(std::string path, std::shared_ptr<orv::DispatchQueue> queue, Callback callback);
  ~QNFileChangeDetector();  // invalidates
  QNFileChangeDetector(const QNFileChangeDetector&) = delete;
  QNFileChangeDetector& operator=(const QNFileChangeDetector&) = delete;

  // (Re)opens the watch on the path; a path that cannot be watched is logged and left unwatched.
  void setup();
  // Ends the detector for good: the pending delay, the watch and the callback go.
  void invalidate();
  // Drops the watch only (a pending delay still fires); resume watches again when there is no watch.
  void pause();
  void resume();

  double delay() const;
  void setDelay(double seconds);
  const std::string& path() const { return path_; }

  struct State;

 private:
  std::string path_;
  std::shared_ptr<State> state_;
};
