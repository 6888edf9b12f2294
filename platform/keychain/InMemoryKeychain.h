#pragma once
// A keychain held in memory, for tests. It keeps every attribute, the accessibility included, and can be
// told to fail: while a failure is set, every call answers that status (Unavailable for a keychain that
// cannot be reached, Locked for one that refuses) and nothing changes.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ThreadAnnotations.h"
#include "platform/keychain/Keychain.h"

namespace orv {

class InMemoryKeychain final : public Keychain {
 public:
  struct Item {
    std::string service;
    std::optional<std::string> label;
    std::optional<std::string> account;
    KeychainAccessibility accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
    SecretBytes value;

    bool operator==(const Item&) const = default;
  };

  KeychainReadReply read(const KeychainQuery& query) override;
  KeychainCountReply count(const KeychainQuery& query) override;
  KeychainReply write(const KeychainQuery& query, KeychainAccessibility accessibility, ByteView value) override;
  KeychainReply remove(const KeychainQuery& query) override;
  KeychainReply updateAccessibility(const KeychainQuery& query, KeychainAccessibility to) override;

  // Every later call answers this status (with the message) until cleared with nullopt.
  void setFailure(std::optional<KeychainStatus> status, std::string message = "simulated failure");
  // A copy of the items, in the order they were added.
  std::vector<Item> items() const;
  // Puts an item in as it is (also a second item with the same attributes).
  void addItem(Item item);
  // How many calls of any kind were made (failed ones too).
  std::size_t callCount() const;

 private:
  static bool matches(const Item& item, const KeychainQuery& query);
  // The failure reply to give, when one is set. Counts the call. Needs the lock.
  std::optional<KeychainReply> enterCall() REQUIRES(mutex_);

  mutable orv::Mutex mutex_;
  std::vector<Item> items_ GUARDED_BY(mutex_);
  std::optional<KeychainStatus> failure_ GUARDED_BY(mutex_);
  std::string failureMessage_ GUARDED_BY(mutex_);
  std::size_t calls_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orv
