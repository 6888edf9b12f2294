/*
 * Keeps keychain items in a vector behind one mutex, so code written against the keychain
 * interface can run without a real service. Each interface call takes the lock, goes through
 * enterCall(), which counts it and may hand back the failure set by setFailure(), and only then
 * picks items with matches(). A failing call therefore returns before any item is read or changed.
 * The extra methods for tests take the same lock but bypass enterCall(), so they neither fail nor
 * raise the call count.
 */
#include "platform/keychain/InMemoryKeychain.h"

#include <algorithm>
#include <utility>

namespace orv {

namespace {
template <typename Reply>
Reply withStatus(KeychainStatus status, std::string message = {}) {
  Reply reply;
  reply.status = status;
  reply.message = std::move(message);
  return reply;
}
}  // namespace

bool InMemoryKeychain::matches(const Item& item, const KeychainQuery& query) {
  if (item.service != query.service) return false;
  // An unset query attribute matches anything, but a set one must be equal: a query for label "a"
  // skips an item without a label, since an empty optional never equals a filled one.
  if (query.label && item.label != query.label) return false;
  if (query.account && item.account != query.account) return false;
  if (query.accessibility && item.accessibility != *query.accessibility) return false;
  return true;
}

std::optional<KeychainReply> InMemoryKeychain::enterCall() {
  ++calls_;
  if (!failure_) return std::nullopt;
  return withStatus<KeychainReply>(*failure_, failureMessage_);
}

KeychainReadReply InMemoryKeychain::read(const KeychainQuery& query) {
  orv::LockGuard lock(mutex_);
  if (auto failed = enterCall()) return withStatus<KeychainReadReply>(failed->status, failed->message);
  // With several matches the one added first wins.
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return matches(item, query); });
  if (it == items_.end()) return withStatus<KeychainReadReply>(KeychainStatus::NotFound);
  KeychainReadReply reply;
  reply.value = it->value;
  return reply;
}

KeychainCountReply InMemoryKeychain::count(const KeychainQuery& query) {
  orv::LockGuard lock(mutex_);
  if (auto failed = enterCall()) return withStatus<KeychainCountReply>(failed->status, failed->message);
  auto n = static_cast<std::size_t>(
      std::count_if(items_.begin(), items_.end(), [&](const Item& item) { return matches(item, query); }));
  if (n == 0) return withStatus<KeychainCountReply>(KeychainStatus::NotFound);
  KeychainCountReply reply;
  reply.count = n;
  return reply;
}

KeychainReply InMemoryKeychain::write(const KeychainQuery& query, KeychainAccessibility accessibility,
                                      ByteView value) {
  orv::LockGuard lock(mutex_);
  if (auto failed = enterCall()) return *failed;
  bool replaced = false;
  for (Item& item : items_) {
    if (matches(item, query)) {
      // The loop goes on after a match, because every matching item must get the new value.
      item.value.assign(value.begin(), value.end());
      replaced = true;
    }
  }
  if (!replaced) {
    // The query's own accessibility wins over the parameter, so that the same query finds the new
    // item again.
    items_.push_back(Item{query.service, query.label, query.account, query.accessibility.value_or(accessibility),
                          SecretBytes(value.begin(), value.end())});
  }
  return {};
}

KeychainReply InMemoryKeychain::remove(const KeychainQuery& query) {
  orv::LockGuard lock(mutex_);
  if (auto failed = enterCall()) return *failed;
  auto removed = std::erase_if(items_, [&](const Item& item) { return matches(item, query); });
  if (removed == 0) return withStatus<KeychainReply>(KeychainStatus::NotFound);
  return {};
}

KeychainReply InMemoryKeychain::updateAccessibility(const KeychainQuery& query, KeychainAccessibility to) {
  orv::LockGuard lock(mutex_);
  if (auto failed = enterCall()) return *failed;
  bool changed = false;
  for (Item& item : items_) {
    if (matches(item, query)) {
      // If the query asked for a different accessibility, the item stops matching it here, and
      // repeating the call answers NotFound.
      item.accessibility = to;
      changed = true;
    }
  }
  if (!changed) return withStatus<KeychainReply>(KeychainStatus::NotFound);
  return {};
}

void InMemoryKeychain::setFailure(std::optional<KeychainStatus> status, std::string message) {
  orv::LockGuard lock(mutex_);
  failure_ = status;
  failureMessage_ = std::move(message);
}

std::vector<InMemoryKeychain::Item> InMemoryKeychain::items() const {
  orv::LockGuard lock(mutex_);
  return items_;
}

void InMemoryKeychain::addItem(Item item) {
  orv::LockGuard lock(mutex_);
  items_.push_back(std::move(item));
}

std::size_t InMemoryKeychain::callCount() const {
  orv::LockGuard lock(mutex_);
  return calls_;
}

}  // namespace orv
