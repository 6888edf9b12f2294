/*
 * Relays messages between web pages and the application over a WebSocket, encrypting what it
 * sends. Page messages and toolbar clicks end in sendToApp, which sends at once when the socket is
 * open and the key is known, and otherwise queues. didOpen loads the key and empties the queue;
 * didFail tries the second port and then launches the application. Answers come back through
 * didReceive, which finds the page by the tabId that went out with the request. Callbacks hold the
 * handler weakly and do nothing once it is gone.
 */
#include "safari-extension/SafariExtensionHandler.h"

#include "bridgecipher/VTBrowserEncryption.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "kit/QNProcess.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/UserDefaults.h"
#include "safari-extension/SFSafariPage+VTHelper.h"

using orv::safari::SFSafariPage;
using orv::safari::SFSafariPageProperties;
using orv::safari::SFSafariTab;
using orv::safari::SFSafariWindow;

namespace {

constexpr const char* kModule = "SafariExtensionHandler";
constexpr const char* kSafariKeyDefaultsKey = "SafariKey";
constexpr const char* kPageMessageName = "message";
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

// The desktop's URL handler, as a program with an argument list (no shell).
void openWithDesktop(const std::string& url) {
  // The URL is one element of the argument list, so spaces or shell characters in it are passed on
  // as they are. A failure is only logged.
  QNProcess::runAndGetOutputWithLaunchPath(
      kXdgOpen, std::vector<std::string>{url}, [](std::optional<orv::Bytes>, std::optional<orv::Error> error, int status) {
        if (error || status != 0) QN_log(kModule, "Could not open the application's launch URL (status %d)", status);
      });
}

// The Safari key from its base64 text; nullopt unless it is exactly a key's length.
std::optional<orv::SecretBytes> decodeKey(const std::string& text) {
  auto bytes = orv::base64Decode(text);
  if (!bytes) return std::nullopt;
  std::optional<orv::SecretBytes> key;
  if (bytes->size() == VTBrowserEncryption::kKeyLength) key = orv::secretBytes(*bytes);
  // Reached for a wrong length as well, so the decoded bytes are wiped whether or not a key was
  // made from them.
  orv::wipeBytes(bytes->data(), bytes->size());
  return key;
}

}  // namespace

std::shared_ptr<SafariExtensionHandler> SafariExtensionHandler::create(
    std::shared_ptr<orv::safari::SFSafariBrowser> browser, SafariExtensionHandlerOptions options) {
  return std::shared_ptr<SafariExtensionHandler>(new SafariExtensionHandler(std::move(browser), std::move(options)));
}

SafariExtensionHandler::SafariExtensionHandler(std::shared_ptr<orv::safari::SFSafariBrowser> browser,
                                               SafariExtensionHandlerOptions options)
    : browser_(std::move(browser)), options_(std::move(options)) {
  // A caller can supply its own opener; the desktop's is used only when none was given.
  if (!options_.openURL) options_.openURL = openWithDesktop;
  messageQueue_.setMaxQueueSize(kMaxQueuedMessages);
}

// ---- Safari's calls ----

void SafariExtensionHandler::messageReceivedWithName(const std::string&, const std::shared_ptr<SFSafariPage>& page,
                                                     const orv::Map& userInfo) {
  auto type = userInfo.get("type").stringValue();
  if (!type) {
    QN_log(kModule, "A page message without type, dropped");
    return;
  }
  // These two types are not forwarded to the application.
  if (*type == "hello" || *type == "bye") return;
  if (!page) return;
  std::weak_ptr<SafariExtensionHandler> weakSelf = weak_from_this();
  // The page's properties arrive later, so the lambda keeps the page and a copy of the message
  // alive until then.
  page->getPropertiesWithCompletionHandler(
      [weakSelf, page, userInfo, type = *type](std::optional<SFSafariPageProperties> properties) {
        auto self = weakSelf.lock();
        if (!self) return;
        orv::Map payload = userInfo;
        // The address comes from the browser, never from the message: a "pageURL" the script sent
        // is overwritten, or removed when the browser reports none. tabId is replaced in the same
        // way.
        if (properties && properties->url) {
          payload.set("pageURL", *properties->url);
        } else {
          payload.erase("pageURL");
        }
        payload.set("tabId", VTSafariPageHelper::serializationString(*page));
        self->sendToApp(type, std::move(payload));
      });
}

