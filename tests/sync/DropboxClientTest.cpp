// The Dropbox client against the mock account: the PKCE sign-in and the refresh, listing over pages, the
// long poll and its cancellation, downloads that replace a file only when complete, batch uploads with
// per-file results, and deletion.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>

#include "common/TestSupport.h"
#include "platform/foundation/FileUtil.h"
#include "sync/DropboxTestSupport.h"

using namespace dropbox_test;
namespace fs = std::filesystem;
namespace dbx = orv::dropbox;

namespace {

// Exercises the Dropbox client end to end against a mock server, each test with its own account,
// so nothing carries over between them. Constructing an Account signs in first and then builds the
// client from the same authorizer. Its helpers turn the callback interface into blocking calls:
// the handler runs on the serial queue, fills a promise, and the test thread waits on the future,
// so a helper called from that queue would wait for itself. Tests steer the server through the
// mock's controls, then compare the client's answer with the server's state and the files on disk.
struct Account {
  MockDropbox mock;
  std::shared_ptr<orv::InMemoryKeychain> keychain = std::make_shared<orv::InMemoryKeychain>();
  std::shared_ptr<dbx::Authorizer> authorizer = dbx::Authorizer::create(mock.settings(), keychain);
  std::shared_ptr<orv::DispatchQueue> queue = orv::DispatchQueue::serial("DropboxClientTest");
  std::shared_ptr<dbx::Client> client;

  // The sign-in has to come first: authorizedClient gives no client while the keychain holds no
  // sign-in, and the client member would stay null.
  Account() {
    EXPECT_TRUE(mock.signIn(*authorizer).ok());
    client = dbx::Client::authorizedClient(authorizer);
  }

  // Keeps the handler's three arguments apart: a result, a refusal specific to the route (such as
  // an unusable cursor), and a failure of the request itself (such as a revoked sign-in).
  struct Listed {
    std::optional<dbx::ListFolderResult> result;
    std::optional<dbx::RouteError> route;
    std::optional<dbx::RequestError> error;
  };
  // Lists from the account's root, which Dropbox names with an empty path. The default limit keeps
  // a small account on one page; a test of paging passes a smaller one.
  Listed list(std::uint32_t limit = 2000) {
    std::promise<Listed> done;
    dbx::Client::ListOptions options;
    options.limit = limit;
    client->listFolder("", options, queue, [&](auto result, auto route, auto error) {
      // The client must deliver on the queue it was given, not on its own network thread.
      EXPECT_TRUE(queue->isCurrent());
      done.set_value({result, route, error});
    });
    return done.get_future().get();
  }
  // Answers the two kinds of error; both are empty after a successful download. The file's
  // metadata goes to the optional out parameter.
  std::pair<std::optional<dbx::RouteError>, std::optional<dbx::RequestError>> download(
      const std::string& remote, const std::string& local, std::optional<dbx::Metadata>* metadata = nullptr,
      std::uint64_t maximumSize = dbx::kMaximumDownloadSize) {
    std::promise<std::pair<std::optional<dbx::RouteError>, std::optional<dbx::RequestError>>> done;
    client->download(remote, local, queue, [&](auto file, auto route, auto error) {
      // Written before the promise is set: set_value releases the waiting thread, which may read
      // the metadata at once.
      if (metadata) *metadata = file;
      done.set_value({route, error});
    }, maximumSize);
    return done.get_future().get();
  }
  // Commits one file's content in the given mode; answers the file's result.
  dbx::UploadEntryResult commit(const std::string& local, const std::string& content, const std::string& remote,
                                dbx::WriteMode mode, const std::string& rev = {}) {
    EXPECT_TRUE(orv::writeFileAtomically(local, orv::bytesFromString(content)));
    dbx::CommitInfo info;
    info.path = remote;
    info.mode = mode;
    info.rev = rev;
    std::promise<dbx::UploadBatchResponse> done;
    // A batch of one file, keyed by its local path, so the answer is looked up under the same key.
    client->uploadBatch({{local, info}}, queue, nullptr, [&](dbx::UploadBatchResponse response) { done.set_value(response); });
    auto response = done.get_future().get();
    // A batch that failed as a whole has no results, and a file that could not be read has no
    // entry. An empty result is returned then, since at() would throw.
    if (!response.fileResults || !response.fileResults->count(local)) return {};
    return response.fileResults->at(local);
  }
};

// The marker tells an unreadable file from an empty one, and is the same text the mock answers for
// a file it does not hold.
std::string text(const std::string& path) {
  auto data = orv::readFile(path);
  return data ? orv::stringFromBytes(*data) : "<missing>";
}

TEST(DropboxClientTest, SignInKeepsOnlyTheRefreshTokenAndRefreshesExpiredAccess) {
  Account account;
  ASSERT_TRUE(account.client);
  // Only the refresh token is stored, under the Dropbox service.
  auto items = account.keychain->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, "Orvalo Dropbox");
  EXPECT_FALSE(items[0].value.empty());

