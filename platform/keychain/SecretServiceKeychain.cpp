// libsecret backend of the keychain. Only GLib code lives here: no Qt header may be included.
#include "platform/keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {
namespace {

// ---- small owners of GLib objects ----

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
// Owns one reference to a GObject and drops it at the end of the scope, so it must be given a
// reference that belongs to the caller.
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Owns the GError a GLib call may hand back. Copying is disabled because two holders would free
// the same error.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { clear(); }
  GError** out() {
    // GLib expects the error location to be null before a call. Clearing here lets one holder
    // serve several calls in a row, but a pointer taken earlier from get() is dangling afterwards.
    clear();
    return &error_;
  }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  void clear() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

struct HashTableUnref {
  void operator()(GHashTable* table) const {
    if (table) g_hash_table_unref(table);
  }
};
using AttributeTable = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const {
    if (value) secret_value_unref(value);
  }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

const char* kAttributeService = "service";
const char* kAttributeLabel = "label";
const char* kAttributeAccount = "account";
const char* kDefaultCollectionAlias = "default";
// Every item of the Secret Service can be read while its keyring is unlocked.
constexpr KeychainAccessibility kSecretServiceAccessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;

// Built once, on first use, and kept for the life of the process, so the returned pointer stays
// valid. The zeroed struct leaves the name after the third attribute null, which ends the list for
// libsecret. Without flags, libsecret also compares the schema name, so items stored under another
// schema are not found.
const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = kSecretServiceSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kAttributeService;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = kAttributeLabel;
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[2].name = kAttributeAccount;
    s.attributes[2].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &instance;
}

AttributeTable attributesFor(const KeychainQuery& query) {
  // The table only borrows the query's strings; it lives no longer than the call that uses it.
  AttributeTable table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>(kAttributeService), const_cast<char*>(query.service.c_str()));
  // An unset attribute is left out, not entered as an empty string, so the search does not compare
  // it. store() uses the same table, so an item created from a query without an account carries no
  // account attribute. The query's accessibility is not entered at all; filter() deals with it.
  if (query.label) g_hash_table_insert(table.get(), const_cast<char*>(kAttributeLabel), const_cast<char*>(query.label->c_str()));
  if (query.account)
    g_hash_table_insert(table.get(), const_cast<char*>(kAttributeAccount), const_cast<char*>(query.account->c_str()));
  return table;
}

// Needs a non-null error. The domain is tested first because GLib error codes are unique only
// within their domain. No error becomes NotFound: that status comes only from a search that
// succeeded and left no items, so a broken connection is not mistaken for a missing secret.
KeychainStatus statusForError(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    return error->code == SECRET_ERROR_IS_LOCKED ? KeychainStatus::Locked : KeychainStatus::Failed;
  }
  if (error->domain == G_IO_ERROR) {
    // Every input/output failure here is one of the bus connection.
    return KeychainStatus::Unavailable;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      // A refusal by the bus or the service counts as Locked, as the status is defined in
      // Keychain.h.
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return KeychainStatus::Locked;
      // These codes mean that the service could not be reached or started, or gave no answer. They
      // say nothing about the item itself.
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_LIMITS_EXCEEDED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return KeychainStatus::Unavailable;
      default:
        return KeychainStatus::Failed;
    }
  }
  return KeychainStatus::Failed;
}

// The caller names the reply type, so the same helper builds plain, read and count replies; the
// value or count keeps its default.
template <typename Reply = KeychainReply>
Reply failure(KeychainStatus status, std::string message) {
  Reply reply;
  reply.status = status;
  reply.message = std::move(message);
  return reply;
}

template <typename Reply = KeychainReply>
Reply failure(const GError* error) {
  return failure<Reply>(statusForError(error), error->message ? error->message : "");
}

// Items matching a query, unlocked (their values can be read and written).
struct Matches {
  // After find(), an ok reply comes with at least one item, and a failed one with an empty list.
  // read() relies on this when it takes the front item.
  KeychainReply reply;
  std::vector<GObjectPtr<SecretItem>> items;
};

