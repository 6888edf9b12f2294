#pragma once
// The application's end of the browser bridge: a WebSocket server on the loopback interface that browser
// extensions connect to. It finds the process behind each connection, refuses other users' processes and
// web pages, keeps one VTBrowserContext per connection with that client's key, pairs new extensions by a
// six-digit code, opens the encrypted envelope of every message, answers fill requests, offers to save
// logins and asks browsers for their current page. The server admits only sockets of the allowed user (by the
// connection's whole 4-tuple, right after accept); the helper finds the process behind each.
//
// Threads: everything runs on the main queue. The server's sockets run on its own network thread and
// deliver their events to the main queue; the store's queries run on the store's queue while the main
// thread waits. No locks.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "autofill/VTBridgeMessages.h"
#include "autofill/VTBrowserApplication.h"
#include "autofill/VTProcessHelper.h"
#include "autofill/WebSocketServer.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Value.h"

class VTLoginItem;

// Key of the client table: the peer's executable path, or a browser number (-1 Chrome, -2 Safari,
// -3 Firefox, -4 Edge, 0 any other name).
using VTBrowserClientKey = std::variant<std::int64_t, std::string>;

// Browser codes of a running application.
inline constexpr std::int32_t kVTBrowserCodeNone = 0;
inline constexpr std::int32_t kVTBrowserCodeChrome = -1;
inline constexpr std::int32_t kVTBrowserCodeSafari = -2;
inline constexpr std::int32_t kVTBrowserCodeFirefox = -3;
inline constexpr std::int32_t kVTBrowserCodeEdge = -4;
inline constexpr std::int32_t kVTBrowserCodeBundledExtension = -100;

// The app-group defaults key of the Safari extension's key.
inline constexpr const char* kVTSafariKeyDefaultsKey = "SafariKey";

// One open connection and what the bridge knows of its client.
class VTBrowserContext {
 public:
  using URLCallback =
      std::function<void(const std::optional<std::string>& url, const std::optional<std::string>& tabId)>;

  std::weak_ptr<orv::WebSocketConnection> socket;
  URLCallback requestURLCallback;  // waits for one "getCurrentURLResult"
  std::optional<std::string> clientId;
  std::optional<orv::SecretString> key;       // base64 of the client's 32-byte key; nullopt while unpaired
  std::optional<orv::Map> lastAutoFillInfo;   // {"pageURL", "tabId"} of the last page the browser reported
  std::optional<VTMProcessInfo> processInfo;  // the peer process found when the connection was accepted
};

// The notification posted when no port of the bridge could be listened on.
inline constexpr const char* kVTBridgeUnavailableTitle = "Browser Extensions Unavailable";
inline constexpr const char* kVTBridgeUnavailableIdentifier = "bridge-unavailable";

struct VTBrowserHelperOptions {
  std::string host = "127.0.0.1";
  // Tried in order; the first that listens wins. Tests pass free ports (0 lets the system choose).
  std::vector<std::uint16_t> ports = {6874, 32684};
  // The user whose processes may connect; nullopt: the user running this process.
  std::optional<uid_t> allowedUid;
};

class VTBrowserHelper : public orv::WebSocketServerDelegate, public std::enable_shared_from_this<VTBrowserHelper> {
 public:
  // Pairing attempts that were not confirmed by "register" (a wrong code leaves the client unable to
  // confirm) are limited: after kMaxUnconfirmedPairings code entries within kPairingAttemptWindow, a new
  // "challenge" shows no code entry until the oldest of them is that old. A "register" clears the count.
  static constexpr int kMaxUnconfirmedPairings = 5;
  static constexpr std::chrono::minutes kPairingAttemptWindow{15};
  // One pairing sheet at a time, closed when the connection that asked for it closes. While it is up, a
  // "challenge" of another connection shows nothing; one of the same connection and client makes the sheet
  // pair the key it sent last (the extension started over with a new code). At most kMaxPairingSheets
  // sheets are shown within kPairingSheetWindow; a "challenge" beyond that shows nothing.
  static constexpr int kMaxPairingSheets = 5;
  static constexpr std::chrono::minutes kPairingSheetWindow{1};
  // The same save offer is not shown again within this time.
  static constexpr double kSaveOfferRepeatSeconds = 60.0;

  // The application's implementation of what the bridge calls; installed at start-up, before the first
  // sharedInstance().
  static void setApplication(std::shared_ptr<VTBrowserApplication> application);
  // The one instance of the process, made on first use (starts the server on the default ports).
  static std::shared_ptr<VTBrowserHelper> sharedInstance();
  // A new helper that has started its server and loaded or made the Safari key (tests make their own).
  // limits: the server's caps on connections waiting for their handshake, and its request timeout.
  static std::shared_ptr<VTBrowserHelper> create(std::shared_ptr<VTBrowserApplication> application,
                                                 VTBrowserHelperOptions options = {},
                                                 orv::WebSocketServerLimits limits = {});
  ~VTBrowserHelper() override;

  // Logs "Stop server", stops the server and drops it.
  void stopServer();
  // The port the server listens on, or nullopt when none could be opened.
  std::optional<std::uint16_t> listeningPort() const;