  account.mock.put("/Main.orvalodb/Index", "index", "2026-01-02T03:04:05Z");
  auto listed = account.list();
  ASSERT_TRUE(listed.result) << (listed.error ? listed.error->description() : "");
  // The access token obtained at sign-in is still good, so the first listing needs no refresh.
  EXPECT_EQ(account.mock.state()["refreshes"], 0);

  // The server drops every access token: the next request refreshes once and goes through.
  account.mock.control("expire_access");
  listed = account.list();
  ASSERT_TRUE(listed.result) << (listed.error ? listed.error->description() : "");
  // Exactly one: the refused request causes a single refresh and is then repeated, without the
  // caller seeing an error.
  EXPECT_EQ(account.mock.state()["refreshes"], 1);

  // A second client of a new process finds the stored sign-in and refreshes before its first request.
  auto fresh = dbx::Authorizer::create(account.mock.settings(), account.keychain);
  auto client = dbx::Client::authorizedClient(fresh);
  ASSERT_TRUE(client);
  orv::SecretString token;
  // accessToken answers an error if there is one and puts the token in its argument, so false
  // means success here.
  EXPECT_FALSE(fresh->accessToken(token));
  EXPECT_FALSE(token.empty());
  // One refresh from the expiry above plus one now: the new authorizer shares the keychain, which
  // holds no access token.
  EXPECT_EQ(account.mock.state()["refreshes"], 2);
}

TEST(DropboxClientTest, SignInRefusesForeignOrReplayedRedirects) {
  MockDropbox mock;
  auto keychain = std::make_shared<orv::InMemoryKeychain>();
  auto authorizer = dbx::Authorizer::create(mock.settings(), keychain);
  // Nothing is stored yet, so there is no client to hand out.
  EXPECT_FALSE(dbx::Client::authorizedClient(authorizer));

  const std::string page = authorizer->beginSignIn();
  // PKCE: the page's address carries only a hash of the verifier, and the verifier itself is shown
  // later, when the code is exchanged.
  EXPECT_NE(page.find("code_challenge_method=S256"), std::string::npos);
  // Offline access makes Dropbox issue a refresh token, the one item the keychain keeps.
  EXPECT_NE(page.find("token_access_type=offline"), std::string::npos);
  std::string body, location;
  // The redirect is read from the answer's header and not followed, as its scheme belongs to the
  // app and not to HTTP.
  ASSERT_EQ(httpCall(page, nullptr, body, &location), 302);
  ASSERT_EQ(location.rfind("orvalo://dropbox-auth", 0), 0u) << location;

  struct Case {
    const char* name;
    std::string url;
  };
  // Only the state differs from the mock's real redirect; the code stays as issued.
  const std::string tampered = std::regex_replace(location, std::regex("state=[^&]*"), "state=forged");
  // The second address begins with the same characters as the real one, but its host goes on after
  // "dropbox-auth".
  const Case refused[] = {
      {"another scheme", "https://evil.example/?code=x&state=y"},
      {"another host", "orvalo://dropbox-authority/?code=x&state=y"},
      {"foreign state", tampered},
      {"the user declined", "orvalo://dropbox-auth?error=access_denied&error_description=denied"},
  };
  for (const auto& c : refused) {
    // Each case gets a pending sign-in, so a refusal is not simply due to none being open. This
    // also replaces the first sign-in, on which the check after the loop depends.
    authorizer->beginSignIn();
    EXPECT_FALSE(authorizer->handleRedirectURL(c.url).ok()) << c.name;
  }
  EXPECT_TRUE(keychain->items().empty());
  // The real redirect belongs to a sign-in that a newer one replaced: refused too.
  EXPECT_FALSE(authorizer->handleRedirectURL(location).ok());
  EXPECT_TRUE(keychain->items().empty());

  // A fresh sign-in works; its code cannot be exchanged a second time.
  EXPECT_TRUE(mock.signIn(*authorizer).ok());
  EXPECT_EQ(keychain->items().size(), 1u);
}

