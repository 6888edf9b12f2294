#pragma once
// The Safari extension's principal object. It relays the page scripts' messages to the application over the
// browser bridge (a WebSocket client, encrypted with the Safari key the application keeps in the app
// group's defaults) and the application's answers back to the page that asked; a toolbar click asks the
// application for its fill picker. When neither bridge port answers it launches the application by its URL.
//
// Threads: everything runs on the main queue (the host delivers the browser's calls there and the
// WebSocket client reports there); the message queue keeps its own lock all the same.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/QNFIFOQueue.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Value.h"
#include "platform/safari/SafariServices.h"
#include "safari-extension/WebSocketClient.h"

inline constexpr const char* kVTSafariLaunchURL = "orvalo:///launch?source=safari-extension";

struct SafariExtensionHandlerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t primaryPort = 6874;
  std::uint16_t secondaryPort = 32684;
  // The app-group defaults suite that holds "SafariKey".
  std::string defaultsSuite = "group.app.orvalo";
  // Opens a URL with the desktop's handler; null: xdg-open (tests install a double).
  std::function<void(const std::string& url)> openURL;
};

class SafariExtensionHandler : public orv::safari::SFSafariExtensionHandler,
                               public std::enable_shared_from_this<SafariExtensionHandler> {
 public:
  static constexpr std::int64_t kMaxQueuedMessages = 3;

  static std::shared_ptr<SafariExtensionHandler> create(std::shared_ptr<orv::safari::SFSafariBrowser> browser,
                                                        SafariExtensionHandlerOptions options = {});

  // The browser this handler serves (the host sets it once it exists).
  void setBrowser(std::shared_ptr<orv::safari::SFSafariBrowser> browser) { browser_ = std::move(browser); }

  void messageReceivedWithName(const std::string& name, const std::shared_ptr<orv::safari::SFSafariPage>& page,
                               const orv::Map& userInfo) override;
  void toolbarItemClickedInWindow(const std::shared_ptr<orv::safari::SFSafariWindow>& window) override;
  // No popover: the toolbar button asks the application directly.
  void* popoverViewController() const { return nullptr; }

  // Sends "requestLoginDetail" for the toolbar with the given page token and no page URL.
  void requestLoginWithoutURL(const std::string& tabId);

  // What the application sent, read: "getCurrentURL" (never opened) as its type with no payload; an
  // envelope opened under the key as its type and payload. nullopt for anything else (not JSON, no type,
  // no "encryptedData", a payload the key does not open or that is not a JSON object).
  struct Answer {
    std::string type;
    std::optional<orv::Map> payload;
  };
  static std::optional<Answer> readAnswer(std::string_view text, const std::optional<orv::SecretBytes>& key);

  // For diagnostics and tests.
  std::size_t queuedMessageCount() const { return messageQueue_.count(); }
  bool hasConnection() const { return webSocket_ != nullptr; }
  bool isConnectionOpen() const { return webSocket_ && webSocket_->isOpen(); }
  bool willTrySecondaryPort() const { return trySecondaryPort_; }
  bool clickPending() const { return openWindowAfterConnecting_; }

 private:
  using QueuedMessage = std::pair<std::string, std::optional<orv::Map>>;

  SafariExtensionHandler(std::shared_ptr<orv::safari::SFSafariBrowser> browser, SafariExtensionHandlerOptions options);

  void connect();
  void sendToApp(const std::string& type, std::optional<orv::Map> payload);
  void sendCurrentURL();

  // WebSocket client events (main queue).
  void didOpen();
  void didFail(const std::string& error);
  void didReceive(const std::string& text);
  void didClose(int code, const std::string& reason);

  std::weak_ptr<orv::safari::SFSafariBrowser> browser_;
  SafariExtensionHandlerOptions options_;
  std::optional<orv::SecretBytes> key_;
  std::shared_ptr<orv::WebSocketClient> webSocket_;
  QNFIFOQueue<QueuedMessage> messageQueue_{true};
  bool openWindowAfterConnecting_ = false;
  bool trySecondaryPort_ = false;
};
