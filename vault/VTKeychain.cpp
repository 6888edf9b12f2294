/*
 * Stores, reads and deletes secrets in whichever keychain is installed, building each query from
 * one service name and an identifier. Each operation fetches the shared keychain under a lock,
 * then talks to it with the lock released. The backend's status is passed to callers who ask for
 * it, and failures are logged by number, never with the secret. A write or an accessibility change
 * first counts the matching items and lets that answer decide whether to go on.
 */
#include "vault/VTKeychain.h"

#include <mutex>
#include <utility>

#include "kit/QNLogger.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/foundation/NoDestructor.h"

namespace {

constexpr const char* kModule = "VTKeychain";

// Created on first use and never destroyed, so code still running during process exit can use the
// lock and the pointer.
orv::Guarded<std::shared_ptr<orv::Keychain>>& installedKeychain() {
  static orv::NoDestructor<orv::Guarded<std::shared_ptr<orv::Keychain>>> installed;
  return *installed;
}

// How a missing identifier reads in a log line.
const char* describe(const std::optional<std::string>& identifier) {
  // The pointer belongs to the identifier's string, so use it only while that string lives and is
  // unchanged.
  return identifier ? identifier->c_str() : "(null)";
}

int statusNumber(orv::KeychainStatus status) { return static_cast<int>(status); }

void report(orv::KeychainStatus* out, orv::KeychainStatus status) {
  if (out) *out = status;
}

}  // namespace

// Creating the default under the lock means that two threads calling first get the same keychain.
// The returned pointer keeps that keychain alive for its caller even if another is installed
// meanwhile.
std::shared_ptr<orv::Keychain> VTKeychain::keychain() {
  auto& installed = installedKeychain();
  orv::LockGuard lock(installed.mutex);
  if (!installed.value) installed.value = orv::makeSecretServiceKeychain();
  return installed.value;
}

void VTKeychain::setKeychain(std::shared_ptr<orv::Keychain> keychain) {
  auto& installed = installedKeychain();
  orv::LockGuard lock(installed.mutex);
  installed.value = std::move(keychain);
}

orv::KeychainQuery VTKeychain::baseQueryWithIdentifier(const std::optional<std::string>& identifier) {
  orv::KeychainQuery query;
  query.service = kVTKeychainService;
  query.label = identifier;
  query.account = identifier;
  return query;
}

// One pointer serves both the count and the write, so a keychain installed in between cannot split
// them. Both paths end in the same write call and differ only in the log text.
bool VTKeychain::writeData(orv::ByteView data, const std::optional<std::string>& identifier,
                           orv::KeychainStatus* status) {
  auto store = keychain();
  orv::KeychainQuery query = baseQueryWithIdentifier(identifier);
  orv::KeychainCountReply existing = store->count(query);
  if (existing.ok()) {
    orv::KeychainReply updated = store->write(query, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, data);
    report(status, updated.status);
    if (!updated.ok()) {
      QN_log(kModule, "Update the keychain item result: %s %d", describe(identifier), statusNumber(updated.status));
      return false;
    }
    return true;
  }
  // A keychain that could not even be searched is not asked a second time (it may prompt again).
  orv::KeychainReply added = existing.status == orv::KeychainStatus::NotFound
                                 ? store->write(query, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, data)
                                 : static_cast<orv::KeychainReply>(existing);
  // After a failed search this is the search's own status: a count answering Locked gives the
  // caller Locked and false, with no write tried.
  report(status, added.status);
  if (!added.ok()) {
    QN_log(kModule, "Add the keychain item result: %s %d", describe(identifier), statusNumber(added.status));
    return false;
  }
  return true;
}

std::optional<orv::SecretBytes> VTKeychain::dataWithIdentifier(const std::optional<std::string>& identifier,
                                                         orv::KeychainStatus* status) {
  orv::KeychainReadReply read = keychain()->read(baseQueryWithIdentifier(identifier));
  report(status, read.status);
  if (read.ok()) return std::move(read.value);
  // A missing item is an ordinary answer, so it reaches the caller through the status but is not
  // logged.
  if (read.status != orv::KeychainStatus::NotFound)
    QN_log(kModule, "Error occurred when read keychain item: %d", statusNumber(read.status));
  return std::nullopt;
}

bool VTKeychain::deleteKeychainItemWithIdentifier(const std::optional<std::string>& identifier,
                                                  orv::KeychainStatus* status) {
  orv::KeychainReply removed = keychain()->remove(baseQueryWithIdentifier(identifier));
  report(status, removed.status);
  if (removed.ok()) return true;
  if (removed.status != orv::KeychainStatus::NotFound)
    QN_log(kModule, "Error occurred when delete keychain item: %d", statusNumber(removed.status));
  return false;
}

void VTKeychain::tryUpdateAttrAccessibleFlagFrom(orv::KeychainAccessibility from, orv::KeychainAccessibility to) {
  auto store = keychain();
  orv::KeychainQuery query = baseQueryWithIdentifier(std::nullopt);
  // Without this the query would match the service's items of every accessibility, not just those
  // still to be moved.
  query.accessibility = from;
  orv::KeychainCountReply found = store->count(query);
  if (!found.ok()) {
    if (found.status != orv::KeychainStatus::NotFound)
      QN_log(kModule, "Error occurred when read keychain item: %d", statusNumber(found.status));
    return;
  }
  QN_log(kModule, "Update the keychain items flag: %s -> %s", orv::keychainAccessibilityName(from),
         orv::keychainAccessibilityName(to));
  orv::KeychainReply updated = store->updateAccessibility(query, to);
  // The result is only logged; the caller is not told whether the move succeeded.
  QN_log(kModule, "Update the keychain item result: %d", statusNumber(updated.status));
}

// May be run repeatedly: once the items are moved, the count finds none with the old flag and
// nothing more happens.
void VTKeychain::updateAllItemsFlag() {
  tryUpdateAttrAccessibleFlagFrom(kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                  kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
}
