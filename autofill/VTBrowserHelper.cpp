/*
 * Connects browser extensions to the vault over a local WebSocket server: it pairs them, answers
 * their fill requests, offers to save logins and asks them for the current page. Each accepted
 * connection carries a context with its client id, key and process; webSocketDidOpen also files
 * that context in socketMap_, where the calls for the browser in front look it up. handleMessage
 * receives each text frame, treats pairing messages as plain JSON and opens the rest with the
 * client's key before handlePayload passes them on. Pairing runs from handleChallenge through
 * pairingCodeTyped to handleRegister, with the pending key held in between. The server callbacks
 * assert the main queue, and the shared maps and lists have no lock of their own.
 */
#include "autofill/VTBrowserHelper.h"

#include <sodium.h>
#include <strings.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "bridgecipher/VTBrowserEncryption.h"
#include "kit/QNDebugger.h"
#include "kit/QNLogger.h"
#include "kit/QNString.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTSortTitle.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

constexpr const char* kModule = "VTBrowserHelper";

// The pointer is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit.
std::shared_ptr<VTBrowserApplication>& installedApplication() {
  static auto* application = new std::shared_ptr<VTBrowserApplication>();
  return *application;
}

// These numbers are the socketMap_ keys for connections not filed under a process path.
// contextForBrowserApp searches with the code from browserFromRunningApp, so a browser is found
// only while its number here equals its kVTBrowserCode constant. Unknown names share 0, and the
// newest such connection holds that entry.
VTBrowserClientKey tableKeyForClientName(const std::string& name) {
  if (name == "chrome") return std::int64_t{-1};
  if (name == "safari") return std::int64_t{-2};
  if (name == "firefox") return std::int64_t{-3};
  if (name == "edge") return std::int64_t{-4};
  return std::int64_t{0};
}

std::string describeTableKey(const VTBrowserClientKey& key) {
  if (const auto* path = std::get_if<std::string>(&key)) return *path;
  return std::to_string(std::get<std::int64_t>(key));
}

// Only the local text is wiped here. The returned copy is clear key text too, so the caller has to
// wipe it after use, as loadSafariKey and pairingCodeTyped do.
std::string base64Secret(const orv::SecretBytes& bytes) {
  std::string text = orv::base64Encode(bytes.data(), bytes.size());
  std::string copy = text;  // returned; the caller keeps it in a secret string
  orv::wipeBytes(text.data(), text.size());
  return copy;
}

// The tab id as the completion handlers receive it: text as it is, a number as its decimal text.
std::optional<std::string> tabIdText(const orv::Value& tabId) {
  if (tabId.isString()) return tabId.string();
  if (tabId.isInteger()) return std::to_string(tabId.toInt());
  if (tabId.isNull()) return std::nullopt;
  return tabId.debugDescription();
}

orv::Value optionalText(const std::optional<std::string>& text) { return text ? orv::Value(*text) : orv::Value(); }