// One call's connection to the service.
class Session {
 public:
  // Opens the service; nullopt reply on success.
  std::optional<KeychainReply> open() {
    GErrorHolder error;
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                            error.out()));
    if (service_) return std::nullopt;
    if (!error) return failure(KeychainStatus::Unavailable, "the Secret Service could not be opened");
    // A service that cannot even be opened cannot be used now, whatever the reason.
    KeychainStatus status = statusForError(error.get());
    // Locked is kept because it also covers refused access. Any other status is replaced: a D-Bus
    // code that statusForError() would call Failed is reported as Unavailable here.
    if (status != KeychainStatus::Locked) status = KeychainStatus::Unavailable;
    return failure(status, error.get()->message ? error.get()->message : "");
  }

  // The unlocked items matching the query. A search that finds nothing while the default keyring is
  // locked first unlocks it (the service may prompt the user), because a locked keyring hides its items.
  Matches find(const KeychainQuery& query, bool loadSecrets) {
    Matches matches = search(query, loadSecrets);
    // A failed search ends here with its own status, and found items need no unlocking of the
    // default keyring. Only an empty result without an error goes on.
    if (!matches.reply.ok() || !matches.items.empty()) return filter(query, std::move(matches));

    std::optional<KeychainReply> unlocked = unlockDefaultCollection();
    // No locked default keyring exists, so nothing was hidden from the search and the empty result
    // can be reported as NotFound.
    if (!unlocked) {
      matches.reply = failure(KeychainStatus::NotFound, "");
      return matches;
    }
    // The keyring stayed locked or could not be checked, so its items may still exist. Answering
    // NotFound here would tell the caller that a stored secret is gone.
    if (!unlocked->ok()) {
      matches.reply = *unlocked;
      return matches;
    }
    // The first search ran against the locked keyring, so it has to be repeated now that the items
    // are visible.
    return filter(query, search(query, loadSecrets));
  }

  KeychainReply store(const KeychainQuery& query, ByteView value) {
    // The value may hold any bytes, zero bytes included, while the secret is stored as text/plain.
    // It therefore goes out as Base64 text, which valueOf() decodes again.
    SecretString text = base64EncodeSecret(value);
    SecretValuePtr secret(secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain"));
    AttributeTable attributes = attributesFor(query);
    // This is the item's display name in the keyring, separate from the "label" attribute that
    // searches compare. Without a label in the query the service name is shown, and no label
    // attribute is stored.
    const std::string& label = query.label ? *query.label : query.service;
    GErrorHolder error;
    if (secret_service_store_sync(service_.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret.get(), nullptr, error.out())) {
      return {};
    }
    if (!error) return failure(KeychainStatus::Failed, "the item was not stored");
    if (error.get()->domain == SECRET_ERROR && error.get()->code == SECRET_ERROR_IS_LOCKED) {
      // The default keyring locked itself since the search: unlock it and try once more.
      std::optional<KeychainReply> unlocked = unlockDefaultCollection();
      // Only a failed unlock ends the attempt. An empty result means that the keyring is no longer
      // locked, or that there is none, and the store is still tried again.
      if (unlocked && !unlocked->ok()) return *unlocked;
      // error.out() frees the lock error of the first attempt before this call, so what is
      // reported below describes the second attempt. There is no third one.
      if (secret_service_store_sync(service_.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                    label.c_str(), secret.get(), nullptr, error.out())) {
        return {};
      }
      if (!error) return failure(KeychainStatus::Failed, "the item was not stored");
    }
    return failure(error.get());
  }

  // Changes only the secret of the existing item; its attributes and display name stay as they
  // were. It works on the item alone and needs no open service_, like the other static methods
  // here.
  static KeychainReply replaceValue(SecretItem* item, ByteView value) {
    SecretString text = base64EncodeSecret(value);
    SecretValuePtr secret(secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain"));
    GErrorHolder error;
    if (secret_item_set_secret_sync(item, secret.get(), nullptr, error.out())) return {};
    if (!error) return failure(KeychainStatus::Failed, "the value was not replaced");
    return failure(error.get());
  }

  static KeychainReadReply valueOf(SecretItem* item) {
    // Null when the search did not load the secret or the item is locked. The returned reference
    // is owned, hence the smart pointer.
    SecretValuePtr secret(secret_item_get_secret(item));
    if (!secret) {
      GErrorHolder error;
      if (!secret_item_load_secret_sync(item, nullptr, error.out())) {
        return error ? failure<KeychainReadReply>(error.get())
                     : failure<KeychainReadReply>(KeychainStatus::Failed, "the value could not be read");
      }
      // Loading puts the secret into the item and does not return it, so it has to be fetched
      // again. If it is still null after a load without an error, the item is taken to be locked.
      secret.reset(secret_item_get_secret(item));
      if (!secret) return failure<KeychainReadReply>(KeychainStatus::Locked, "the value could not be read");
    }
    gsize length = 0;
    const gchar* data = secret_value_get(secret.get(), &length);
    // A null pointer is replaced by an empty text of length 0, so that the string_view is never
    // built from null.
    std::optional<SecretBytes> decoded = base64DecodeSecret(std::string_view(data ? data : "", data ? length : 0));
    // An item with an undecodable value does exist, so the answer is Failed and not NotFound.
    if (!decoded) return failure<KeychainReadReply>(KeychainStatus::Failed, "the stored value is not in the expected form");
    KeychainReadReply reply;
    reply.value = std::move(*decoded);
    return reply;
  }

  static KeychainReply remove(SecretItem* item) {
    GErrorHolder error;
    if (secret_item_delete_sync(item, nullptr, error.out())) return {};
    if (!error) return failure(KeychainStatus::Failed, "the item was not deleted");
    return failure(error.get());
  }

 private:
  Matches search(const KeychainQuery& query, bool loadSecrets) {
    Matches matches;
    AttributeTable attributes = attributesFor(query);
    // SECRET_SEARCH_ALL is needed because libsecret otherwise returns a single match, while write,
    // remove and count deal with all of them. SECRET_SEARCH_UNLOCK may make the service prompt the
    // user. Secrets are loaded only for read(); the other calls do not need the values.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GErrorHolder error;
    GList* found = secret_service_search_sync(service_.get(), schema(), attributes.get(), flags, nullptr, error.out());
    bool sawLocked = false;
    for (GList* node = found; node; node = node->next) {
      // Takes over the reference that the list holds for this node, so each item is released
      // exactly once, either here or with the result. That is why g_list_free() below frees only
      // the list cells.
      GObjectPtr<SecretItem> item(static_cast<SecretItem*>(node->data));
      // An item can still be locked if the unlock was refused. It is left out, and the reply
      // becomes Locked only when no unlocked item remains: one unlocked and one locked match give
      // an ok reply with one item.
      if (secret_item_get_locked(item.get()))
        sawLocked = true;
      else
        matches.items.push_back(std::move(item));
    }
    g_list_free(found);
    if (error) {
      // Partial results are dropped, so that a failed reply never comes with items.
      matches.items.clear();
      matches.reply = failure(error.get());
    } else if (matches.items.empty() && sawLocked) {
      matches.reply = failure(KeychainStatus::Locked, "the matching items are locked");
    }
    return matches;
  }

  static Matches filter(const KeychainQuery& query, Matches matches) {
    // Every item here counts as AfterFirstUnlockThisDeviceOnly. A query for
    // WhenUnlockedThisDeviceOnly therefore matches none of them, whatever the search found, and
    // ends as NotFound below.
    if (matches.reply.ok() && query.accessibility && *query.accessibility != kSecretServiceAccessibility)
      matches.items.clear();
    if (matches.reply.ok() && matches.items.empty()) matches.reply = failure(KeychainStatus::NotFound, "");
    return matches;
  }

  // nullopt: there is no locked default keyring. Otherwise whether it could be unlocked.
  std::optional<KeychainReply> unlockDefaultCollection() {
    GErrorHolder error;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), kDefaultCollectionAlias, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (error) return failure(error.get());
    // libsecret returns null without an error when no collection has the alias. That is treated
    // like an unlocked keyring: there is nothing to unlock.
    if (!collection || !secret_collection_get_locked(collection.get())) return std::nullopt;

    // The list only borrows the collection, which the smart pointer still owns, so its cells alone
    // are freed. The list of unlocked objects holds references of its own and is freed together
    // with them.
    GList* objects = g_list_append(nullptr, collection.get());
    GList* unlocked = nullptr;
    gint count = secret_service_unlock_sync(service_.get(), objects, nullptr, &unlocked, error.out());
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    if (error) return failure(error.get());
    // A count of 0 without an error means that nothing was unlocked, for instance because the
    // prompt was dismissed.
    if (count <= 0) return failure(KeychainStatus::Locked, "the keyring is locked and was not unlocked");
    // The type is spelled out because "return {}" would give an empty optional, which callers read
    // as "no locked default keyring".
    return KeychainReply{};
  }

  // Set by open(), which must succeed before find() or store() is called.
  GObjectPtr<SecretService> service_;
};

