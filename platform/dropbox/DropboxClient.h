#pragma once
// A client of the Dropbox HTTP API (version 2) over libcurl, for one signed-in account and the
// application's folder in it: recursive listing with a page limit and a cursor, its continuation, long
// polling on a cursor, download to a local file, batch upload with per-file commit information and
// per-file results, deletion and cancellation. Every request runs on its own worker thread and its
// response is delivered on the queue the caller passes.
//
// Authorisation: OAuth 2 with PKCE (no client secret). The refresh token lives in the keychain; access
// tokens live in memory only and are refreshed before they expire and once more when the server calls one
// expired, so an authorisation error reaches the caller only when the refresh itself is refused. No token
// is ever written to the log or into an error text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "platform/keychain/Keychain.h"

namespace orv::dropbox {

// Where the client talks to and who it is. The base URLs are settable so that tests point the client at
// a local server.
// The largest file a download takes unless the caller sets a smaller limit (a vault's largest files are far
// smaller).
inline constexpr std::uint64_t kMaximumDownloadSize = std::uint64_t{2} << 30;

struct Settings {
  std::string appKey;                                   // the application's key (not a secret)
  std::string apiBase = "https://api.dropboxapi.com";   // RPC endpoints and the token endpoint
  std::string contentBase = "https://content.dropboxapi.com";
  std::string notifyBase = "https://notify.dropboxapi.com";
  std::string authorizeBase = "https://www.dropbox.com";  // the browser's sign-in page
  std::string redirectURI = "orvalo://dropbox-auth";
  // Where the refresh token is kept.
  std::string keychainService = "Orvalo Dropbox";
  std::string keychainAccount = "refresh-token";
};

// The kinds of request error. 2, 3 and 4 are authorisation problems; 7 is a failure on this side of the
// connection (no network, cancelled, a file that could not be written).
enum class RequestErrorKind : int {
  Http = 0,
  BadInput = 1,
  Auth = 2,
  Access = 3,
  PathRoot = 4,
  RateLimit = 5,
  InternalServer = 6,
  Client = 7,
};

struct RequestError {
  RequestErrorKind kind = RequestErrorKind::Client;
  int statusCode = 0;                      // the HTTP status; 0 when none came
  std::optional<Error> systemError;        // the transport's error (kind Client)
  std::optional<std::string> errorText;    // what the server said, for people
  std::optional<int> backoffSeconds;       // a server's "retry after", whole seconds
  bool cancelled = false;

  int kindNumber() const { return static_cast<int>(kind); }
  std::string description() const;
};

// An endpoint-specific error (HTTP 409): the server's summary ("path/not_found/...") and its tag.
struct RouteError {
  std::string summary;
  std::string tag;
  std::string description() const { return summary; }
};

struct Metadata {
  enum class Kind { File, Folder, Deleted, Other };
  Kind kind = Kind::Other;
  std::string pathDisplay;
  std::string pathLower;
  std::chrono::system_clock::time_point clientModified{};  // files only, whole seconds
  std::uint64_t size = 0;                                   // files only
  std::string rev;          // files only: the server's version of the content ("" when not sent)
  std::string contentHash;  // files only: the server's content hash ("" when not sent)
};

struct ListFolderResult {
  std::vector<Metadata> entries;
  std::string cursor;
  bool hasMore = false;
};

struct LongpollResult {
  bool changes = false;
  std::optional<int> backoff;  // seconds
};

// Add: never replaces a file of other content; Overwrite: replaces whatever is there; Update: replaces the
// file only while it is still at the version rev (another version is a conflict).
enum class WriteMode { Add, Overwrite, Update };

struct CommitInfo {
  std::string path;  // remote, "/..."
  WriteMode mode = WriteMode::Overwrite;
  std::string rev;  // the version an Update replaces
  bool autorename = false;
  std::chrono::system_clock::time_point clientModified{};
  bool mute = false;
  bool strictConflict = false;
};

// One file's outcome in a batch: success, or failure with the server's failure value.
struct UploadEntryResult {
  bool success = false;
  std::string failure;  // the failure's summary when success is false
  bool conflict = false;  // the failure is a conflict: the path holds another version than the commit expected
  std::optional<Metadata> metadata;  // on success: the file as the server now holds it (with its rev)
};

struct UploadBatchResponse {
  // Keyed by the local file path the caller gave.
  std::optional<std::map<std::string, UploadEntryResult>> fileResults;
  std::optional<RouteError> finishError;
  std::optional<RequestError> finishRequestError;
  std::map<std::string, RequestError> fileRequestErrors;
};

// A pending request. Its handler can be replaced before it is cancelled; a cancelled request still answers
// its (replaced) handler, with a Client error marked cancelled.
class Task {
 public:
  virtual ~Task() = default;
  virtual void cancel() = 0;
  // Replaces the response handler with a block that gets no result (for a request whose answer no longer
  // matters except as a signal).
  virtual void setCancelledHandler(Block handler) = 0;
};

// The tokens and the sign-in flow. Shared by every client of the account.
class Authorizer {
 public:
  static std::shared_ptr<Authorizer> create(Settings settings, std::shared_ptr<Keychain> keychain);

  const Settings& settings() const { return settings_; }

  // Sign-in, step 1: a new PKCE verifier and state are made and kept; the answer is the address the
  // browser opens.
  std::string beginSignIn();
  // Sign-in, step 2: the redirect URL that came back through the URL scheme. Checks the state, exchanges
  // the code with the verifier and keeps the refresh token in the keychain. Blocks for the exchange.
  Result<void> handleRedirectURL(const std::string& url);
  // Whether a refresh token is stored.
  bool hasRefreshToken();
  // Forgets every token (keychain and memory).
  void signOut();