bool hasPrefix(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// ---- Creation and the server ----

void VTBrowserHelper::setApplication(std::shared_ptr<VTBrowserApplication> application) {
  // Has to run before the first sharedInstance call: the instance takes its application when it is
  // created, and a later installation does not reach it.
  installedApplication() = std::move(application);
}

std::shared_ptr<VTBrowserHelper> VTBrowserHelper::sharedInstance() {
  static std::once_flag once;
  static std::shared_ptr<VTBrowserHelper>* instance = nullptr;
  std::call_once(once, [] { instance = new std::shared_ptr<VTBrowserHelper>(create(installedApplication())); });
  return *instance;
}

std::shared_ptr<VTBrowserHelper> VTBrowserHelper::create(std::shared_ptr<VTBrowserApplication> application,
                                                         VTBrowserHelperOptions options,
                                                         orv::WebSocketServerLimits limits) {
  // Starting the server is kept out of the constructor because startServer passes weak_from_this,
  // which is empty until a shared_ptr owns the object.
  std::shared_ptr<VTBrowserHelper> helper(new VTBrowserHelper(std::move(application), std::move(options), limits));
  helper->startServer();
  helper->loadSafariKey();
  return helper;
}

// A null application is replaced by the one that does nothing, so the other methods use
// application_ without testing it.
VTBrowserHelper::VTBrowserHelper(std::shared_ptr<VTBrowserApplication> application, VTBrowserHelperOptions options,
                                 orv::WebSocketServerLimits limits)
    : application_(application ? std::move(application) : std::make_shared<VTNullBrowserApplication>()),
      options_(std::move(options)),
      limits_(limits) {}

VTBrowserHelper::~VTBrowserHelper() {
  if (server_) server_->stop();
}

void VTBrowserHelper::startServer() {
  for (std::uint16_t port : options_.ports) {
    // Ports are tried in the order given and the first that starts wins. Each attempt replaces the
    // server of the failed one before, and listeningPort_ is set on success alone, so it stays
    // empty when every port fails.
    server_ = std::make_unique<orv::WebSocketServer>(options_.host, port, options_.allowedUid.value_or(::getuid()),
                                                     weak_from_this(), limits_);
    auto started = server_->start();
    if (started) {
      listeningPort_ = server_->port();
      QN_log(kModule, "Server listen on: %u", static_cast<unsigned>(server_->port()));
      return;
    }
    QN_log(kModule, "Failed to listen on %u: %s", static_cast<unsigned>(port), started.error().localizedDescription.c_str());
  }
  // No port left: the browser extensions cannot reach the application until it starts again. The user
  // hears of it, as of any service that cannot start.
  std::string ports;
  // The separator goes in only once there is text before it, so ports 8000 and 8001 read "8000 and
  // 8001" and a single port stands alone.
  for (std::uint16_t port : options_.ports) ports += (ports.empty() ? "" : " and ") + std::to_string(port);
  application_->sendNotification(kVTBridgeUnavailableTitle, "",
                                 "Orvalo could not listen on port " + ports +
                                     ": another program is using them. Browser extensions cannot fill until you "
                                     "quit that program and restart Orvalo.",
                                 kVTBridgeUnavailableIdentifier, 0);
}

// Can be called again after the server is gone: the second call finds server_ null and only logs.
// Resetting listeningPort_ keeps it from naming a port that is no longer served.
void VTBrowserHelper::stopServer() {
  QN_log(kModule, "Stop server");
  if (server_) server_->stop();
  server_.reset();
  listeningPort_.reset();
}

std::optional<std::uint16_t> VTBrowserHelper::listeningPort() const { return listeningPort_; }

// The Safari key lives as base64 text in the app group's defaults and is generated only when none
// is stored, so it stays the same across launches. Its length is not looked at here;
// VTBridgeDecodeKey does that each time the key is used.
void VTBrowserHelper::loadSafariKey() {
  auto defaults = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
  if (auto stored = defaults->stringForKey(kVTSafariKeyDefaultsKey)) {
    safariKey_ = orv::SecretString(*stored);
    orv::wipeBytes(stored->data(), stored->size());
    return;
  }
  QN_log(kModule, "Generating new Safari key");
  orv::SecretBytes key(VTBrowserEncryption::kKeyLength);
  randombytes_buf(key.data(), key.size());  // libsodium's source never fails (it aborts instead)
  std::string text = base64Secret(key);
  safariKey_ = orv::SecretString(text);
  defaults->setString(kVTSafariKeyDefaultsKey, text);
  orv::wipeBytes(text.data(), text.size());
  defaults->synchronize();
}

// Safari is decided first and gets the app group's key, whatever the extension keys hold. For
// other clients the key is dropped before the lookup, so a client whose entry was removed from the
// settings is without a key from its next message on.
void VTBrowserHelper::loadKeyForContext(VTBrowserContext& context) {
  if (!context.clientId) return;
  if (*context.clientId == kVTBridgeSafariClientId) {
    context.key = safariKey_;
    return;
  }
  context.key.reset();
  orv::Value keys = VTSensitiveSettings::sharedSettings()->extensionKeys();
  const orv::Value* entry = keys.isMap() ? keys.map().find(*context.clientId) : nullptr;
  if (!entry) return;
  // Two stored forms are accepted: a map with the text under "key", as handleRegister writes it,
  // and the bare key text.
  auto text = entry->isMap() ? (*entry)["key"].stringValue() : entry->stringValue();
  if (text) context.key = orv::SecretString(*text);
}

std::optional<std::string> VTBrowserHelper::responseStringWithType(std::string_view type, const orv::Value& content,
                                                                   const orv::SecretBytes& key) {
  return VTBridgeSealEnvelope(type, content, key);
}

// ---- Connections ----

std::shared_ptr<VTBrowserContext> VTBrowserHelper::contextOf(const orv::WebSocketConnectionPtr& connection) const {
  // The cast is unchecked. It holds because webSocketShouldAccept and webSocketDidOpen attach
  // nothing but a VTBrowserContext; a connection with nothing attached gives null.
  return std::static_pointer_cast<VTBrowserContext>(connection->associatedObject());
}

bool VTBrowserHelper::webSocketShouldAccept(const orv::WebSocketConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  const auto& handshake = connection->handshake();
  const auto origin = handshake.header("Origin");
  QN_log(kModule, "Browser extension access: %s %s %s", handshake.target.c_str(), origin.value_or("(null)").c_str(),
         handshake.header("User-Agent").value_or("(null)").c_str());
  std::string headers;
  for (const auto& [name, value] : handshake.headers) {
    // Cookies a browser holds for 127.0.0.1 (other local services' sessions) stay out of the log.
    const bool secret = strcasecmp(name.c_str(), "Cookie") == 0 || strcasecmp(name.c_str(), "Authorization") == 0;
    headers += name + ": " + (secret ? std::string("(not logged)") : value) + "; ";
  }
  QN_log(kModule, "Browser extension access: %s", headers.c_str());

  // The path is compared after parsing, so "/v1?clientId=ab" passes while "/v1/" and "/v2" are
  // refused.
  if (VTBridgeParseRequestTarget(handshake.target).path != kVTBridgePath) return false;
  // A web page may reach a loopback port too; only extensions (and programs without an Origin) may talk.
  if (origin && VTBridgeIsWebOrigin(*origin)) {
    QN_log(kModule, "Refused a connection from a web page: %s", origin->c_str());
    return false;
  }
  // The server established the owner of the peer's socket by the connection's 4-tuple right after accept and
  // admitted only the allowed user; the check stands here too, for the inode the process is looked up by.
  const auto& peer = connection->peer();
  const uid_t allowed = options_.allowedUid.value_or(::getuid());
  if (peer.inode == 0 || peer.uid != allowed) {
    QN_log(kModule, "Refused a connection from another user's process (uid %u)", static_cast<unsigned>(peer.uid));
    return false;
  }
  // A process that cannot be found does not refuse the connection. The context then has no process
  // info, and webSocketDidOpen files it under the number for its client name instead of an
  // executable path.
  auto process = VTProcessHelper::processWithSocketInode(peer.inode);
  QN_log(kModule, "Browser extension access: %s(%d)", process ? process->path.c_str() : "(null)",
         process ? process->pid : 0);
  extensionProcessInfo_ = process;
  // The process found belongs to this very connection, whatever else connects before it opens.
  auto context = std::make_shared<VTBrowserContext>();
  context->processInfo = process;
  connection->setAssociatedObject(context);
  return true;
}

void VTBrowserHelper::webSocketDidOpen(const orv::WebSocketConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  QN_log(kModule, "Server websocket did open");
  auto query = VTBridgeParseRequestTarget(connection->handshake().target);
  auto context = contextOf(connection);
  // Normally the context from webSocketShouldAccept is still attached, with its process info; the
  // new one made here has none.
  if (!context) {
    context = std::make_shared<VTBrowserContext>();
    connection->setAssociatedObject(context);
  }
  context->socket = connection;
  context->clientId = query.clientId;
  loadKeyForContext(*context);

  VTBrowserClientKey tableKey = tableKeyForClientName(query.clientName);
  // The executable path takes precedence over the client name, so browsers that report the same
  // name keep separate entries. A client named "chrome" with a known path is filed under that
  // path, without one under -1. Safari keeps -2 even when its path is known.
  if (context->processInfo && !context->processInfo->path.empty() && query.clientName != "safari") {
    tableKey = context->processInfo->path;
  }
  // A newer connection with the same key takes over the entry. The older one keeps its own context
  // through the connection, so its messages are still answered, but calls for the browser in front
  // now reach the newer one.
  socketMap_[tableKey] = context;
  std::string keys;
  for (const auto& [key, value] : socketMap_) keys += describeTableKey(key) + " ";
  QN_log(kModule, "_socketMap %s", keys.c_str());
}

void VTBrowserHelper::webSocketDidReceiveText(const orv::WebSocketConnectionPtr& connection, const std::string& text) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  // An exception from handling one message ends that message only and does not travel into the
  // server's callback.
  try {
    handleMessage(connection, text);
  } catch (const std::exception&) {
    QN_log(kModule, "Exception catched when processing extension request");
  }
}