TEST(DropboxClientTest, RevokedSignInIsAnAuthorisationError) {
  Account account;
  account.mock.control("revoke");
  auto listed = account.list();
  ASSERT_TRUE(listed.error);
  // The kind matters, not just the failure: the syncer sends authorisation errors to a different
  // action than network errors.
  EXPECT_EQ(listed.error->kind, dbx::RequestErrorKind::Auth);
  EXPECT_FALSE(listed.result);
  // No token leaks into the error's text.
  for (const auto& item : account.keychain->items())
    EXPECT_EQ(listed.error->description().find(std::string(orv::secretView(item.value))), std::string::npos);
}

TEST(DropboxClientTest, ListingComesInPagesWithCursor) {
  Account account;
  for (int i = 0; i < 5; ++i)
    account.mock.put("/Main.orvalodb/Metadata/" + std::to_string(i), "block " + std::to_string(i),
                     "2026-01-02T03:04:0" + std::to_string(i) + "Z");
  auto first = account.list(3);
  ASSERT_TRUE(first.result);
  EXPECT_TRUE(first.result->hasMore);
  // The limit cuts the seven entries after the third; the remaining four come only through the
  // cursor.
  EXPECT_EQ(first.result->entries.size(), 3u);
  std::vector<dbx::Metadata> all = first.result->entries;
  std::string cursor = first.result->cursor;
  bool more = true;
  while (more) {
    // A new promise for each page, because a promise can be set only once.
    std::promise<Account::Listed> done;
    account.client->listFolderContinue(cursor, account.queue,
                                       [&](auto r, auto route, auto error) { done.set_value({r, route, error}); });
    auto page = done.get_future().get();
    // Ends the test on a failed page; going on would read an empty optional.
    ASSERT_TRUE(page.result);
    all.insert(all.end(), page.result->entries.begin(), page.result->entries.end());
    // Each page brings the cursor for the next one, and hasMore decides whether to ask again.
    cursor = page.result->cursor;
    more = page.result->hasMore;
  }
  // Two folders and five files.
  ASSERT_EQ(all.size(), 7u);
  // The mock creates parent folders itself and lists them ahead of the files: index 0 is the
  // vault, 1 its Metadata folder, 2 the first file.
  EXPECT_EQ(all[0].kind, dbx::Metadata::Kind::Folder);
  EXPECT_EQ(all[0].pathDisplay, "/Main.orvalodb");
  const auto& file = all[2];
  EXPECT_EQ(file.kind, dbx::Metadata::Kind::File);
  // The lower-case path is the one to compare by, as Dropbox ignores case; pathDisplay keeps the
  // capitals.
  EXPECT_EQ(file.pathLower, "/main.orvalodb/metadata/0");
  // "block 0" is seven bytes.
  EXPECT_EQ(file.size, 7u);
  EXPECT_EQ(dbx::formatTimestamp(file.clientModified), "2026-01-02T03:04:00Z");

  // A route error carries the server's summary.
  std::promise<Account::Listed> bad;
  account.client->listFolderContinue("garbage", account.queue,
                                     [&](auto r, auto route, auto error) { bad.set_value({r, route, error}); });
  auto reset = bad.get_future().get();
  ASSERT_TRUE(reset.route);
  EXPECT_EQ(reset.route->summary, "reset/");
}

