#pragma once
// The Linux stand-in for the browser's extension services: the pages a Safari app extension talks to, the
// browser's windows, tabs and pages, the extension handler's base class, and the browsers' native-messaging
// framing through which a host program exchanges page messages with the browser.
//
// Framing: every message is a 4-byte length in the machine's byte order followed by that many bytes of
// UTF-8 JSON. The protocol allows up to 4 GiB; like Chrome's native messaging we take at most 1 MiB in
// either direction and treat a longer length as a broken stream.
//
// Messages from the browser (one JSON object each):
//   {"event": "message", "page": id, "url": text (optional), "name": text, "userInfo": object}
//   {"event": "toolbar", "page": id (optional, the active page), "url": text (optional)}
//   {"event": "close", "page": id}
// A "message" or "toolbar" event makes its page the active page of the one window. Messages to the browser:
//   {"page": id, "name": text, "userInfo": object}
//
// Threads: everything here runs on the main queue; the host's reader thread only hands frames over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace orv::safari {

inline constexpr std::size_t kMaxNativeMessageSize = 1024 * 1024;

// The framed form of a message; nullopt when it is longer than kMaxNativeMessageSize.
std::optional<std::string> encodeNativeMessage(std::string_view json);

// Cuts a byte stream into messages. Once it has seen a length above the cap it stays broken.
class NativeMessageReader {
 public:
  enum class Status { NeedMore, Message, Broken };

  void append(const std::uint8_t* data, std::size_t size);
  // The next complete message into out (Message), NeedMore, or Broken (length above the cap).
  Status next(std::string& out);
  // Bytes received and not yet handed out (a cut-off message at the end of the stream).
  std::size_t pendingBytes() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool broken_ = false;
};

// One message from the browser, checked.
struct HostEvent {
  enum class Kind { Message, Toolbar, Close };
  Kind kind = Kind::Message;
  std::optional<std::string> page;
  std::optional<std::string> url;
  std::string name;
  Map userInfo;
};

// The event of a framed message's JSON text; nullopt for anything that is not one of the forms above.
std::optional<HostEvent> parseHostEvent(std::string_view json);

class SFSafariBrowser;

struct SFSafariPageProperties {
  std::optional<std::string> url;  // absolute text of the page's URL; nullopt when the page has none
};

class SFSafariPage {
 public:
  SFSafariPage(std::weak_ptr<SFSafariBrowser> browser, std::string identifier)
      : browser_(std::move(browser)), identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }
  // The page's properties, or nullopt when the page has been closed.
  void getPropertiesWithCompletionHandler(const std::function<void(std::optional<SFSafariPageProperties>)>& done) const;
  // Sends the page's script a message; nothing happens once the page has been closed.
  void dispatchMessageToScriptWithName(const std::string& name, const Map& userInfo) const;

 private:
  std::weak_ptr<SFSafariBrowser> browser_;
  std::string identifier_;
};

class SFSafariTab {
 public:
  explicit SFSafariTab(std::weak_ptr<SFSafariBrowser> browser) : browser_(std::move(browser)) {}
  void getActivePageWithCompletionHandler(const std::function<void(std::shared_ptr<SFSafariPage>)>& done) const;

 private:
  std::weak_ptr<SFSafariBrowser> browser_;
};

class SFSafariWindow {
 public:
  explicit SFSafariWindow(std::weak_ptr<SFSafariBrowser> browser) : browser_(std::move(browser)) {}
  void getActiveTabWithCompletionHandler(const std::function<void(std::shared_ptr<SFSafariTab>)>& done) const;

 private:
  std::weak_ptr<SFSafariBrowser> browser_;
};

// The extension's principal object, as the browser calls it.
class SFSafariExtensionHandler {
 public:
  virtual ~SFSafariExtensionHandler() = default;
  virtual void messageReceivedWithName(const std::string& name, const std::shared_ptr<SFSafariPage>& page,
                                       const Map& userInfo) = 0;
  virtual void toolbarItemClickedInWindow(const std::shared_ptr<SFSafariWindow>& window) = 0;
  // (enabled, badge text)
  virtual void validateToolbarItemInWindow(const std::shared_ptr<SFSafariWindow>& window,
                                           const std::function<void(bool, std::string)>& validationHandler) {
    validationHandler(true, "");
  }
};

// The browser as the host program sees it: one window with one active tab, the pages it has heard of, and
// where messages to pages are written.
class SFSafariBrowser : public std::enable_shared_from_this<SFSafariBrowser> {
 public:
  using Output = std::function<void(const std::string& json)>;

  static std::shared_ptr<SFSafariBrowser> create(Output output);

  // The window, when a page is active.
  void getActiveWindowWithCompletionHandler(const std::function<void(std::shared_ptr<SFSafariWindow>)>& done);
  std::shared_ptr<SFSafariPage> activePage() const;
  // An open page, or null.
  std::shared_ptr<SFSafariPage> pageWithIdentifier(const std::string& identifier) const;
  std::optional<std::string> urlOfPage(const std::string& identifier) const;

  // Hands one event to the handler (main queue).
  void deliver(const HostEvent& event, SFSafariExtensionHandler& handler);
  // Writes a message for a page (used by SFSafariPage).
  void send(const std::string& page, const std::string& name, const Map& userInfo);

 private:
  explicit SFSafariBrowser(Output output) : output_(std::move(output)) {}
  std::shared_ptr<SFSafariPage> openPage(const std::string& identifier, const std::optional<std::string>& url);

  Output output_;
  std::map<std::string, std::optional<std::string>> pages_;  // identifier -> URL
  std::optional<std::string> activePage_;
};

}  // namespace orv::safari