void VTBrowserHelper::webSocketDidReceiveBinary(const orv::WebSocketConnectionPtr&, const orv::Bytes& data) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  QN_log(kModule, "Server websocket did receive message: binary (%zu bytes), dropped", data.size());
}

void VTBrowserHelper::webSocketDidClose(const orv::WebSocketConnectionPtr& connection, int code,
                                        const std::string& reason, bool wasClean) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  QN_log(kModule, "Server websocket did close with code: %d, reason: %s, wasClean: %s", code, reason.c_str(),
         wasClean ? "YES" : "NO");
  // The pairing sheet this connection asked for goes with it.
  if (pairingSheet_ && pairingSheet_->connection.lock() == connection) {
    QN_log(kModule, "The connection of the pairing sheet closed; closing the sheet");
    // The entry is moved out and the sheet forgotten before close is called, so a code handler
    // that ran during the close would find no sheet and do nothing.
    auto entry = std::move(pairingSheet_->entry);
    pairingSheet_.reset();
    if (entry) entry->close();
  }
  // Entries are matched by connection, not by key. If a newer connection has taken over the key,
  // its entry survives the close of the older one. erase returns the next iterator, which is why
  // only the other branch advances.
  for (auto it = socketMap_.begin(); it != socketMap_.end();) {
    if (it->second->socket.lock().get() == connection.get()) {
      it = socketMap_.erase(it);
    } else {
      ++it;
    }
  }
}

void VTBrowserHelper::webSocketDidFail(const orv::WebSocketConnectionPtr&, const std::string& error) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  QN_log(kModule, "Server websocket did fail with error: %s", error.c_str());
}

// The context holds its connection weakly, so text for a connection that is already gone is
// dropped silently.
void VTBrowserHelper::send(const std::shared_ptr<VTBrowserContext>& context, const std::string& text) {
  if (auto socket = context->socket.lock()) socket->sendText(text);
}