TEST(DropboxClientTest, LongpollWakesOnChangeAndCancelledPollAnswersItsReplacedHandler) {
  Account account;
  auto listed = account.list();
  ASSERT_TRUE(listed.result);

  std::promise<std::optional<dbx::LongpollResult>> woke;
  account.client->listFolderLongpoll(listed.result->cursor, 180, account.queue,
                                     [&](auto result, auto, auto) { woke.set_value(result); });
  // The cursor dates from before this change, so the poll reports it whichever of the two requests
  // reaches the mock first.
  account.mock.put("/x", "x", "2026-01-02T03:04:05Z");
  auto result = woke.get_future().get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->changes);

  // A new cursor is needed: with the old one the next poll would answer at once with the change
  // already seen, leaving nothing to cancel.
  listed = account.list();
  // Atomic because the handler would set it on the queue while the test thread reads it.
  std::atomic<bool> normal{false};
  std::promise<void> replaced;
  auto task = account.client->listFolderLongpoll(listed.result->cursor, 180, account.queue,
                                                 [&](auto, auto, auto) { normal = true; });
  // Set before the cancellation, so that the cancelled poll finds this handler in place.
  task->setCancelledHandler([&] { replaced.set_value(); });
  task->cancel();
  // The wait is far shorter than the poll's 180 seconds, so a poll that merely ran out could not
  // pass for a cancelled one.
  EXPECT_EQ(replaced.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(normal.load());
}

TEST(DropboxClientTest, DownloadReplacesTheFileOnlyWhenComplete) {
  Account account;
  orv::test::TempDir dir;
  const std::string local = (dir / "Index").string();
  ASSERT_TRUE(orv::writeFileAtomically(local, orv::bytesFromString("old content, whole")));
  account.mock.put("/Main.orvalodb/Index", std::string(4000, 'n'), "2026-01-02T03:04:05Z");

  account.mock.control("fail_download", {{"path", "/Main.orvalodb/Index"}});
  // The path is asked for in lower case though it was stored with capitals; both name the same
  // file.
  auto [route, error] = account.download("/main.orvalodb/index", local);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, dbx::RequestErrorKind::Client);
  // The connection broke in the middle, so the error comes from the transfer on this side and not
  // from an HTTP status.
  EXPECT_TRUE(error->systemError);
  EXPECT_EQ(text(local), "old content, whole");
  // No partial file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  account.mock.control("fail_download", {{"path", "/Main.orvalodb/Index"}, {"on", false}});
  std::optional<dbx::Metadata> metadata;
  // Assigns to the two names bound above, which structured bindings could not declare again in
  // this scope.
  std::tie(route, error) = account.download("/main.orvalodb/index", local, &metadata);
  EXPECT_FALSE(error);
  // The downloaded file's version comes with it.
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(metadata->rev.empty());
  // The hash the server reports is recomputed here from the same 4000 bytes, which ties the
  // metadata to the content.
  EXPECT_EQ(metadata->contentHash, dbx::contentHash(orv::Bytes(4000, 'n')));
  EXPECT_EQ(text(local), std::string(4000, 'n'));
  // The replacing file is readable and writable by its owner only.
  EXPECT_EQ(orv::test::modeOf(local), 0600u);

  std::tie(route, error) = account.download("/nothing", (dir / "nothing").string());
  ASSERT_TRUE(route);
  EXPECT_EQ(route->summary, "path/not_found/");
  // A refused download must not leave an empty file under the new name.
  EXPECT_FALSE(fs::exists(dir / "nothing"));
}