void SafariExtensionHandler::toolbarItemClickedInWindow(const std::shared_ptr<SFSafariWindow>& window) {
  // Without an open connection the click is remembered as a flag, and didOpen repeats it for the
  // window active by then. This comes before the null check, so a click without a window still
  // starts the connection.
  if (!webSocket_ || !webSocket_->isOpen()) {
    openWindowAfterConnecting_ = true;
    connect();
    return;
  }
  if (!window) return;
  std::weak_ptr<SafariExtensionHandler> weakSelf = weak_from_this();
  // Window, tab, page and properties are fetched one after the other, each in the callback of the
  // one before; a missing tab or page ends the click silently.
  window->getActiveTabWithCompletionHandler([weakSelf](std::shared_ptr<SFSafariTab> tab) {
    if (!tab) return;
    tab->getActivePageWithCompletionHandler([weakSelf](std::shared_ptr<SFSafariPage> page) {
      if (!page) return;
      // Sent before the properties are asked for, so the page gets it even when it turns out to
      // have no URL and no request follows.
      page->dispatchMessageToScriptWithName(kPageMessageName, orv::Map{{"type", "cancelAutoFill"}});
      page->getPropertiesWithCompletionHandler([weakSelf, page](std::optional<SFSafariPageProperties> properties) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!properties || !properties->url) {
          QN_log(kModule, "Toolbar click on a page without URL, nothing to request");
          return;
        }
        // A toolbar click concerns the page as a whole, so the frame's address is the page's own.
        self->sendToApp("requestLoginDetail", orv::Map{{"reason", "toolbar"},
                                                       {"username", ""},
                                                       {"tabId", VTSafariPageHelper::serializationString(*page)},
                                                       {"pageURL", *properties->url},
                                                       {"frameURL", *properties->url}});
      });
    });
  });
}

// The same request as a toolbar click makes, but with the tabId from the caller and without
// pageURL and frameURL.
void SafariExtensionHandler::requestLoginWithoutURL(const std::string& tabId) {
  sendToApp("requestLoginDetail", orv::Map{{"reason", "toolbar"}, {"tabId", tabId}, {"username", ""}});
}

// ---- The connection ----

void SafariExtensionHandler::connect() {
  const std::uint16_t port = trySecondaryPort_ ? options_.secondaryPort : options_.primaryPort;
  std::weak_ptr<SafariExtensionHandler> weakSelf = weak_from_this();
  orv::WebSocketClient::Callbacks callbacks;
  // The handler owns the socket and the socket owns these callbacks; strong references would keep
  // both alive for ever.
  callbacks.onOpen = [weakSelf] {
    if (auto self = weakSelf.lock()) self->didOpen();
  };
  callbacks.onFail = [weakSelf](const std::string& error) {
    if (auto self = weakSelf.lock()) self->didFail(error);
  };
  callbacks.onText = [weakSelf](const std::string& text) {
    if (auto self = weakSelf.lock()) self->didReceive(text);
  };
  callbacks.onClose = [weakSelf](int code, const std::string& reason) {
    if (auto self = weakSelf.lock()) self->didClose(code, reason);
  };
  // Replaces a connection still opening; the old one's reports are not heard any more.
  webSocket_ = orv::WebSocketClient::create(options_.host, port, "/v1?clientId=safari&clientName=safari",
                                            std::move(callbacks));
  webSocket_->open();
}

// Needs both an open socket and the key to send; with either missing the message is queued
// unencrypted in memory. A message that fails to become JSON or to be encrypted is dropped, not
// queued.
void SafariExtensionHandler::sendToApp(const std::string& type, std::optional<orv::Map> payload) {
  if (webSocket_ && webSocket_->isOpen() && key_) {
    // No payload: the envelope carries the encryption of zero bytes.
    std::optional<orv::Bytes> json = payload ? QN_JSONData(orv::Value(*payload)) : orv::Bytes();
    if (!json) {
      QN_log(kModule, "A message of type %s could not be written as JSON, dropped", type.c_str());
      return;
    }
    auto plain = orv::secretBytes(orv::ByteView(json->data(), json->size()));
    // The plain JSON is wiped as soon as its copy is in secret storage, before encryption can fail
    // and return.
    orv::wipeBytes(json->data(), json->size());
    auto sealed = VTBrowserEncryption::aes256Encrypt(plain, *key_);
    if (!sealed) return;
    // Only the payload is encrypted; type and clientId stay readable in the envelope.
    auto text = QN_JSONString(orv::Value(
        orv::Map{{"type", type}, {"clientId", "safari"}, {"encryptedData", orv::base64Encode(*sealed)}}));
    if (text) webSocket_->sendText(std::move(*text));
    return;
  }
  messageQueue_.enqueue(QueuedMessage(type, std::move(payload)));
  // Connects only when there is no socket at all. One that is still opening is left alone, as its
  // didOpen will empty the queue.
  if (!webSocket_) connect();
}

// Loads the key, repeats a remembered toolbar click, then sends the queue in order of dequeue.
// When no valid key is found it returns early, leaving the queue and the click flag for a later
// connection.
void SafariExtensionHandler::didOpen() {
  QN_log(kModule, "Connected to the application");
  auto stored = orv::UserDefaults::suite(options_.defaultsSuite)->stringForKey(kSafariKeyDefaultsKey);
  if (!stored) {
    QN_log(kModule, "No Safari key in the shared defaults yet; messages stay queued");
    return;
  }
  // Must be set before the queue is emptied below: without a key sendToApp would put each message
  // back, and the loop would not end.
  key_ = decodeKey(*stored);
  orv::wipeBytes(stored->data(), stored->size());
  if (!key_) {
    QN_log(kModule, "The Safari key in the shared defaults is not a key; messages stay queued");
    return;
  }
  if (openWindowAfterConnecting_) {
    // Cleared before the click is repeated, so a later reconnect does not repeat it again.
    openWindowAfterConnecting_ = false;
    if (auto browser = browser_.lock()) {
      std::weak_ptr<SafariExtensionHandler> weakSelf = weak_from_this();
      browser->getActiveWindowWithCompletionHandler([weakSelf](std::shared_ptr<SFSafariWindow> window) {
        auto self = weakSelf.lock();
        if (self && window) self->toolbarItemClickedInWindow(window);
      });
    }
  }
  while (auto message = messageQueue_.dequeue()) sendToApp(message->first, std::move(message->second));
}