void VTBrowserHelper::handleMessage(const orv::WebSocketConnectionPtr& connection, const std::string& text) {
  auto context = contextOf(connection);
  if (!context) return;
  auto message = VTBridgeParseFrame(text);
  if (!message) {
    QN_log(kModule, "Server websocket did receive message: text (%zu bytes) that is not a JSON object, dropped",
           text.size());
    return;
  }
  QN_log(kModule, "Server websocket did receive message: text %s", VTBridgeFrameForLog(*message, text.size()).c_str());

  // The id from the connection URL wins over one in a message. A connection opened without an id
  // adopts the first one a message names and keeps it: after a message naming "ab", a later one
  // naming "cd" is still handled as "ab".
  std::optional<std::string> clientId = context->clientId;
  if (!clientId) clientId = (*message)["clientId"].stringValue();
  if (!context->clientId) context->clientId = clientId;
  // Every message reloads the key, so a pairing finished on another connection takes effect at once.
  loadKeyForContext(*context);
  const std::string type = (*message)["type"].stringValue().value_or("");
  QN_log(kModule, "Browser extension message: %s", type.c_str());

  // Challenge and register come before the key test because a client that is still pairing has no
  // key; behind it they would be answered "unauthorized" and no client could pair.
  if (type == kVTBridgeTypeChallenge) return handleChallenge(*message, clientId, connection);
  if (type == kVTBridgeTypeRegister) return handleRegister(clientId, context);
  if (!context->key) {
    QN_log(kModule, "Key was not found!");
    connection->sendText(VTBridgePlainMessage(kVTBridgeTypeUnauthorized));
    return;
  }
  // A key that does not decode and an envelope that does not open both leave payload empty. It is
  // passed on all the same, since handlePayload must still release a callback waiting for the
  // current URL.
  auto key = VTBridgeDecodeKey(*context->key);
  std::optional<orv::Map> payload;
  if (key) payload = VTBridgeOpenEnvelope(*message, *key);
  handlePayload(type, payload, context);
}

// ---- Pairing ----

bool VTBrowserHelper::pairingAttemptsExhausted() {
  const auto now = orv::DispatchClock::now();
  while (!unconfirmedPairings_.empty() && now - unconfirmedPairings_.front() >= kPairingAttemptWindow) {
    unconfirmedPairings_.pop_front();
  }
  return static_cast<int>(unconfirmedPairings_.size()) >= kMaxUnconfirmedPairings;
}

void VTBrowserHelper::handleChallenge(const orv::Map& message, const std::optional<std::string>& clientId,
                                      const orv::WebSocketConnectionPtr& connection) {
  std::optional<orv::Bytes> decoded;
  if (auto text = message.get("encryptedKey").stringValue()) decoded = orv::base64Decode(*text);
  const std::size_t length = decoded ? decoded->size() : 0;
  if (length != VTBrowserEncryption::kKeyLength) {
    QN_log(kModule, "Key size incorrect: %zu", length);
    if (decoded) orv::wipeBytes(decoded->data(), decoded->size());
    return;
  }
  // The key bytes move to secret storage and the decoded buffer is wiped before the checks below,
  // so none of their early returns leaves the plain buffer filled.
  orv::SecretBytes received = orv::secretBytes(*decoded);
  orv::wipeBytes(decoded->data(), decoded->size());
  if (!clientId || clientId->empty()) {
    QN_log(kModule, "Pairing refused: the client named no identity");
    return;
  }
  orv::Value keys = VTSensitiveSettings::sharedSettings()->extensionKeys();
  // A client with a stored key is told it is authorized, and the key it just sent is discarded; a
  // repeated challenge cannot replace a pairing. To pair anew, its entry must first leave the
  // settings.
  if (keys.isMap() && keys.map().contains(*clientId)) {
    QN_log(kModule, "Key-pair already exists");
    connection->sendText(VTBridgePlainMessage(kVTBridgeTypeAuthorized));
    return;
  }
  const std::string clientName = message.get("clientName").stringValue().value_or("");
  if (pairingSheet_ && pairingSheet_->entry && pairingSheet_->entry->isShown()) {
    // Only the connection and client that opened the sheet may update it. The sheet and its serial
    // stay the same while the key is swapped, so the code typed is applied to the key sent last.
    // Challenges from others are dropped without an answer.
    if (pairingSheet_->connection.lock() == connection && pairingSheet_->clientId == *clientId) {
      QN_log(kModule, "The pairing sheet shown now pairs the client's latest key");
      pairingSheet_->received = std::move(received);
      pairingSheet_->clientName = clientName;
    } else {
      QN_log(kModule, "A pairing sheet is shown already; no second one");
    }
    return;
  }
  // A cancelled sheet calls no handler, so its record can still be here although nothing is shown.
  // It is cleared before a new sheet is considered.
  pairingSheet_.reset();
  if (pairingAttemptsExhausted()) {
    QN_log(kModule, "Too many pairing codes were not confirmed; no code entry for now");
    return;
  }
  if (pairingSheetsExhausted()) {
    QN_log(kModule, "Too many pairing sheets were asked for; no code entry for now");
    return;
  }
  std::weak_ptr<VTBrowserHelper> weakSelf = weak_from_this();
  // The serial ties the handler to this one sheet. If sheet 4 was cancelled and sheet 5 is up, a
  // late code from 4 fails the comparison in pairingCodeTyped and cannot be applied to the key of
  // 5.
  const std::uint64_t serial = ++pairingSheetSerial_;
  auto entry = application_->showPairingCodeEntry(clientName, [weakSelf, serial](const std::string& code) {
    if (auto self = weakSelf.lock()) self->pairingCodeTyped(serial, code);
  });
  // Without a window nothing was shown, so the request does not count towards the sheet limit. The
  // sheet is recorded only after showPairingCodeEntry returns; an implementation must deliver the
  // code later than that, or pairingCodeTyped finds no sheet.
  if (!entry) return;
  pairingSheetsShown_.push_back(orv::DispatchClock::now());
  pairingSheet_ = PairingSheet{serial, std::move(entry), connection, *clientId, clientName, std::move(received)};
}

