#pragma once
// VTMSSHManager: the SSH agent. For every unarchived server record that names both an SSH host alias and a
// host name it listens on one UNIX-domain socket in the app group's "IdentityAgent" folder (named by the
// record's UUID without dashes) and serves that record's one key there: it lists the key and signs with it,
// after the checks the record's security level asks for. It writes "ssh_config" beside that folder with a
// "Host" block per record whose IdentityAgent points at the record's socket; the user's own ssh
// configuration includes that file (VTMSSHIntegration).
//
// Threads: the manager owns one serial queue labelled "VTMSSHManager". Every rebuild, every socket report
// and every request runs there; listeningSockets_ and subSockets_ are touched only there. Unlocking,
// verification, the input helper and notifications are handed to the main thread through the application
// interface, and their answers come back to the queue. The store is queried through its own synchronous
// operations.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "sshagent/VTMSSHAgentApplication.h"

class VTItem;
class VTServerItem;
class VTStore;
class VTMUnixSocket;
class ZNBuffer;

inline constexpr const char* kVTMSSHManagerQueueLabel = "VTMSSHManager";
inline constexpr const char* kVTMSSHIdentityAgentFolderName = "IdentityAgent";
inline constexpr const char* kVTMSSHConfigFileName = "ssh_config";
// The application posts this on the main thread when it is about to quit.
inline constexpr const char* kVTMApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
inline constexpr const char* kVTMSSHAdditionalParametersKey = "sshAdditionalParameters";
inline constexpr const char* kVTMSSHKeySignNotificationIdentifier = "ssh-key-sign";
inline constexpr const char* kVTMSSHKeySignNotificationTitle = "SSH Agent Key Sign";
inline constexpr const char* kVTMSSHKeySignNotificationBody = "Process %s just requested using the key of %s.";
inline constexpr double kVTMSSHKeySignNotificationDismissSeconds = 5.0;
// Told once when the agent's sockets cannot be made because their paths would be too long.
inline constexpr const char* kVTMSSHSocketPathTooLongNotificationIdentifier = "ssh-agent-socket-path";
inline constexpr const char* kVTMSSHSocketPathTooLongNotificationTitle = "SSH Agent Unavailable";

// The generated configuration for a list of server records: the text of "ssh_config" and the sockets to
// listen on, in the records' order.
struct VTMSSHConfigSocket {
  std::string uuid;  // the record's UUID as stored (with dashes)
  std::string path;  // <folder>/<UUID without dashes>
  std::shared_ptr<VTServerItem> item;
};
struct VTMSSHConfiguration {
  std::string text;
  std::vector<VTMSSHConfigSocket> sockets;
};
// Records without host alias or host name are left out. So is a record whose fields could not be written
// as one ssh configuration line each (a control character such as a line feed, a double quote, an empty
// alias or host name) or whose UUID is not hexadecimal with dashes; it is logged. Values holding blanks
// are written in double quotes. Lines of "sshAdditionalParameters" holding control characters are dropped.
VTMSSHConfiguration VTMSSHConfigurationForServers(const std::vector<std::shared_ptr<VTItem>>& servers,
                                                  const std::string& identityAgentFolder);