// The flag counts the attempts: a failure on the primary port sets it and connects to the
// secondary; a failure there clears it, so the next round begins at the primary, and launches the
// application. No retry is scheduled here. Queued messages wait until the next message or toolbar
// click connects again.
void SafariExtensionHandler::didFail(const std::string& error) {
  QN_log(kModule, "Connection failed: %s", error.c_str());
  webSocket_.reset();
  if (!trySecondaryPort_) {
    trySecondaryPort_ = true;
    connect();
    return;
  }
  trySecondaryPort_ = false;
  QN_log(kModule, "No bridge port answers; launching the application");
  options_.openURL(kVTSafariLaunchURL);
}

void SafariExtensionHandler::didClose(int code, const std::string& reason) {
  QN_log(kModule, "Connection closed: %d %s", code, reason.c_str());
  // With the pointer empty, the next sendToApp queues its message and reconnects.
  webSocket_.reset();
}

// Uses only its arguments, no handler state. An Answer without payload is given for
// "getCurrentURL" alone, which needs no key; for other types the payload must decrypt to a JSON
// map, or the result is nullopt.
std::optional<SafariExtensionHandler::Answer> SafariExtensionHandler::readAnswer(
    std::string_view text, const std::optional<orv::SecretBytes>& key) {
  auto message = QN_JSONObject(text);
  if (!message || !message->isMap()) return std::nullopt;
  auto type = (*message)["type"].stringValue();
  if (!type) return std::nullopt;
  if (*type == "getCurrentURL") return Answer{*type, std::nullopt};

  auto sealedText = (*message)["encryptedData"].stringValue();
  if (!sealedText || !key) return std::nullopt;  // "authorized", "unauthorized" and other plain messages
  auto sealed = orv::base64Decode(*sealedText);
  if (!sealed) return std::nullopt;
  auto plain = VTBrowserEncryption::aes256Decrypt(*sealed, *key);
  if (!plain) return std::nullopt;
  auto payload = QN_JSONObject(orv::secretView(*plain));
  if (!payload || !payload->isMap()) return std::nullopt;
  return Answer{*type, payload->map()};
}

void SafariExtensionHandler::didReceive(const std::string& text) {
  auto answer = readAnswer(text, key_);
  if (!answer) return;
  if (answer->type == "getCurrentURL") return sendCurrentURL();
  // The payload can be dereferenced because readAnswer leaves it empty only for the type handled
  // just above.
  auto tabId = answer->payload->get("tabId").stringValue();
  auto browser = browser_.lock();
  if (!tabId || !browser) return;
  auto page = VTSafariPageHelper::deserializateWithString(*browser, *tabId);
  if (!page) return;  // the page has been closed
  orv::Map userInfo = *answer->payload;
  // Set after the copy, so the envelope's type replaces a "type" inside the payload.
  userInfo.set("type", answer->type);
  page->dispatchMessageToScriptWithName(kPageMessageName, userInfo);
}

// Follows window, tab, page and properties, and answers with the address and tabId of the active
// page. Where a step gives nothing it sends the same message type without payload, so the
// application gets a reply instead of waiting.
void SafariExtensionHandler::sendCurrentURL() {
  auto browser = browser_.lock();
  std::weak_ptr<SafariExtensionHandler> weakSelf = weak_from_this();
  auto nothing = [weakSelf] {
    if (auto self = weakSelf.lock()) self->sendToApp("getCurrentURLResult", std::nullopt);
  };
  if (!browser) return nothing();
  browser->getActiveWindowWithCompletionHandler([weakSelf, nothing](std::shared_ptr<SFSafariWindow> window) {
    if (!window) return nothing();
    window->getActiveTabWithCompletionHandler([weakSelf, nothing](std::shared_ptr<SFSafariTab> tab) {
      if (!tab) return nothing();
      tab->getActivePageWithCompletionHandler([weakSelf, nothing](std::shared_ptr<SFSafariPage> page) {
        if (!page) return nothing();
        // The page is captured because its token is made only when the properties arrive.
        page->getPropertiesWithCompletionHandler(
            [weakSelf, nothing, page](std::optional<SFSafariPageProperties> properties) {
              auto self = weakSelf.lock();
              if (!self) return;
              if (!properties || !properties->url) return nothing();
              self->sendToApp("getCurrentURLResult",
                              orv::Map{{"url", *properties->url},
                                       {"tabId", VTSafariPageHelper::serializationString(*page)}});
            });
      });
    });
  });
}