// Works like pairingAttemptsExhausted but counts sheets shown, whether or not a code was typed. A
// successful registration does not clear this list; entries leave it by age alone.
bool VTBrowserHelper::pairingSheetsExhausted() {
  const auto now = orv::DispatchClock::now();
  while (!pairingSheetsShown_.empty() && now - pairingSheetsShown_.front() >= kPairingSheetWindow) {
    pairingSheetsShown_.pop_front();
  }
  return static_cast<int>(pairingSheetsShown_.size()) >= kMaxPairingSheets;
}

void VTBrowserHelper::pairingCodeTyped(std::uint64_t serial, const std::string& code) {
  // Only the code of the sheet still up counts (the sheet dismisses itself after the code).
  if (!pairingSheet_ || pairingSheet_->serial != serial) return;
  // Taking the sheet out first means it yields one code at most; a second call with the same
  // serial returns at the check above.
  PairingSheet sheet = std::move(*pairingSheet_);
  pairingSheet_.reset();
  // A code typed while the limit is reached counts for nothing.
  if (pairingAttemptsExhausted()) {
    QN_log(kModule, "Too many pairing codes were not confirmed; the code is ignored");
    return;
  }
  // The attempt is counted before its outcome is known, because nothing here can tell a mistyped
  // code: it simply yields a different key. The count stands until handleRegister clears it or the
  // time window passes.
  unconfirmedPairings_.push_back(orv::DispatchClock::now());
  orv::SecretBytes key = xorKey(sheet.received, code);
  std::string keyText = base64Secret(key);
  // The key waits under the client id and is not yet trusted. A later code for the same client
  // replaces it, so register confirms the newest one.
  waitingConfirmKeyPair_[sheet.clientId] = PendingPairing{orv::SecretString(keyText), sheet.clientName};
  orv::wipeBytes(keyText.data(), keyText.size());
  // The proof is the client's own id encrypted under the derived key. A client holding the same
  // key can decrypt it and recognise its id; with a wrong code the two keys differ.
  auto proof = VTBrowserEncryption::aes256Encrypt(std::string_view(sheet.clientId), key);
  if (!proof) return;
  if (auto socket = sheet.connection.lock()) {
    socket->sendText(VTBridgePlainMessage(kVTBridgeTypeChallengeResult, {{"cipherText", orv::base64Encode(*proof)}}));
  }
}

void VTBrowserHelper::handleRegister(const std::optional<std::string>& clientId,
                                     const std::shared_ptr<VTBrowserContext>& context) {
  if (!clientId) return;
  // A register counts only for a client whose code was typed since this object was created;
  // without a pending key it is ignored and gets no answer.
  auto pending = waitingConfirmKeyPair_.find(*clientId);
  if (pending == waitingConfirmKeyPair_.end()) return;
  QN_log(kModule, "Add client to trust: %s", clientId->c_str());
  auto settings = VTSensitiveSettings::sharedSettings();
  orv::Value keys = settings->extensionKeys();
  // Starts from the stored entries because the whole map is written back; building it from this
  // client alone would drop the other pairings.
  orv::Map entries = keys.isMap() ? keys.map() : orv::Map();
  entries.set(*clientId,
              orv::Map{{"key", std::string(pending->second.key.view())}, {"clientName", pending->second.clientName}});
  // Paired for this session either way; without the written key the extension pairs again after a restart.
  if (auto stored = settings->setExtensionKeys(orv::Value(std::move(entries))); !stored.ok())
    QN_log(kModule, "The client's key was not stored: %s", stored.error().localizedDescription.c_str());
  context->key = pending->second.key;
  // One confirmed pairing clears the whole count, including attempts made for other clients.
  unconfirmedPairings_.clear();
}

// ---- Messages ----

std::shared_ptr<VTStore> VTBrowserHelper::unlockedStore() {
  auto store = application_->currentStore();
  if (!store || store->state() != VTStoreStateUnlocked) return nullptr;
  return store;
}

// The tab id and page URL are returned as the browser sent them, so it can match the answer to its
// page. A login without a username or password gives JSON null for that field, not empty text.
orv::Map VTBrowserHelper::loginAnswer(const orv::Value& tabId, const std::string& pageURL, const VTLoginItem& login) {
  return orv::Map{{"tabId", tabId},
                  {"pageURL", pageURL},
                  {"username", optionalText(login.username())},
                  {"password", optionalText(login.password())}};
}

