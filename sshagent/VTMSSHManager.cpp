/*
 * Serves one ssh-agent socket per server record and writes the ssh_config whose Host blocks point
 * ssh at those sockets. Store notifications lead through syncNow to rebuild, which replaces the
 * listeners, the socket folder and the file together. An accepted connection goes round from
 * length to body to answer; a request may pass through the main thread to unlock the vault or
 * verify the user, and then returns to the queue. Apart from the destructor, the lists of sockets
 * and waiting verifications are touched on the serial queue_ only, while the application pointer
 * has its own mutex.
 */
#include "sshagent/VTMSSHManager.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <utility>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "ssh/VTSSHKey.h"
#include "ssh/ZNBuffer.h"
#include "sshagent/VTMSSHAgentProtocol.h"
#include "sshagent/VTMUnixSocket.h"
#include "vault/VTItemKinds.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTMSSHManager";

// A function-local static, so it is built on first use whatever the order of static
// initialisation. Lock its mutex before touching the value.
orv::Guarded<std::optional<std::string>>& realHomeOverride() {
  static orv::Guarded<std::optional<std::string>> forced;
  return forced;
}

// A negative value means that no override is set and the class constant applies; 0 is a real
// override. It is atomic because it is set without going through the manager's queue.
std::atomic<long long> gReadWriteTimeoutMs{-1};

std::chrono::milliseconds readWriteTimeout() {
  long long v = gReadWriteTimeoutMs.load();
  return v < 0 ? VTMSSHManager::kReadWriteTimeout : std::chrono::milliseconds(v);
}

std::atomic<long long> gVerificationTimeoutMs{-1};

std::chrono::milliseconds verificationTimeout() {
  long long v = gVerificationTimeoutMs.load();
  return v < 0 ? VTMSSHManager::kVerificationTimeout : std::chrono::milliseconds(v);
}

void logError(int line, const std::string& message) {
  QN_logWithLevel(kModule, QNLogLevelError, "ERROR (%s:%d): %s", kModule, line, message.c_str());
}

// ---- Configuration text

