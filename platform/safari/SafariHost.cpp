/*
 * Moves framed messages from the browser to the handler, and page messages back. The reader thread
 * started by start() only polls, cuts frames and parses; each result travels as a block to the
 * main queue, where browser_ delivers it and where ending_ and dropped_ change, so neither needs a
 * lock. Blocks reach the host through Shared, never through a raw pointer. Outgoing JSON comes
 * back from browser_ into write(), on the caller's thread.
 */
#include "platform/safari/SafariHost.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dispatch/Dispatch.h"

namespace orv::safari {

// What the reader thread hands to the main queue; it outlives the host when blocks are still queued.
struct SafariHost::Shared {
  // Null once the destructor has begun; a block that finds null does nothing.
  std::atomic<SafariHost*> host{nullptr};
};

SafariHost::SafariHost(int inputFd, int outputFd, std::shared_ptr<SFSafariExtensionHandler> handler)
    : inputFd_(inputFd), outputFd_(outputFd), handler_(std::move(handler)), shared_(std::make_shared<Shared>()) {
  shared_->host = this;
  browser_ = SFSafariBrowser::create([this](const std::string& json) { write(json); });
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
}

SafariHost::~SafariHost() {
  // Cleared first, so blocks still queued skip the host. A block already running is not held off
  // by this, so the host has to be destroyed on the main queue.
  shared_->host = nullptr;
  if (stopPipe_[1] >= 0) {
    const char byte = 0;
    // Wakes the reader out of a poll that has no timeout; without it the join below would wait for
    // the browser's next bytes.
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void SafariHost::start() { reader_ = std::thread([this] { readLoop(); }); }

void SafariHost::readLoop() {
  // Blocks copy this pointer instead of capturing the host, so they can run after it is gone.
  auto shared = shared_;
  auto post = [shared](std::function<void(SafariHost&)> work) {
    DispatchQueue::main()->async([shared, work = std::move(work)] {
      if (SafariHost* host = shared->host.load()) work(*host);
    });
  };
  auto end = [&post](Ending ending) {
    post([ending](SafariHost& host) {
      // The first ending stays; a later one cannot replace it.
      if (host.ending_ == Ending::None) host.ending_ = ending;
    });
  };

  NativeMessageReader reader;
  std::uint8_t buffer[16 * 1024];
  while (true) {
    pollfd fds[2] = {{inputFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, stopPipe_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return end(Ending::ReadError);
    }
    // Looked at before the input, so a stop wins even when more messages are waiting.
    if (fds[1].revents != 0 && stopPipe_[0] >= 0) return;
    const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return end(Ending::ReadError);
    }
    // The loop below has taken out every whole frame, so leftover bytes mean a frame was cut: a
    // length of 10 followed by 6 bytes leaves 10 pending and gives CutOff.
    if (n == 0) return end(reader.pendingBytes() > 0 ? Ending::CutOff : Ending::EndOfInput);
    reader.append(buffer, static_cast<std::size_t>(n));
    std::string message;
    // One read can bring several frames. They are all taken now, because poll reports only bytes
    // still in the descriptor, not those already in the reader.
    while (true) {
      const auto status = reader.next(message);
      if (status == NativeMessageReader::Status::NeedMore) break;
      if (status == NativeMessageReader::Status::Broken) return end(Ending::BrokenFrame);
      // Nothing the browser sends may end the reader thread with an exception: such a message ends the host
      // as a broken frame.
      std::optional<HostEvent> parsed;
      try {
        parsed = parseHostEvent(message);
      } catch (const std::exception&) {
        return end(Ending::BrokenFrame);
      }
      post([event = std::move(parsed)](SafariHost& host) {
        if (host.ending_ != Ending::None) return;
        if (!event) {
          ++host.dropped_;
          return;
        }
        host.browser_->deliver(*event, *host.handler_);
      });
    }
  }
}

void SafariHost::write(const std::string& json) {
  auto frame = encodeNativeMessage(json);
  if (!frame) {
    // Goes to stderr because text on outputFd_ would be taken for a frame's length.
    std::fprintf(stderr, "orvalo-safari-host: a message for a page is above the size limit, dropped\n");
    return;
  }
  const char* p = frame->data();
  std::size_t left = frame->size();
  while (left > 0) {
    // A write may take only part of the frame: if 60 of 104 bytes go out, the next turn sends the
    // other 44.
    const ssize_t n = ::write(outputFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace orv::safari