void VTBrowserHelper::handlePayload(const std::string& type, const std::optional<orv::Map>& payload,
                                    const std::shared_ptr<VTBrowserContext>& context) {
  // Handled before the test for an empty payload: an answer that did not open must still reach
  // handleCurrentURLResult, which ends the waiting request with nothing.
  if (type == kVTBridgeTypeGetCurrentURLResult) {
    return handleCurrentURLResult(payload, VTBridgeReadPayload(payload), context);
  }
  if (type != kVTBridgeTypeRequestLoginDetail && type != kVTBridgeTypeStoreLoginDetail) return;
  // A request that the client's key does not open is not the client's: it opens no window.
  if (!payload) {
    QN_log(kModule, "Message %s did not open with the client's key, dropped", type.c_str());
    return;
  }
  const VTBridgePayload fields = VTBridgeReadPayload(payload);
  if (type == kVTBridgeTypeStoreLoginDetail) return handleStoreLogin(fields);
  // Only the exact reason "auto" fills without asking. A missing reason or any other text leads to
  // the picker, where the user chooses.
  if (fields.reason == "auto") return handleAutoFill(fields, context);
  handleToolbarFill(fields, context);
}

// Runs without user action, so each case it cannot serve ends silently: no unlocked store, no
// matching login, or no usable key. In particular it does not ask for an unlock, which would
// otherwise interrupt the user on page loads.
void VTBrowserHelper::handleAutoFill(const VTBridgePayload& fields, const std::shared_ptr<VTBrowserContext>& context) {
  auto store = unlockedStore();
  if (!store) return;
  // The cast gives null for no match and for an item that is not a login, so one test covers both.
  auto login = std::dynamic_pointer_cast<VTLoginItem>(
      store->autoFillLoginItemsForDomains(fields.domains, fields.pageDomain, fields.username));
  if (!login) return;
  const std::string title = login->title().value_or("");
  QN_log(kModule, "Found autofill item, return: %s", title.c_str());
  auto key = context->key ? VTBridgeDecodeKey(*context->key) : std::nullopt;
  if (!key) return;
  if (auto text = responseStringWithType(kVTBridgeTypeRequestLoginDetailResult,
                                         loginAnswer(fields.tabId, fields.pageURL, *login), *key)) {
    send(context, *text);
  }
  if (VTUserDefaults::sharedDefaults()->browserAutoFillNotification()) {
    application_->sendNotification("AutoFill", title, login->username().value_or(""), "autofill", 5);
  }
  if (!login->disableAutoFillOTP()) otpActionForItem(login);
}

void VTBrowserHelper::handleToolbarFill(const VTBridgePayload& fields,
                                        const std::shared_ptr<VTBrowserContext>& context) {
  if (!unlockedStore()) {
    application_->tryUnlockMainVault();
    return;
  }
  QN_log(kModule, "Show browser selection window");
  // At most one picker is kept. A new request closes the one before it, so the picker on screen
  // belongs to the latest page that asked.
  if (browserWindowController_) {
    browserWindowController_->close();
    QNDebuggerCheckRelease(browserWindowController_);
    browserWindowController_.reset();
  }
  auto picker = application_->makeFillPicker();
  if (!picker) return;
  picker->setDomains(fields.domains);
  picker->setPageDomain(fields.pageDomain);
  picker->setExistingUsername(fields.username);
  picker->setPageURL(fields.pageURL);
  std::weak_ptr<VTBrowserHelper> weakSelf = weak_from_this();
  auto key = context->key ? VTBridgeDecodeKey(*context->key) : std::nullopt;
  // The completion runs whenever the user chooses, so it carries copies of the tab id, page URL
  // and key from the time of the request. The answer goes to the page that asked, even if the
  // context has since changed. The helper and the connection are held weakly, so an open picker
  // keeps neither alive.
  picker->setCompletion([weakSelf, socket = context->socket, tabId = fields.tabId, pageURL = fields.pageURL,
                         key = std::move(key)](const std::shared_ptr<VTLoginItem>& login, bool otpAction,
                                               std::optional<bool> submitOverride) {
    auto self = weakSelf.lock();
    if (!self || !login) return;
    QN_log(kModule, "Selected item, return: %s", login->title().value_or("").c_str());
    // An answer from the picker overrides both settings: false prevents submitting even with
    // browserAutoSubmit on. Without one, the page submits only if the general setting is on and
    // this login does not disable it.
    const bool submit =
        submitOverride.value_or(VTUserDefaults::sharedDefaults()->browserAutoSubmit() && !login->disableAutoSubmit());
    orv::Map answer = loginAnswer(tabId, pageURL, *login);
    answer.set("submit", submit);
    if (key) {
      auto text = responseStringWithType(kVTBridgeTypeRequestLoginDetailResult, answer, *key);
      auto connection = socket.lock();
      if (text && connection) connection->sendText(*text);
    }
    if (otpAction) self->otpActionForItem(login);
  });
  browserWindowController_ = picker;
  picker->showWindow();
}