// A server (or whoever answers in its place) that sends more than the download's limit: refused, whether it
// announces the length (nothing is taken) or streams without one (stopped at the limit); the file at the
// destination stays as it was and nothing is left beside it.
TEST(DropboxClientTest, ADownloadOverItsLimitIsRefused) {
  Account account;
  orv::test::TempDir dir;
  const std::string local = (dir / "7").string();
  ASSERT_TRUE(orv::writeFileAtomically(local, orv::bytesFromString("block seven")));
  account.mock.put("/Main.orvalodb/Metadata/7", "small", "2026-01-02T03:04:05Z");
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "streamed");
    account.mock.control("oversize_download",
                         {{"path", "/Main.orvalodb/Metadata/7"}, {"size", 64 << 20}, {"announced", announced}});
    // The limit is 1 MiB against the 64 MiB the mock sends.
    auto [route, error] = account.download("/main.orvalodb/metadata/7", local, nullptr, std::uint64_t{1} << 20);
    ASSERT_TRUE(error);
    EXPECT_FALSE(route);
    ASSERT_TRUE(error->systemError);
    // Both ways of sending end in the same libcurl code, so callers need not tell them apart.
    EXPECT_EQ(error->systemError->code, CURLE_FILESIZE_EXCEEDED);
    EXPECT_EQ(text(local), "block seven");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  account.mock.control("oversize_download", {{"path", "/Main.orvalodb/Metadata/7"}, {"size", 0}});
  // Size 0 ended the oversized answers. "small" is five bytes, exactly the limit, so the limit
  // itself is still allowed.
  auto [route, error] = account.download("/main.orvalodb/metadata/7", local, nullptr, 5);
  EXPECT_FALSE(error);
  EXPECT_EQ(text(local), "small");
}

TEST(DropboxClientTest, BatchUploadReportsEachFileAndDeleteRemoves) {
  Account account;
  orv::test::TempDir dir;
  // The three files take three paths: a is stored, b is refused by the server, and gone is never
  // created on disk.
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), gone = (dir / "gone").string();
  ASSERT_TRUE(orv::writeFileAtomically(a, orv::bytesFromString("alpha")));
  ASSERT_TRUE(orv::writeFileAtomically(b, orv::bytesFromString("beta")));
  const auto when = *dbx::parseTimestamp("2026-03-04T05:06:07Z");
  std::map<std::string, dbx::CommitInfo> files;
  // The first element names the pair type; the bare braces after it take theirs from it.
  for (auto [local, remote] : {std::pair{a, "/Main.orvalodb/A"}, {b, "/Main.orvalodb/B"}, {gone, "/Gone"}}) {
    dbx::CommitInfo commit;
    commit.path = remote;
    commit.clientModified = when;
    files[local] = commit;
  }
  account.mock.control("fail_upload", {{"path", "/Main.orvalodb/B"}});
  std::promise<dbx::UploadBatchResponse> done;
  std::atomic<std::int64_t> progressTotal{0}, expected{0};
  account.client->uploadBatch(
      files, account.queue,
      [&](std::int64_t, std::int64_t total, std::int64_t exp) {
        progressTotal = total;
        expected = exp;
      },
      [&](dbx::UploadBatchResponse response) { done.set_value(response); });
  auto response = done.get_future().get();
  ASSERT_TRUE(response.fileResults);
  EXPECT_TRUE(response.fileResults->at(a).success);
  EXPECT_FALSE(response.fileResults->at(b).success);
  EXPECT_NE(response.fileResults->at(b).failure.find("too_many_write_operations"), std::string::npos);
  EXPECT_FALSE(response.fileResults->at(b).conflict);
  // A file that cannot be read locally never reaches the server, so it is reported among the
  // request errors and not among the results.
  EXPECT_FALSE(response.fileResults->count(gone));
  EXPECT_TRUE(response.fileRequestErrors.count(gone));
  // One file's failure does not fail the batch: both errors for the batch as a whole stay empty.
  EXPECT_FALSE(response.finishError);
  EXPECT_FALSE(response.finishRequestError);
  // Five bytes of "alpha" and four of "beta". The refused file counts, since its bytes were sent
  // before the refusal; the missing one adds nothing.
  EXPECT_EQ(progressTotal.load(), 9);
  EXPECT_EQ(expected.load(), 9);
  EXPECT_EQ(account.mock.fileText("/Main.orvalodb/A"), "alpha");
  EXPECT_EQ(account.mock.fileText("/Main.orvalodb/B"), "<missing>");
  auto state = account.mock.state();
  EXPECT_EQ(state["files"]["/main.orvalodb/a"]["client_modified"], "2026-03-04T05:06:07Z");
  ASSERT_EQ(state["batches"].size(), 1u);
  // The commits above set no mode, so these are the defaults: overwrite, and no renaming on a
  // clash.
  EXPECT_EQ(state["batches"][0]["mode"][0], "overwrite");
  EXPECT_EQ(state["batches"][0]["autorename"][0], false);

  std::promise<std::pair<std::optional<dbx::RouteError>, std::optional<dbx::RequestError>>> deleted;
  account.client->deleteV2("/Main.orvalodb/A", account.queue,
                           [&](auto route, auto error) { deleted.set_value({route, error}); });
  auto [route, error] = deleted.get_future().get();
  EXPECT_FALSE(route);
  EXPECT_FALSE(error);
  EXPECT_EQ(account.mock.fileText("/Main.orvalodb/A"), "<missing>");
}