// The keychain on top of Session. Each call takes the mutex, opens a new session, lets find()
// search and if necessary unlock, and then acts on the items found. No connection or item outlives
// a call, so a service that was unreachable once is simply tried again by the next call. The mutex
// is held while the service prompts the user, so other threads wait until the prompt is answered.
class SecretServiceKeychain final : public Keychain {
 public:
  KeychainReadReply read(const KeychainQuery& query) override {
    orv::LockGuard lock(mutex_);
    Session session;
    if (auto failed = session.open()) return failure<KeychainReadReply>(failed->status, failed->message);
    Matches matches = session.find(query, /*loadSecrets=*/true);
    if (!matches.reply.ok()) return failure<KeychainReadReply>(matches.reply.status, matches.reply.message);
    return Session::valueOf(matches.items.front().get());
  }

  KeychainCountReply count(const KeychainQuery& query) override {
    orv::LockGuard lock(mutex_);
    Session session;
    if (auto failed = session.open()) return failure<KeychainCountReply>(failed->status, failed->message);
    Matches matches = session.find(query, /*loadSecrets=*/false);
    if (!matches.reply.ok()) return failure<KeychainCountReply>(matches.reply.status, matches.reply.message);
    KeychainCountReply reply;
    reply.count = matches.items.size();
    return reply;
  }