// Tests run from the general to the specific: the setting, an unlocked store, excluded domains, a
// non-empty password, an existing login, and last a repeat of the same offer. When the store is
// locked the user is asked to unlock it, and this offer is not kept for afterwards.
void VTBrowserHelper::handleStoreLogin(const VTBridgePayload& fields) {
  auto defaults = VTUserDefaults::sharedDefaults();
  if (!defaults->browserSaveLogin()) return;
  auto store = unlockedStore();
  if (!store) {
    application_->tryUnlockMainVault();
    return;
  }
  if (fields.pageDomain) {
    const orv::Value exceptions = defaults->autoSaveExpectionDomainList();
    for (const auto& entry : exceptions.array()) {
      auto pattern = entry.stringValue();
      if (!pattern) continue;
      // An entry with a "*" such as "*.example.com" goes to the wildcard match, and one without it
      // such as "example.com" to the suffix test. The page domain compared includes the port when
      // the URL has one.
      bool excluded = pattern->find('*') != std::string::npos ? ZNUtilSimpleWildcardMatch(*pattern, *fields.pageDomain)
                                                              : hasDomainSuffix(*fields.pageDomain, *pattern);
      if (excluded) {
        QN_log(kModule, "Skip for domain expection: %s", pattern->c_str());
        return;
      }
    }
  }
  if (!fields.password || fields.password->empty()) return;
  const auto username = fields.username;
  const auto lowerUsername = username ? std::optional<std::string>(VTLowercaseString(*username)) : std::nullopt;
  for (const auto& item : store->loginItemsForDomains(fields.domains)) {
    auto login = std::dynamic_pointer_cast<VTLoginItem>(item);
    if (!login || login->password() != fields.password) continue;
    // A login already exists when the password is identical and the username matches regardless of
    // case: a stored "User1" covers a submitted "user1". When the page sent no username, the
    // password alone decides. A changed password fails the test above, so the prompt appears and
    // the login can be updated.
    if (!username || (login->username() && VTLowercaseString(*login->username()) == *lowerUsername)) {
      QN_log(kModule, "Found existing item, skip");
      return;
    }
  }
  // Username, password and page URL together identify an offer, with "(null)" for a missing
  // username. The text contains the password, hence the secret string.
  orv::SecretString offer(username.value_or("(null)"));
  offer.append("/").append(*fields.password).append("/").append(fields.pageURL);
  const auto now = orv::DispatchClock::now();
  // Only the latest offer is remembered, and a skipped repeat does not renew its time. The
  // interval therefore runs from the last prompt shown, and offers in the order A, B, A prompt
  // three times.
  if (lastSaveInfoKey_ && *lastSaveInfoKey_ == offer &&
      std::chrono::duration<double>(now - lastSaveTimestamp_).count() < kSaveOfferRepeatSeconds) {
    QN_log(kModule, "Skip new login window");
    return;
  }
  lastSaveInfoKey_ = std::move(offer);
  lastSaveTimestamp_ = now;
  application_->showSaveLoginPrompt(username, *fields.password, fields.pageURL);
  QN_log(kModule, "Show new login window");
}

void VTBrowserHelper::handleCurrentURLResult(const std::optional<orv::Map>& payload, const VTBridgePayload& fields,
                                             const std::shared_ptr<VTBrowserContext>& context) {
  auto answer = [&](const std::optional<std::string>& url, const std::optional<std::string>& tabId) {
    // The callback is taken out before it is called, so it runs once at most and may itself start
    // a new request without having its new callback cleared afterwards. The explicit reset is
    // needed because a moved-from std::function has no defined content.
    auto callback = std::move(context->requestURLCallback);
    context->requestURLCallback = nullptr;
    if (callback) callback(url, tabId);
  };
  if (!payload) return answer(std::nullopt, std::nullopt);
  // The browser's own pages are reported as no URL and are not remembered, so lastAutoFillInfo
  // keeps the page reported before.
  if (fields.url && hasPrefix(*fields.url, "chrome://")) return answer(std::nullopt, std::nullopt);
  const orv::Value* tabId = payload->find("tabId");
  if (!tabId || tabId->isNull() || !fields.url) return;
  // This record is what later allows a fill started from the application:
  // canFillLoginToActiveBrowser tests for it, and fillActiveBrowserWithItem addresses the tab and
  // page it names.
  context->lastAutoFillInfo = orv::Map{{"pageURL", *fields.url}, {"tabId", *tabId}};
  answer(fields.url, tabIdText(*tabId));
}

// ---- The browser in front ----