bool hasControlCharacter(std::string_view s) {
  // The loop variable must be unsigned: where char is signed, the bytes of UTF-8 letters would be
  // negative, fall below 0x20 and count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One argument of an ssh configuration line: refused (nullopt) when it could break out of its line or
// cannot be quoted; in double quotes when it holds a blank.
std::optional<std::string> configArgument(std::string_view value) {
  // A double quote is refused rather than escaped. Tabs are already refused as control characters,
  // so the test for a blank below needs to look for a space only: my host becomes "my host" in
  // quotes.
  if (value.empty() || hasControlCharacter(value) || value.find('"') != std::string_view::npos) return std::nullopt;
  std::string out;
  bool quoted = value.find(' ') != std::string_view::npos;
  if (quoted) out += '"';
  out.append(value);
  if (quoted) out += '"';
  return out;
}

// The port as ssh reads it: the record's leading number when it is a port (1 to 65535), which is what the
// server editor accepts; nullopt otherwise. ssh refuses a whole configuration file over one bad "Port" line,
// so the text after the number (or a text without one) never reaches the file.
std::optional<std::string> configPort(std::string_view value) {
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  // The limit of five digits comes before std::stol, so the conversion cannot overflow or throw.
  // "22 (main)" gives 22 and "022" gives 22 as well, but "000022" is refused for its six digits.
  if (digits == 0 || digits > 5) return std::nullopt;
  const long port = std::stol(std::string(value.substr(0, digits)));
  if (port < 1 || port > 65535) return std::nullopt;
  return std::to_string(port);
}

// "IdentityAgent" expands %-tokens in its argument: a literal "%" is written "%%".
std::string escapePercent(std::string_view path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The socket's file name: the UUID without dashes, which must leave only hexadecimal digits.
std::optional<std::string> socketNameForUUID(std::string_view uuid) {
  std::string name;
  for (char c : uuid) {
    if (c == '-') continue;
    // As only hexadecimal digits pass, the name cannot hold a slash or a dot and stays a plain
    // file name inside the agent folder.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    name += c;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

bool isExactlyServerItem(const std::shared_ptr<VTItem>& item) {
  // Compares the class descriptor by address, so a record that reports a derived class does not
  // pass, though a dynamic_pointer_cast would let it through.
  return item && &item->itemClass() == &VTServerItem::classInfo();
}

std::string processPathForPID(pid_t pid) {
  if (pid <= 0) return "";
  char buffer[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminating zero and cuts a long target without an error. A result that fills
  // the whole buffer may be cut, so it counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

// The notification body with its two "%s" filled in order (plain substitution: the texts are data).
std::string formatText(const std::string& a, const std::string& b) {
  std::string out;
  const std::string format = kVTMSSHKeySignNotificationBody;
  const std::string* args[] = {&a, &b};
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Only the format is scanned, not the inserted texts, so a "%s" inside a program path or title
    // stays as it is and takes up no argument.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next < 2) {
      out += *args[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

// Text and socket list grow together: a record gets both a Host block and a socket entry with the
// same path, or neither. One record with a bad value therefore costs only its own block and leaves
// the rest of the file usable.
VTMSSHConfiguration VTMSSHConfigurationForServers(const std::vector<std::shared_ptr<VTItem>>& servers,
                                                  const std::string& identityAgentFolder) {
  VTMSSHConfiguration out;
  // The folder stands inside the quoted IdentityAgent argument of each block, so a bad one cannot
  // be skipped per record and gives an empty configuration.
  if (hasControlCharacter(identityAgentFolder) || identityAgentFolder.find('"') != std::string::npos) {
    logError(__LINE__, "The IdentityAgent folder cannot be written into ssh_config: " + identityAgentFolder);
    return out;
  }
  for (const auto& record : servers) {
    auto item = std::dynamic_pointer_cast<VTServerItem>(record);
    if (!item) continue;
    auto alias = item->sshHost();
    auto hostname = item->serverHostname();
    // A record without an alias or a host name is not meant for ssh and is passed over without a
    // log entry, unlike one whose values are refused below.
    if (!alias || !hostname) continue;
    std::string uuid = item->uuid().value_or("");
    auto name = socketNameForUUID(uuid);
    auto host = configArgument(*alias);
    auto hostName = configArgument(*hostname);
    auto userText = item->sshUsername();
    auto portText = item->sshPort();
    // There are three outcomes for user and port: nullopt is a refused value and drops the record,
    // an empty string is a value not set and writes no line, and anything else is the argument to
    // write.
    std::optional<std::string> user = userText && !userText->empty() ? configArgument(*userText) : std::string();
    std::optional<std::string> port = portText && !portText->empty() ? configPort(*portText) : std::string();
    if (!name || !host || !hostName || !user || !port) {
      logError(__LINE__, "Server item " + uuid + " has a value that cannot be written into ssh_config; skipped");
      continue;
    }
    std::string socketPath = identityAgentFolder + "/" + *name;
    std::string block = "Host " + *host + "\n" + "HostName " + *hostName + "\n";
    if (!user->empty()) block += "User " + *user + "\n";
    if (!port->empty()) block += "Port " + *port + "\n";
    auto key = item->keyObject();
    // Newer ssh releases leave ssh-dss out of the key types they accept by default. The plus sign
    // adds it to the default list instead of replacing that list.
    if (key && key->keyTypeString() == "ssh-dss") block += "PubkeyAcceptedKeyTypes +ssh-dss\n";
    block += "IdentityAgent \"" + escapePercent(socketPath) + "\"\n";
    auto other = item->otherFields();
    const orv::Value* extra = other ? other->find(kVTMSSHAdditionalParametersKey) : nullptr;
    if (extra && extra->isString()) {
      std::string text = extra->stringValue().value_or("");
      size_t start = 0;
      // With <= the text after the last line feed is a line too, even when empty: "a\nb" gives two
      // lines, while "a\n" gives "a" and a blank line. It ends because start moves to end + 1,
      // which is past the size after the last line.
      while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Drops the carriage return of a CRLF ending first, as the control character test below
        // would otherwise throw the whole line away.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool unsafe = false;
        for (unsigned char c : line) unsafe = unsafe || ((c < 0x20 && c != '\t') || c == 0x7f);
        if (unsafe) {
          logError(__LINE__, "A line of the additional parameters of " + uuid + " holds a control character; dropped");
        } else {
          block += line + "\n";
        }
        start = end + 1;
      }
    }
    block += "\n";
    out.text += block;
    out.sockets.push_back(VTMSSHConfigSocket{uuid, socketPath, item});
  }
  return out;
}

// ---- Paths

namespace {

// The longest socket path (sun_path less its terminating zero); a socket is named by its record's UUID
// without dashes.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
// A UUID has 36 characters, of which 4 are dashes.
constexpr std::size_t kSocketNameBytes = 32;

// The 1 is the slash between folder and name. With Linux's 108-byte sun_path the limit is 107
// bytes, so a folder may have at most 74: 74 + 1 + 32 = 107.
bool holdsSockets(const std::string& folder) { return folder.size() + 1 + kSocketNameBytes <= kMaxSocketPathBytes; }

}  // namespace

// Prefers the container and takes the runtime folder only when the container path is too long and
// the shorter one fits. When neither fits it still returns the container path, so a caller that
// wants to bind sockets must check holdsSockets, as rebuild does. The environment is read on each
// call; rebuild and applicationWillTerminate have to get the same answer to clean up the folder
// that was made.
std::string VTMSSHManager::identityAgentDirectoryPath() {
  std::string folder = orv::paths::appGroupContainer() + "/" + kVTMSSHIdentityAgentFolderName;
  if (holdsSockets(folder)) return folder;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    std::string shorter = std::string(runtime) + "/Orvalo-" + kVTMSSHIdentityAgentFolderName;
    if (holdsSockets(shorter)) return shorter;
  }
  return folder;
}

std::string VTMSSHManager::sshConfigAbsolutePath() {
  return orv::paths::appGroupContainer() + "/" + kVTMSSHConfigFileName;
}

std::string VTMSSHManager::sshConfigSymlinkPath() {
  std::string path = sshConfigAbsolutePath();
  std::string home = realHomePath();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The match must end at a slash, or a home of /home/al would also claim /home/alice/x. With that
  // home, /home/al/x becomes ~/x. A home of "/" or an unknown one leaves the path absolute.
  if (!home.empty() && home != "/" && path.compare(0, home.size(), home) == 0 &&
      (path.size() == home.size() || path[home.size()] == '/')) {
    std::string out(1, '~');
    out.append(path, home.size(), std::string::npos);
    return out;
  }
  return path;
}

// Takes the home from the user database rather than from the HOME variable. It returns an empty
// string when there is no entry.
std::string VTMSSHManager::realHomePath() {
  {
    auto& forced = realHomeOverride();
    orv::LockGuard lock(forced.mutex);
    if (forced.value) return *forced.value;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // getpwuid_r stores its strings in this buffer and pw_dir points into it, so the path must be
  // copied out before the buffer goes; returning std::string does that. sysconf may give -1 for
  // "no fixed limit", hence the fallback size.
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir) {
    return "";
  }
  return result->pw_dir;
}

void VTMSSHManager::setReadWriteTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout) {
  gReadWriteTimeoutMs = timeout ? timeout->count() : -1;
}

void VTMSSHManager::setVerificationTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout) {
  gVerificationTimeoutMs = timeout ? timeout->count() : -1;
}

void VTMSSHManager::setRealHomePathForTesting(std::optional<std::string> path) {
  auto& forced = realHomeOverride();
  orv::LockGuard lock(forced.mutex);
  forced.value = std::move(path);
}

// ---- Life

std::shared_ptr<VTMSSHManager> VTMSSHManager::sharedInstance() {
  // Starts without an application. Until setApplication is called, syncNow does nothing and
  // identity or sign requests are answered with failure.
  static std::shared_ptr<VTMSSHManager> shared = create(nullptr);
  return shared;
}

std::shared_ptr<VTMSSHManager> VTMSSHManager::create(std::shared_ptr<VTMSSHAgentApplication> application) {
  std::shared_ptr<VTMSSHManager> manager(new VTMSSHManager(std::move(application)));
  // This cannot move into the constructor: weak_from_this yields an empty pointer until a
  // shared_ptr owns the object, and the observers would then never reach the manager.
  manager->startObserving();
  return manager;
}

VTMSSHManager::VTMSSHManager(std::shared_ptr<VTMSSHAgentApplication> application)
    : queue_(orv::DispatchQueue::serial(kVTMSSHManagerQueueLabel)), application_(std::move(application)) {}

VTMSSHManager::~VTMSSHManager() {
  for (auto& token : observers_) token->remove();
  for (auto& socket : listeningSockets_) {
    socket->clearHandlers();
    socket->disconnect();
  }
  for (auto& socket : subSockets_) {
    socket->clearHandlers();
    socket->disconnect();
  }
}

void VTMSSHManager::startObserving() {
  auto& center = orv::NotificationCenter::defaultCenter();
  // The manager keeps the observer tokens, so handlers that held it strongly could keep it alive
  // for good. They lock the weak pointer for each call instead.
  std::weak_ptr<VTMSSHManager> weak = weak_from_this();
  auto onItem = [weak](const orv::Notification& n) {
    if (auto self = weak.lock()) self->didUpdateItem(n);
  };
  observers_.push_back(center.addObserver(kVTStoreDidAddItemNotification, {}, onItem));
  observers_.push_back(center.addObserver(kVTStoreDidRemoteItemNotification, {}, onItem));
  observers_.push_back(center.addObserver(kVTStoreDidUpdateItemsNotification, {}, [weak](const orv::Notification& n) {
    if (auto self = weak.lock()) self->didUpdateItems(n);
  }));
  observers_.push_back(center.addObserver(kVTMApplicationWillTerminateNotification, {},
                                          [weak](const orv::Notification&) {
                                            if (auto self = weak.lock()) self->applicationWillTerminate();
                                          }));
}

void VTMSSHManager::setApplication(std::shared_ptr<VTMSSHAgentApplication> application) {
  orv::LockGuard lock(applicationMutex_);
  application_ = std::move(application);
}

std::shared_ptr<VTMSSHAgentApplication> VTMSSHManager::application() const {
  orv::LockGuard lock(applicationMutex_);
  return application_;
}

void VTMSSHManager::didUpdateItem(const orv::Notification& notification) {
  // This cast checks nothing, so whoever posts the add and remove notifications must put a VTItem
  // in object. The dynamic cast after it does the real filtering and also copes with null.
  auto item = std::static_pointer_cast<VTItem>(notification.object);
  if (std::dynamic_pointer_cast<VTServerItem>(item)) syncNow();
}

void VTMSSHManager::didUpdateItems(const orv::Notification& notification) {
  for (const auto& item : VTStoreNotificationItems(notification)) {
    if (std::dynamic_pointer_cast<VTServerItem>(item)) {
      // One server among the items is enough, because a rebuild covers all servers of the store;
      // going on would only queue the same work again.
      syncNow();
      return;
    }
  }
}

void VTMSSHManager::applicationWillTerminate() {
  // Waits for the queue, so that the folder is gone before the caller goes on to quit. It must not
  // be called from the queue itself, which would then wait for its own end. ssh_config lies
  // outside this folder and stays on disk.
  queue_->sync([this] {
    ORV_ASSERT_ON_QUEUE(queue_);
    closeListeners();
    listeningSockets_.clear();
    std::error_code ec;
    std::filesystem::remove_all(identityAgentDirectoryPath(), ec);
  });
}

std::vector<std::string> VTMSSHManager::listeningSocketPaths() {
  return queue_->syncReturn([this] {
    ORV_ASSERT_ON_QUEUE(queue_);
    std::vector<std::string> paths;
    for (const auto& socket : listeningSockets_) paths.push_back(socket->path());
    return paths;
  });
}

std::size_t VTMSSHManager::subSocketCount() {
  return queue_->syncReturn([this] {
    ORV_ASSERT_ON_QUEUE(queue_);
    return subSockets_.size();
  });
}

// ---- Rebuild

void VTMSSHManager::syncNow() {
  auto app = application();
  if (!app) return;
  syncFromStore(app->currentStore());
}

void VTMSSHManager::syncFromStore(const std::shared_ptr<VTStore>& store) {
  std::weak_ptr<VTMSSHManager> weak = weak_from_this();
  // The store is held until the rebuild has run. Its state is checked there and not here, since
  // the vault may lock in between.
  queue_->async([weak, store] {
    if (auto self = weak.lock()) self->rebuild(store);
  });
}

void VTMSSHManager::closeListeners() {
  ORV_ASSERT_ON_QUEUE(queue_);
  for (auto& listener : listeningSockets_) {
    // The handlers go first, so the disconnect has none left to call. Accepted connections are in
    // subSockets_ and are not touched: a request under way survives a rebuild.
    listener->clearHandlers();
    listener->disconnect();
  }
}

void VTMSSHManager::rebuild(const std::shared_ptr<VTStore>& store) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // A locked or absent store leaves the sockets and ssh_config of the last rebuild in place. That
  // is what lets a request arrive while the vault is locked and bring up the unlock.
  if (!store || store->state() != VTStoreStateUnlocked) return;
  closeListeners();

  std::string folder = identityAgentDirectoryPath();
  std::error_code ec;
  // The old folder goes as a whole, after its listeners are closed and before new ones are made. A
  // Unix socket cannot be bound to a path that already exists, and this also removes the sockets
  // of deleted records.
  std::filesystem::remove_all(folder, ec);
  if (!orv::createDirectories(folder, 0700)) logError(__LINE__, "Cannot create " + folder);
  // ssh_config stays in the container when the sockets went to the runtime folder.
  if (!orv::createDirectories(orv::paths::appGroupContainer(), 0700))
    logError(__LINE__, "Cannot create " + orv::paths::appGroupContainer());

  VTMSSHConfiguration configuration = VTMSSHConfigurationForServers(store->servers(), folder);
  // Told only when there is a server that needs a socket; a long path matters to nobody before
  // that.
  if (!configuration.sockets.empty() && !holdsSockets(folder)) tellSocketPathTooLong(folder);
  std::vector<ConnectionPtr> listeners;
  for (const auto& socket : configuration.sockets) {
    listeners.push_back(createListingSocketForUUID(socket.uuid, socket.path));
  }
  listeningSockets_ = std::move(listeners);

  // Written after the listeners are made, so an ssh that reads the new file does not find paths
  // whose sockets are still to come. The atomic write keeps a running ssh from reading half a
  // file.
  if (auto written = orv::writeFileAtomically(sshConfigAbsolutePath(), configuration.text.data(),
                                              configuration.text.size(), 0600);
      !written) {
    QN_log(kModule, "Cannot write ssh_config: %s", written.error().localizedDescription.c_str());
  }
}

void VTMSSHManager::tellSocketPathTooLong(const std::string& folder) {
  ORV_ASSERT_ON_QUEUE(queue_);
  logError(__LINE__, "The agent's sockets cannot be made: their paths would be longer than " +
                         std::to_string(kMaxSocketPathBytes) + " bytes in " + folder);
  // Rebuilds happen with each change to a server, so the log gets the error every time but the
  // user is notified once per manager.
  if (toldSocketPathTooLong_) return;
  toldSocketPathTooLong_ = true;
  if (auto app = application()) {
    app->sendNotificationWithTitle(
        kVTMSSHSocketPathTooLongNotificationTitle, std::nullopt,
        "Its folder's path is too long for a socket: " + folder +
            ". Set XDG_RUNTIME_DIR (or XDG_DATA_HOME) to a shorter folder and restart Orvalo.",
        kVTMSSHSocketPathTooLongNotificationIdentifier, std::nullopt, std::nullopt, 0);
  }
}

VTMSSHManager::ConnectionPtr VTMSSHManager::createListingSocketForUUID(const std::string& uuid,
                                                                      const std::string& path) {
  ORV_ASSERT_ON_QUEUE(queue_);
  std::weak_ptr<VTMSSHManager> weak = weak_from_this();
  std::optional<orv::Error> error;
  auto listener = VTMUnixSocket::listen(
      path, uuid, queue_,
      [weak](const ConnectionPtr& l, const ConnectionPtr& c) {
        if (auto self = weak.lock()) self->didAcceptNewSocket(l, c);
      },
      [weak](const ConnectionPtr& c, const std::optional<orv::Error>& e) {
        if (auto self = weak.lock()) self->socketDidDisconnect(c, e);
      },
      error);
  if (error) logError(__LINE__, error->localizedDescription);
  return listener;
}

// ---- Connections

void VTMSSHManager::didAcceptNewSocket(const ConnectionPtr& listener, const ConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(queue_);
  QN_log(kModule, "didAcceptNewSocket: %s %s", connection->description().c_str(), connection->userData().c_str());
  // This reference is dropped in socketDidDisconnect, which has to run for each accepted
  // connection or the list would keep growing.
  subSockets_.push_back(connection);
  contintueReadMessage(connection);
}

void VTMSSHManager::socketDidDisconnect(const ConnectionPtr& connection, const std::optional<orv::Error>& error) {
  ORV_ASSERT_ON_QUEUE(queue_);
  QN_log(kModule, "socketDidDisconnect: %s %s %s", connection->description().c_str(), connection->userData().c_str(),
         error ? error->localizedDescription.c_str() : "(null)");
  std::erase(subSockets_, connection);
}

// Asks for a single length field, not for a stream of messages. It is called after the accept and
// then from writeAnswer only, so a connection has one request in progress at a time.
void VTMSSHManager::contintueReadMessage(const ConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(queue_);
  std::weak_ptr<VTMSSHManager> weak = weak_from_this();
  connection->readDataToLength(kVTMSSHAgentLengthFieldSize, readWriteTimeout(),
                               [weak](const ConnectionPtr& c, orv::Bytes data) {
                                 if (auto self = weak.lock()) self->didReadLength(c, data);
                               });
}

void VTMSSHManager::didReadLength(const ConnectionPtr& connection, const orv::Bytes& data) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // Sizes only: a request's bytes (the data to sign among them) never reach the log.
  QN_logWithLevel(kModule, QNLogLevelVerbose, "didReadData: %zu bytes %s", data.size(),
                  connection->userData().c_str());
  auto length = VTMSSHAgentBodyLength(data);
  if (!length) {
    QN_logWithLevel(kModule, QNLogLevelError, "Refused a message length of %s", hexadecimalString(data).c_str());
    // After a refused length there is no telling where the next message would start, so the
    // connection is closed without an answer instead of being read further.
    connection->disconnect();
    return;
  }
  std::weak_ptr<VTMSSHManager> weak = weak_from_this();
  connection->readDataToLength(*length, readWriteTimeout(), [weak](const ConnectionPtr& c, orv::Bytes body) {
    if (auto self = weak.lock()) self->didReadBody(c, std::move(body));
  });
}

void VTMSSHManager::didReadBody(const ConnectionPtr& connection, orv::Bytes data) {
  ORV_ASSERT_ON_QUEUE(queue_);
  QN_logWithLevel(kModule, QNLogLevelVerbose, "didReadData: %zu bytes %s", data.size(),
                  connection->userData().c_str());
  // Shared, because it outlives this call while the user unlocks or verifies. The buffer keeps its
  // read position on the way: the type is taken here, the key blob in signRequest, and the data
  // and flags in finishSign.
  auto body = std::make_shared<ZNBuffer>();
  body->appendDataByTransfer(std::move(data));
  // The body is never empty (see VTMSSHAgentBodyLength).
  const std::uint8_t type = VTMSSHAgentReadType(*body).value_or(kVTMSSHAgentFailure);
  QN_log(kModule, "messageType: %u", static_cast<unsigned>(type));
  if (type != kVTMSSHAgentRequestIdentities && type != kVTMSSHAgentSignRequest) {
    // OpenSSH asks "session-bind@openssh.com" (an extension request) before it lists keys and gives up on an
    // agent that closes then: answer failure and go on reading.
    QN_logWithLevel(kModule, QNLogLevelError, "Unsupported message type: %u", static_cast<unsigned>(type));
    writeAnswer(connection, VTMSSHAgentFailureMessage());
    return;
  }
  handleWhenUnlocked(connection, body, type);
}

// An unlocked vault is served at once; otherwise the unlock is asked for and the same request is
// taken up again after it. No application or a refused unlock answers failure and closes.
void VTMSSHManager::handleWhenUnlocked(const ConnectionPtr& connection, const BodyPtr& body, std::uint8_t type) {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto app = application();
  auto store = app ? app->currentStore() : nullptr;
  if (store && store->state() == VTStoreStateUnlocked) {
    handleRequest(connection, body, type);
    return;
  }
  if (!app) {
    abortSocket(connection);
    return;
  }
  std::weak_ptr<VTMSSHManager> weak = weak_from_this();
  // Captured by itself, so that the completion can post to the queue from whatever thread it runs
  // on, without first locking the manager there.
  auto queue = queue_;
  orv::DispatchQueue::main()->async([weak, queue, app, connection, body, type] {
    app->tryUnlockMainVaultWithCompletionHandler([weak, queue, connection, body, type](bool unlocked) {
      queue->async([weak, connection, body, type, unlocked] {
        auto self = weak.lock();
        if (!self) return;
        if (unlocked) {
          self->handleRequest(connection, body, type);
        } else {
          self->abortSocket(connection);
        }
      });
    });
  });
}

void VTMSSHManager::handleRequest(const ConnectionPtr& connection, const BodyPtr& body, std::uint8_t type) {
  ORV_ASSERT_ON_QUEUE(queue_);
  handleGuarded(connection, [&] {
    if (type == kVTMSSHAgentRequestIdentities) {
      requestIdentities(connection);
    } else {
      signRequest(connection, body);
    }
  });
}

// Catches only what work throws before it returns. Anything posted for later runs outside this try
// and needs a guard of its own, as the approved sign request in signRequest has.
void VTMSSHManager::handleGuarded(const ConnectionPtr& connection, const std::function<void()>& work) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // Nothing a peer sends may end the agent: whatever its bytes make throw closes that connection only.
  try {
    work();
  } catch (const std::exception& e) {
    QN_logWithLevel(kModule, QNLogLevelError, "A request failed (%s); closing the connection", e.what());
    connection->disconnect();
  }
}

// Looks the record up again for each request instead of keeping it with the connection, since it
// may have been edited or deleted, or another vault opened, after the socket was made. Null then
// leads to a failure answer.
std::shared_ptr<VTServerItem> VTMSSHManager::serverItemForConnection(const ConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto app = application();
  auto store = app ? app->currentStore() : nullptr;
  if (!store) return nullptr;
  auto item = store->itemWithUUID(connection->userData());
  if (!isExactlyServerItem(item)) return nullptr;
  return std::static_pointer_cast<VTServerItem>(item);
}

void VTMSSHManager::requestIdentities(const ConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto item = serverItemForConnection(connection);
  if (!item) return abortSocket(connection);
  // ssh lists the agent's keys while it logs in, so this request is the sign that a password may
  // soon be asked for. The helper is shown on the main thread and the answer below does not wait
  // for it.
  if (item->hasSshPasswordOrOTP()) {
    if (auto app = application()) {
      std::shared_ptr<VTItem> record = item;
      orv::DispatchQueue::main()->async([app, record] { app->showInputHelperForItem(record); });
    }
  }
  // The key parsed once from the record and kept with it; its text is never copied for a request.
  if (item->hasSshKey()) {
    auto key = item->keyObject();
    orv::Bytes blob = key && key->publicKey() ? *key->publicKey() : orv::Bytes();
    std::string comment = key && key->comment() ? *key->comment() : std::string();
    writeAnswer(connection, VTMSSHAgentIdentitiesAnswer(blob, comment));
  } else {
    writeAnswer(connection, VTMSSHAgentEmptyIdentitiesAnswer());
  }
}

void VTMSSHManager::signRequest(const ConnectionPtr& connection, const BodyPtr& body) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // Must come first: it moves the buffer past the key blob, to where finishSign expects the data
  // to sign.
  std::optional<orv::Bytes> requested = VTMSSHAgentReadKeyBlob(*body);
  if (!requested) return refuseShortMessage(connection);
  auto item = serverItemForConnection(connection);
  if (!item) return abortSocket(connection);
  auto key = item->keyObject();
  // The blob must equal the record's own public key byte for byte, so one server's socket cannot
  // be used to sign with the key of another.
  if (!key || !key->publicKey() || *key->publicKey() != *requested) {
    QN_log(kModule, "SSH agent client requested a invalid key");
    return abortSocket(connection);
  }
  pid_t pid = connection->peer().pid;
  QN_log(kModule, "ssh-agent pid: %d", static_cast<int>(pid));
  // Serves only for what the user is shown in the prompt and the notification; it does not decide
  // whether to sign. It is read now because the program may have ended by the time the user
  // answers.
  std::string processPath = processPathForPID(pid);

  auto policy = VTSensitiveSettings::sharedSettings()->securityPolicyForLevel(item->securityLevel());
  const VTVerificationMethod method = policy ? policy->sensitiveFieldsVerification() : VTVerificationMethod::none;
  // Still runs inside the guard of handleRequest, so it needs none here.
  if (method == VTVerificationMethod::none) return finishSign(connection, body, item, processPath);

  auto app = application();
  if (!app) return abortSocket(connection);
  std::weak_ptr<VTMSSHManager> weak = weak_from_this();
  auto queue = queue_;
  const std::string uuid = connection->userData();
  // The first of the user's answer and the time-out decides; a refusal, a prompt that could not be shown
  // and the time-out answer FAILURE at once, so the client never waits on a prompt nobody sees. The time runs
  // from the request, also while it waits for an earlier prompt of the same key.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto decide = [weak, connection, body, item, processPath, answered](bool verified) {
    // exchange returns the former value, so only the first caller gets past. If the user approves
    // after 10 seconds, the timer later finds true and does nothing; if the timer came first, a
    // late approval signs nothing.
    if (answered->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    if (!verified) {
      QN_log(kModule, "Verification refused, cancelled, not shown or timed out; answering failure");
      self->abortSocket(connection);
    } else {
      // Guarded again, because the handleGuarded call around signRequest returned long ago.
      self->handleGuarded(connection, [&] { self->finishSign(connection, body, item, processPath); });
    }
  };
  // The timer is not cancelled when the user answers. It still fires, finds the request answered,
  // and until then keeps the connection, the body and the record alive.
  queue_->asyncAfter(verificationTimeout(), [decide] { decide(false); });
  const std::string keyTitle = item->title().value_or("");
  // The prompt's own answer also says it is gone: only then may the key's next prompt show (a prompt the
  // time-out already answered for may still be up).
  auto prompt = [app, method, queue, decide, keyTitle, processPath, weak, uuid] {
    orv::DispatchQueue::main()->async([app, method, queue, decide, keyTitle, processPath, weak, uuid] {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      app->performSignVerificationWithMethod(
          method, keyTitle, processPath, [queue, decide, weak, uuid, ended](bool verified) {
            // Separate from answered, which the timer may have set already. A completion called
            // twice must not reach verificationEnded twice, as the second call would remove the
            // entry of the next request, whose prompt may still be up.
            if (ended->exchange(true)) return;
            queue->async([decide, verified, weak, uuid] {
              // This request is settled before the next prompt is started.
              decide(verified);
              if (auto self = weak.lock()) self->verificationEnded(uuid);
            });
          });
    });
  };
  // One prompt per key at a time: a request for a key whose prompt is up waits until that prompt is gone.
  std::deque<PendingVerification>& waiting = verifications_[uuid];
  waiting.push_back(PendingVerification{prompt, answered});
  if (waiting.size() == 1) prompt();
}