  // Sets the context's key from its client id: "safari" gets the Safari key, other ids their paired key.
  void loadKeyForContext(VTBrowserContext& context);
  // An encrypted envelope of the payload under the key bytes.
  static std::optional<std::string> responseStringWithType(std::string_view type, const orv::Value& content,
                                                           const orv::SecretBytes& key);
  // The pairing's masking routine (see VTBridgeXorKey).
  static orv::SecretBytes xorKey(const orv::SecretBytes& key, std::string_view code) {
    return VTBridgeXorKey(key, code);
  }

  // ---- Talking to the browser in front ----
  // Asks the application's connected browser for its current page. The block is called at most once: at
  // once with (nullopt, nullopt) when the application has no keyed connection, else when it answers.
  void requestCurrentURLForApp(const VTRunningApplication& app, VTBrowserContext::URLCallback completionHandler);
  // Whether the previous front application is a connected browser that reported its page.
  bool canFillLoginToActiveBrowser();
  void fillActiveBrowserWithItem(const std::shared_ptr<VTLoginItem>& login);
  void fillActiveBrowserWithItem(const std::shared_ptr<VTLoginItem>& login, bool autoSubmit);
  std::int32_t browserFromRunningApp(const VTRunningApplication& app) const;
  std::shared_ptr<VTBrowserContext> contextForBrowserApp(const VTRunningApplication& app) const;
  // After a fill: opens the one-time-code panel or copies the code, by the otpFillingMode setting.
  void otpActionForItem(const std::shared_ptr<VTLoginItem>& login);

  // The client table (for the application's diagnostics and for tests).
  const std::map<VTBrowserClientKey, std::shared_ptr<VTBrowserContext>>& socketMap() const { return socketMap_; }

  // WebSocketServerDelegate (main queue).
  bool webSocketShouldAccept(const orv::WebSocketConnectionPtr& connection) override;
  void webSocketDidOpen(const orv::WebSocketConnectionPtr& connection) override;
  void webSocketDidReceiveText(const orv::WebSocketConnectionPtr& connection, const std::string& text) override;
  void webSocketDidReceiveBinary(const orv::WebSocketConnectionPtr& connection, const orv::Bytes& data) override;
  void webSocketDidClose(const orv::WebSocketConnectionPtr& connection, int code, const std::string& reason,
                         bool wasClean) override;
  void webSocketDidFail(const orv::WebSocketConnectionPtr& connection, const std::string& error) override;

 private:
  struct PendingPairing {
    orv::SecretString key;  // base64
    std::string clientName;
  };
  // The pairing sheet up, and what the code typed into it pairs.
  struct PairingSheet {
    std::uint64_t serial = 0;
    std::shared_ptr<VTPairingCodeEntry> entry;
    std::weak_ptr<orv::WebSocketConnection> connection;
    std::string clientId;
    std::string clientName;
    orv::SecretBytes received;  // the client's key bytes, masked with its code
  };

  VTBrowserHelper(std::shared_ptr<VTBrowserApplication> application, VTBrowserHelperOptions options,
                  orv::WebSocketServerLimits limits);
  void startServer();
  void loadSafariKey();

  std::shared_ptr<VTBrowserContext> contextOf(const orv::WebSocketConnectionPtr& connection) const;
  void handleMessage(const orv::WebSocketConnectionPtr& connection, const std::string& text);
  void send(const std::shared_ptr<VTBrowserContext>& context, const std::string& text);

  // Pairing.
  void handleChallenge(const orv::Map& message, const std::optional<std::string>& clientId,
                       const orv::WebSocketConnectionPtr& connection);
  void handleRegister(const std::optional<std::string>& clientId, const std::shared_ptr<VTBrowserContext>& context);
  bool pairingAttemptsExhausted();
  bool pairingSheetsExhausted();
  void pairingCodeTyped(std::uint64_t serial, const std::string& code);

  // Messages.
  void handlePayload(const std::string& type, const std::optional<orv::Map>& payload,
                     const std::shared_ptr<VTBrowserContext>& context);
  void handleAutoFill(const VTBridgePayload& payload, const std::shared_ptr<VTBrowserContext>& context);
  void handleToolbarFill(const VTBridgePayload& payload, const std::shared_ptr<VTBrowserContext>& context);
  void handleStoreLogin(const VTBridgePayload& payload);
  void handleCurrentURLResult(const std::optional<orv::Map>& payload, const VTBridgePayload& fields,
                              const std::shared_ptr<VTBrowserContext>& context);
  std::shared_ptr<VTStore> unlockedStore();
  static orv::Map loginAnswer(const orv::Value& tabId, const std::string& pageURL, const VTLoginItem& login);

  std::shared_ptr<VTBrowserApplication> application_;
  VTBrowserHelperOptions options_;
  orv::WebSocketServerLimits limits_;
  std::unique_ptr<orv::WebSocketServer> server_;
  std::optional<std::uint16_t> listeningPort_;
  orv::SecretString safariKey_;
  std::map<std::string, PendingPairing> waitingConfirmKeyPair_;
  std::map<VTBrowserClientKey, std::shared_ptr<VTBrowserContext>> socketMap_;
  std::optional<VTMProcessInfo> extensionProcessInfo_;
  std::shared_ptr<VTBrowserFillPicker> browserWindowController_;
  std::optional<orv::SecretString> lastSaveInfoKey_;
  orv::Clock::time_point lastSaveTimestamp_{};
  std::deque<orv::Clock::time_point> unconfirmedPairings_;
  std::optional<PairingSheet> pairingSheet_;
  std::uint64_t pairingSheetSerial_ = 0;
  std::deque<orv::Clock::time_point> pairingSheetsShown_;
};