class VTMSSHManager : public std::enable_shared_from_this<VTMSSHManager> {
 public:
  // Reads and writes that take longer close the connection (so does 10 s without a new request).
  static constexpr std::chrono::milliseconds kReadWriteTimeout{10000};
  // Tests shorten it (nullopt restores kReadWriteTimeout).
  static void setReadWriteTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);
  // A sign request waits this long for the user's verification, then answers FAILURE (a late answer is
  // ignored). Tests shorten it (nullopt restores it).
  static constexpr std::chrono::milliseconds kVerificationTimeout{120000};
  static void setVerificationTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);

  // The process-wide agent, made on first use.
  static std::shared_ptr<VTMSSHManager> sharedInstance();
  // A separate agent (tests and benchmarks); it observes the same notifications as the shared one.
  static std::shared_ptr<VTMSSHManager> create(std::shared_ptr<VTMSSHAgentApplication> application);
  ~VTMSSHManager();
  VTMSSHManager(const VTMSSHManager&) = delete;
  VTMSSHManager& operator=(const VTMSSHManager&) = delete;

  // Installs the application's side (any thread).
  void setApplication(std::shared_ptr<VTMSSHAgentApplication> application);

  const std::shared_ptr<orv::DispatchQueue>& dispatchQueue() const { return queue_; }

  // Rebuild with the application's current store.
  void syncNow();
  // Queues the rebuild on the agent queue and returns. Nothing happens unless the store is unlocked.
  void syncFromStore(const std::shared_ptr<VTStore>& store);

  // <container>/IdentityAgent, <container>/ssh_config, the latter with the home folder written as "~",
  // and the home folder of the current user from the user database (not from $HOME). A socket's path holds
  // at most 107 bytes: where <container>/IdentityAgent/<32 hex digits> is longer, the sockets go to
  // $XDG_RUNTIME_DIR/Orvalo-IdentityAgent (private to the user) when that fits.
  static std::string identityAgentDirectoryPath();
  static std::string sshConfigAbsolutePath();
  static std::string sshConfigSymlinkPath();
  static std::string realHomePath();
  // Tests point the real home somewhere else (nullopt restores the user database).
  static void setRealHomePathForTesting(std::optional<std::string> path);

  // Store notifications ("VTStoreDidAddItem", "VTStoreDidRemoteItem"; "VTStoreDidUpdateItems").
  void didUpdateItem(const orv::Notification& notification);
  void didUpdateItems(const orv::Notification& notification);
  // Closes every listener and removes the "IdentityAgent" folder; "ssh_config" stays. Main thread.
  void applicationWillTerminate();

  // For tests: the socket paths of the current listeners and the number of open connections (they wait
  // for the queue).
  std::vector<std::string> listeningSocketPaths();
  std::size_t subSocketCount();

 private:
  using ConnectionPtr = std::shared_ptr<VTMUnixSocket>;
  using BodyPtr = std::shared_ptr<ZNBuffer>;

  explicit VTMSSHManager(std::shared_ptr<VTMSSHAgentApplication> application);
  void startObserving();
  std::shared_ptr<VTMSSHAgentApplication> application() const;

  void rebuild(const std::shared_ptr<VTStore>& store);
  void closeListeners();
  ConnectionPtr createListingSocketForUUID(const std::string& uuid, const std::string& path);
  void tellSocketPathTooLong(const std::string& folder);

  void didAcceptNewSocket(const ConnectionPtr& listener, const ConnectionPtr& connection);
  void socketDidDisconnect(const ConnectionPtr& connection, const std::optional<orv::Error>& error);
  void contintueReadMessage(const ConnectionPtr& connection);
  void didReadLength(const ConnectionPtr& connection, const orv::Bytes& data);
  void didReadBody(const ConnectionPtr& connection, orv::Bytes data);
  void handleWhenUnlocked(const ConnectionPtr& connection, const BodyPtr& body, std::uint8_t type);
  void handleRequest(const ConnectionPtr& connection, const BodyPtr& body, std::uint8_t type);
  // Runs the work; an exception closes that connection only.
  void handleGuarded(const ConnectionPtr& connection, const std::function<void()>& work);
  void requestIdentities(const ConnectionPtr& connection);
  void signRequest(const ConnectionPtr& connection, const BodyPtr& body);
  void finishSign(const ConnectionPtr& connection, const BodyPtr& body, const std::shared_ptr<VTServerItem>& item,
                  const std::string& processPath);
  // The prompt of the first sign request waiting for the key is gone: the next one still waiting shows its own.
  void verificationEnded(const std::string& uuid);
  std::shared_ptr<VTServerItem> serverItemForConnection(const ConnectionPtr& connection);
  void writeAnswer(const ConnectionPtr& connection, orv::Bytes answer);
  void abortSocket(const ConnectionPtr& connection);
  // A message too short for its fields: logged, and the connection closed.
  void refuseShortMessage(const ConnectionPtr& connection);

  std::shared_ptr<orv::DispatchQueue> queue_;
  mutable orv::Mutex applicationMutex_;
  std::shared_ptr<VTMSSHAgentApplication> application_ GUARDED_BY(applicationMutex_);
  std::vector<std::shared_ptr<orv::NotificationCenter::Token>> observers_;
  // Touched on the queue only: clang refuses a use from code that has not asserted the queue.
  std::vector<ConnectionPtr> listeningSockets_ GUARDED_BY(*queue_);
  std::vector<ConnectionPtr> subSockets_ GUARDED_BY(*queue_);
  bool toldSocketPathTooLong_ GUARDED_BY(*queue_) = false;
  // The sign requests waiting for verification, per key (the record's UUID): the first one's prompt is up
  // (until the application answers it, also when the time-out answered the request first).
  struct PendingVerification {
    std::function<void()> prompt;
    std::shared_ptr<std::atomic<bool>> answered;
  };
  std::map<std::string, std::deque<PendingVerification>> verifications_ GUARDED_BY(*queue_);
};