// Write modes: an update replaces only the version it names, an add never replaces other content, the
// same content is no conflict; a success answers the new version, a conflict says so.
TEST(DropboxClientTest, WriteModesCompareAndSwap) {
  Account account;
  orv::test::TempDir dir;
  const std::string local = (dir / "block").string();
  const std::string remote = "/Main.orvalodb/Metadata/3";
  auto first = account.commit(local, "one", remote, dbx::WriteMode::Add);
  ASSERT_TRUE(first.success);
  ASSERT_TRUE(first.metadata);
  // Kept through the whole table as the outdated version that the stale cases name.
  const std::string rev1 = first.metadata->rev;
  EXPECT_EQ(first.metadata->contentHash, dbx::contentHash(orv::bytesFromString("one")));

  struct Case {
    const char* content;
    dbx::WriteMode mode;
    bool staleRev;  // names the first version instead of the current one
    bool success;
    const char* stored;
  };
  // The rows build on each other, so their order matters. The first turns "one" into "two" and
  // makes rev1 outdated; the next four leave "two" in place, two refused and two accepted as equal
  // content; the last replaces it whatever version stands there.
  const Case cases[] = {
      {"two", dbx::WriteMode::Update, false, true, "two"},
      {"three", dbx::WriteMode::Update, true, false, "two"},   // another version stands there
      {"three", dbx::WriteMode::Add, false, false, "two"},     // add never replaces other content
      {"two", dbx::WriteMode::Add, false, true, "two"},        // the same content is no conflict
      {"two", dbx::WriteMode::Update, true, true, "two"},
      {"four", dbx::WriteMode::Overwrite, false, true, "four"},
  };
  std::string current = rev1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto result = account.commit(local, c.content, remote, c.mode, c.staleRev ? rev1 : current);
    EXPECT_EQ(result.success, c.success);
    // In this table a conflict is the one reason for a refusal, so the two flags are always
    // opposites.
    EXPECT_EQ(result.conflict, !c.success);
    EXPECT_EQ(account.mock.fileText(remote), c.stored);
    if (result.success) {
      ASSERT_TRUE(result.metadata);
      // Moves on only after a success; a refused write leaves the server's version, and so the one
      // to name next, unchanged.
      current = result.metadata->rev;
    }
  }
  EXPECT_NE(current, rev1);
}

// Server timestamps are outside input: only real UTC times the clock can hold are taken.
TEST(DropboxClientTest, TimestampsOutsideTheClocksRangeAreRefused) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A 64-bit count of nanoseconds from 1970 ends in April 2262, so the last day of 2261 fits and
  // the year 4052 does not. The epoch, a count of zero, is a valid time. "-6" fills a
  // two-character field but is no minute.
  const Case cases[] = {
      {"2026-03-04T05:06:07Z", true},   {"1970-01-01T00:00:00Z", true}, {"2261-12-31T23:59:59Z", true},
      {"4052-01-01T00:00:00Z", false},  {"9999-12-31T23:59:59Z", false}, {"2026-99-04T05:06:07Z", false},
      {"2026-03-00T05:06:07Z", false},  {"2026-03-04T24:06:07Z", false}, {"2026-03-04T05:-6:07Z", false},
      {"2026-03-04T05:06:07Zjunk", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = dbx::parseTimestamp(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      // Formatting must give back the same text, which shows that no field was shifted or rounded.
      EXPECT_EQ(dbx::formatTimestamp(*parsed), c.text);
    }
  }
}

}  // namespace
