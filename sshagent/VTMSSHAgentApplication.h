#pragma once
// What the SSH agent asks of the application. The agent sits below the windows, so the application
// installs an implementation at start-up (VTMSSHManager::setApplication); tests install doubles.
//
// Threads: currentStore may be called from any thread. The agent calls the other operations on the main
// thread; their completions may run on any thread (the agent goes back to its own queue).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vault/VTVerificationMethod.h"

class VTItem;
class VTStore;

class VTMSSHAgentApplication {
 public:
  virtual ~VTMSSHAgentApplication() = default;

  // The open vault (the vault manager's current store), or null.
  virtual std::shared_ptr<VTStore> currentStore() = 0;
  // Without a store: NO at once; unlocked: YES at once; locked: brings up the unlock and answers YES once
  // the vault unlocks; otherwise NO.
  virtual void tryUnlockMainVaultWithCompletionHandler(std::function<void(bool unlocked)> completion) = 0;
  // Verifies the user with the method and answers YES or NO.
  virtual void performVerificationActionWithMethod(VTVerificationMethod method,
                                                   std::function<void(bool verified)> completion) = 0;
  // The verification of one sign request: the prompt names the key (the record's title) and the program that
  // asks (its path; empty when unknown). The agent shows one such prompt per key at a time. By default the
  // plain verification above.
  virtual void performSignVerificationWithMethod(VTVerificationMethod method, const std::string& keyTitle,
                                                 const std::string& programPath,
                                                 std::function<void(bool verified)> completion) {
    performVerificationActionWithMethod(method, std::move(completion));
  }
  // Opens the input helper window for the record (after verifying the user by its security policy).
  virtual void showInputHelperForItem(const std::shared_ptr<VTItem>& item) = 0;
  // Posts a user notification under the identifier and removes it after autoDismissAfter seconds.
  virtual void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                         const std::string& body, const std::string& identifier,
                                         const std::optional<std::string>& actionButtonTitle,
                                         const std::optional<std::string>& actionIdentifier,
                                         double autoDismissAfter) = 0;
};