std::int32_t VTBrowserHelper::browserFromRunningApp(const VTRunningApplication& app) const {
  // An empty bundle path must stop here, since an empty prefix matches every path and the first
  // connected extension would pass for this application.
  if (!app.bundlePath || app.bundlePath->empty()) return kVTBrowserCodeNone;
  // Connected executables are compared before the known identifiers. With the bundle path
  // "/Applications/X.app", an extension running from "/Applications/X.app/Contents/MacOS/x"
  // matches, so a browser missing from the list below is recognised too.
  for (const auto& [key, context] : socketMap_) {
    if (const auto* path = std::get_if<std::string>(&key); path && hasPrefix(*path, *app.bundlePath)) {
      return kVTBrowserCodeBundledExtension;
    }
  }
  const std::string identifier = app.bundleIdentifier.value_or("");
  if (identifier == "com.google.Chrome") return kVTBrowserCodeChrome;
  if (identifier == "com.apple.Safari") return kVTBrowserCodeSafari;
  if (identifier == "org.mozilla.firefox") return kVTBrowserCodeFirefox;
  if (identifier == "com.microsoft.edgemac") return kVTBrowserCodeEdge;
  return kVTBrowserCodeNone;
}

std::shared_ptr<VTBrowserContext> VTBrowserHelper::contextForBrowserApp(const VTRunningApplication& app) const {
  const std::int32_t code = browserFromRunningApp(app);
  if (code == kVTBrowserCodeNone) return nullptr;
  if (code == kVTBrowserCodeBundledExtension) {
    for (const auto& [key, context] : socketMap_) {
      // The bundle path can be dereferenced because this code is returned only for a non-empty
      // one. If several connections run from the same bundle, the first in map order is used.
      if (const auto* path = std::get_if<std::string>(&key); path && hasPrefix(*path, *app.bundlePath)) return context;
    }
    return nullptr;
  }
  // Reached for browsers known by identifier alone; it finds the connection that webSocketDidOpen
  // filed under the number from tableKeyForClientName.
  auto it = socketMap_.find(VTBrowserClientKey(std::int64_t{code}));
  return it == socketMap_.end() ? nullptr : it->second;
}

void VTBrowserHelper::requestCurrentURLForApp(const VTRunningApplication& app,
                                              VTBrowserContext::URLCallback completionHandler) {
  auto context = contextForBrowserApp(app);
  // Each step depends on the one before, so a missing connection, a missing or undecodable key and
  // a failed seal all end as an empty text. The handler is then called at once with nothing. A
  // non-empty text in turn guarantees the context used below.
  auto key = context && context->key ? VTBridgeDecodeKey(*context->key) : std::nullopt;
  auto text = key ? responseStringWithType(kVTBridgeTypeGetCurrentURL, orv::Value(orv::Map()), *key) : std::nullopt;
  if (!text) {
    if (completionHandler) completionHandler(std::nullopt, std::nullopt);
    return;
  }
  // Stored before sending so that the reply finds it. handleCurrentURLResult calls it later, on
  // the same context.
  context->requestURLCallback = std::move(completionHandler);
  send(context, *text);
}

// A connected browser is not enough: its extension must have reported a page on this connection,
// because the fill needs a tab id and URL to address.
bool VTBrowserHelper::canFillLoginToActiveBrowser() {
  auto app = application_->previousFrontmostApplication();
  if (!app) return false;
  auto context = contextForBrowserApp(*app);
  return context && context->lastAutoFillInfo.has_value();
}

void VTBrowserHelper::fillActiveBrowserWithItem(const std::shared_ptr<VTLoginItem>& login) {
  if (!login) return;
  fillActiveBrowserWithItem(login,
                            VTUserDefaults::sharedDefaults()->browserAutoSubmit() && !login->disableAutoSubmit());
}

void VTBrowserHelper::fillActiveBrowserWithItem(const std::shared_ptr<VTLoginItem>& login, bool autoSubmit) {
  if (!login || !canFillLoginToActiveBrowser()) return;
  // The dereferences here rest on canFillLoginToActiveBrowser just above, which established the
  // application, its context and the remembered page. Keep that check directly before them.
  auto context = contextForBrowserApp(*application_->previousFrontmostApplication());
  const orv::Map& info = *context->lastAutoFillInfo;
  orv::Map answer = loginAnswer(info.get("tabId"), info.get("pageURL").string(), *login);
  answer.set("submit", autoSubmit);
  auto key = context->key ? VTBridgeDecodeKey(*context->key) : std::nullopt;
  if (key) {
    if (auto text = responseStringWithType(kVTBridgeTypeRequestLoginDetailResult, answer, *key)) send(context, *text);
  }
  otpActionForItem(login);
}

// Does nothing for a login without a one-time-password URL. Mode 0 opens the code panel; mode 1
// copies the current code and shows it in a notification for 10 seconds, or does nothing if no
// code could be made; other modes do nothing. The login's disableAutoFillOTP is tested by
// handleAutoFill, not here, so fills the user starts are not bound by it.
void VTBrowserHelper::otpActionForItem(const std::shared_ptr<VTLoginItem>& login) {
  if (!login || !login->otpURL()) return;
  switch (VTUserDefaults::sharedDefaults()->otpFillingMode()) {
    case 0:
      application_->showOTPInputHelperWindowForItem(login);
      break;
    case 1:
      if (auto code = VTOneTimePassword::otpCodeWithURL(login->otpURL())) {
        application_->copyConcealedString(*code);
        application_->sendNotification("One-Time Password Copied", *code, "", "otpcode", 10);
      }
      break;
    default:
      break;
  }
}