  // A valid access token, refreshed when none is held or it is about to expire; a request error when the
  // refresh fails (kind Auth when the server refused the refresh token). Blocks; thread-safe.
  std::optional<RequestError> accessToken(SecretString& token);
  // Drops the in-memory access token (the server called it expired), so the next call refreshes.
  void invalidateAccessToken(const SecretString& token);

 private:
  Authorizer(Settings settings, std::shared_ptr<Keychain> keychain);
  std::optional<RequestError> requestTokens(const std::string& form, bool keepRefreshToken);

  const Settings settings_;
  const std::shared_ptr<Keychain> keychain_;
  Mutex refreshMutex_ ACQUIRED_BEFORE(mutex_);  // one refresh at a time
  Mutex mutex_;                                 // the fields below
  SecretString accessToken_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point accessExpiry_ GUARDED_BY(mutex_){};
  SecretString verifier_ GUARDED_BY(mutex_);
  std::string state_ GUARDED_BY(mutex_);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The authorised client: one when a refresh token is stored, else null.
  static std::shared_ptr<Client> authorizedClient(std::shared_ptr<Authorizer> authorizer);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  using ListHandler = std::function<void(std::optional<ListFolderResult>, std::optional<RouteError>,
                                         std::optional<RequestError>)>;
  using LongpollHandler = std::function<void(std::optional<LongpollResult>, std::optional<RouteError>,
                                             std::optional<RequestError>)>;
  using DoneHandler = std::function<void(std::optional<RouteError>, std::optional<RequestError>)>;
  // A download's answer: the downloaded file's metadata (its rev) when it arrived whole.
  using DownloadHandler =
      std::function<void(std::optional<Metadata>, std::optional<RouteError>, std::optional<RequestError>)>;
  using ProgressHandler = std::function<void(std::int64_t step, std::int64_t total, std::int64_t expected)>;
  using BatchHandler = std::function<void(UploadBatchResponse)>;

  struct ListOptions {
    bool recursive = true;
    bool includeMediaInfo = false;
    bool includeDeleted = false;
    bool includeHasExplicitSharedMembers = false;
    bool includeMountedFolders = true;
    std::uint32_t limit = 2000;
    bool includeNonDownloadableFiles = false;
  };

  std::shared_ptr<Task> listFolder(const std::string& path, const ListOptions& options,
                                   std::shared_ptr<DispatchQueue> queue, ListHandler handler);
  std::shared_ptr<Task> listFolderContinue(const std::string& cursor, std::shared_ptr<DispatchQueue> queue,
                                           ListHandler handler);
  std::shared_ptr<Task> listFolderLongpoll(const std::string& cursor, int timeoutSeconds,
                                           std::shared_ptr<DispatchQueue> queue, LongpollHandler handler);
  // Downloads into a temporary file beside the destination and renames it into place only when the whole
  // file arrived; a failed download leaves what was at the destination untouched.
  // A file of more than maximumSize bytes is refused (a request error, CURLE_FILESIZE_EXCEEDED): when the
  // server announces its length before any of it arrives, else as soon as it passes the limit.
  std::shared_ptr<Task> download(const std::string& remotePath, const std::string& destination,
                                 std::shared_ptr<DispatchQueue> queue, DownloadHandler handler,
                                 std::uint64_t maximumSize = kMaximumDownloadSize);
  // Uploads each local file in an upload session, then commits them together; progress and the final
  // response come on the queue.
  std::shared_ptr<Task> uploadBatch(const std::map<std::string, CommitInfo>& files,
                                    std::shared_ptr<DispatchQueue> queue, ProgressHandler progress,
                                    BatchHandler handler);
  // Deletes the file or folder; with parentRev (files only) only while the file is still at that version:
  // another version answers the route error "path_write/conflict".
  std::shared_ptr<Task> deleteV2(const std::string& path, std::shared_ptr<DispatchQueue> queue,
                                 DoneHandler handler, const std::string& parentRev = {});

  const std::shared_ptr<Authorizer>& authorizer() const { return authorizer_; }

 private:
  explicit Client(std::shared_ptr<Authorizer> authorizer);
  struct TaskState;
  std::shared_ptr<Task> start(std::function<void(TaskState&)> work);
  // One page of a folder listing, by the first call's route or the continuation's.
  std::shared_ptr<Task> startListing(const std::string& route, nlohmann::json argument,
                                     std::shared_ptr<DispatchQueue> queue, ListHandler handler);

  const std::shared_ptr<Authorizer> authorizer_;
  Mutex mutex_;
  std::vector<std::pair<std::shared_ptr<TaskState>, std::thread>> running_ GUARDED_BY(mutex_);
};

// Downloads are written to a hidden file with this prefix beside the destination until complete.
inline constexpr const char* kDownloadTemporaryPrefix = ".orvalo-download-";

// The server's content hash of the bytes: SHA-256 over the SHA-256 digests of the 4 MiB blocks, in hex.
std::string contentHash(const Bytes& data);

// The RFC 3339 form the API uses ("2026-12-17T08:00:00Z") and back.
std::string formatTimestamp(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& text);

namespace detail {
// The parsers of what the server and the browser send, for the fuzz harness.
std::optional<ListFolderResult> parseListFolderBody(const std::string& body);
std::optional<Metadata> parseFileMetadata(const std::string& body);
std::optional<std::string> redirectQueryValue(const std::string& url, const std::string& name);
}  // namespace detail

}  // namespace orv::dropbox