  KeychainReply write(const KeychainQuery& query, KeychainAccessibility /*accessibility*/,
                      ByteView value) override {
    // The accessibility has no meaning on the Secret Service (see Keychain.h).
    orv::LockGuard lock(mutex_);
    Session session;
    if (auto failed = session.open()) return *failed;
    KeychainQuery unfiltered = query;
    // With the accessibility left in, a query for WhenUnlockedThisDeviceOnly would have its
    // matches removed by filter(), and the write would go to store() as if no item existed.
    unfiltered.accessibility.reset();
    Matches matches = session.find(unfiltered, /*loadSecrets=*/false);
    // Only a certain NotFound leads to a new item. On Locked or Unavailable an existing item may
    // be out of sight, so those statuses are returned and nothing is stored.
    if (matches.reply.status == KeychainStatus::NotFound) return session.store(query, value);
    if (!matches.reply.ok()) return matches.reply;
    for (auto& item : matches.items) {
      KeychainReply replaced = Session::replaceValue(item.get(), value);
      // Stops at the first failure; items earlier in the list already hold the new value.
      if (!replaced.ok()) return replaced;
    }
    return {};
  }

  KeychainReply remove(const KeychainQuery& query) override {
    orv::LockGuard lock(mutex_);
    Session session;
    if (auto failed = session.open()) return *failed;
    Matches matches = session.find(query, /*loadSecrets=*/false);
    if (!matches.reply.ok()) return matches.reply;
    for (auto& item : matches.items) {
      KeychainReply removed = Session::remove(item.get());
      // Items deleted before the failure stay deleted, so a repeated call deals only with the
      // rest.
      if (!removed.ok()) return removed;
    }
    return {};
  }

  KeychainReply updateAccessibility(const KeychainQuery& query, KeychainAccessibility /*to*/) override {
    // Nothing to change on the Secret Service: the call only reports whether the items are there.
    orv::LockGuard lock(mutex_);
    Session session;
    if (auto failed = session.open()) return *failed;
    // The query's accessibility still counts: asking for WhenUnlockedThisDeviceOnly answers
    // NotFound even if the items are there.
    return session.find(query, /*loadSecrets=*/false).reply;
  }

 private:
  orv::Mutex mutex_;  // one Secret Service session at a time
};

}  // namespace

// Does not contact the service, so it succeeds without a session bus; the first call on the
// keychain reports that as Unavailable.
std::shared_ptr<Keychain> makeSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace orv
