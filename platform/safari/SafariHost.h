#pragma once
// The host program's loop: reads the browser's framed messages from a file descriptor on its own reader
// thread, hands each one to the extension handler on the main queue through SFSafariBrowser, and writes the
// messages for pages, framed, to another descriptor.
//
// A frame that is not a message of the browser (bad JSON, unknown event, missing fields) is dropped and the
// next one is read. A length above the cap, a message cut off by the end of the stream, or the end of the
// stream ends the host: finished() becomes true and nothing more is read.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/safari/SafariServices.h"

namespace orv::safari {

class SafariHost {
 public:
  enum class Ending { None, EndOfInput, BrokenFrame, CutOff, ReadError };

  // Does not own the descriptors.
  SafariHost(int inputFd, int outputFd, std::shared_ptr<SFSafariExtensionHandler> handler);
  ~SafariHost();
  SafariHost(const SafariHost&) = delete;
  SafariHost& operator=(const SafariHost&) = delete;

  // Starts the reader thread.
  void start();
  const std::shared_ptr<SFSafariBrowser>& browser() const { return browser_; }
  // Main queue: whether the input has ended, and how.
  bool finished() const { return ending_ != Ending::None; }
  Ending ending() const { return ending_; }
  // Frames dropped because they were not messages of the browser.
  std::size_t droppedFrames() const { return dropped_; }

 private:
  struct Shared;
  void readLoop();
  void write(const std::string& json);

  int inputFd_;
  int outputFd_;
  std::shared_ptr<SFSafariExtensionHandler> handler_;
  std::shared_ptr<SFSafariBrowser> browser_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
  int stopPipe_[2] = {-1, -1};
  Ending ending_ = Ending::None;
  std::size_t dropped_ = 0;
};

}  // namespace orv::safari