void VTMSSHManager::verificationEnded(const std::string& uuid) {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto found = verifications_.find(uuid);
  if (found == verifications_.end()) return;
  std::deque<PendingVerification>& waiting = found->second;
  // The first one's prompt is gone; requests that timed out while waiting are dropped.
  if (!waiting.empty()) waiting.pop_front();
  while (!waiting.empty() && waiting.front().answered->load()) waiting.pop_front();
  if (waiting.empty()) {
    // With the entry gone, the next request for this key finds an empty queue and prompts at once.
    verifications_.erase(found);
    return;
  }
  // The entry stays at the front while its prompt is up; the size test in signRequest relies on
  // that. The call only posts to the main queue, so the deque does not change beneath it.
  waiting.front().prompt();
}

void VTMSSHManager::finishSign(const ConnectionPtr& connection, const BodyPtr& body,
                               const std::shared_ptr<VTServerItem>& item, const std::string& processPath) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (auto app = application()) {
    app->sendNotificationWithTitle(
        kVTMSSHKeySignNotificationTitle, std::nullopt,
        formatText(processPath, item->title().value_or("")),
        kVTMSSHKeySignNotificationIdentifier, std::nullopt, std::nullopt, kVTMSSHKeySignNotificationDismissSeconds);
  }
  // Continues where signRequest stopped, just behind the key blob. Reading the blob again or
  // skipping that step would take the wrong bytes for the data.
  std::optional<VTMSSHAgentSignData> request = VTMSSHAgentReadSignData(*body);
  if (!request) return refuseShortMessage(connection);
  auto key = item->keyObject();
  std::optional<orv::Bytes> signature = key ? key->signMessage(request->data, request->flags) : std::nullopt;
  writeAnswer(connection, VTMSSHAgentSignResponseMessage(signature.value_or(orv::Bytes())));
}

void VTMSSHManager::writeAnswer(const ConnectionPtr& connection, orv::Bytes answer) {
  ORV_ASSERT_ON_QUEUE(queue_);
  connection->writeData(std::move(answer), readWriteTimeout());
  // Asking for the next request only now keeps the answers in the order of the requests. A path
  // that neither calls this method nor closes the connection would leave the client waiting.
  contintueReadMessage(connection);
}

void VTMSSHManager::refuseShortMessage(const ConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(queue_);
  QN_logWithLevel(kModule, QNLogLevelError, "A message too short for its fields; closing the connection");
  connection->disconnect();
}

void VTMSSHManager::abortSocket(const ConnectionPtr& connection) {
  ORV_ASSERT_ON_QUEUE(queue_);
  connection->writeData(VTMSSHAgentFailureMessage(), readWriteTimeout());
  // Closes only after the failure answer has gone out; a plain disconnect could drop it. No
  // further read is asked for.
  connection->disconnectAfterWriting();
}
