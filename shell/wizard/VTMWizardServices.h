#pragma once
// What the first-run wizard asks of the rest of the application: the vault manager (create, find, check
// and adopt a vault on a sync channel, the channels' syncers), the CloudKit record zone, the unlock options
// of the secret settings, and the application (Dropbox sign-in, imports, extension pages, set-up, the
// restored key, quitting). The defaults are the real ones, reaching the application (ShellApplication) through
// the link the composition root hands over (none: the application's tasks are not done) and the objects
// through the context it hands over (required); tests make theirs as the composition root does and override
// what they script.
//
// Completions may come on any thread; the wizard brings them to the main thread itself.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manager/VTDataManager.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Secret.h"
#include "shell/ShellContext.h"

class QNCloudSyncerBase;
class QWidget;
class ShellApplication;
class ShellDelegateLink;

class VTMWizardServices {
 public:
  // context: never null.
  VTMWizardServices(std::shared_ptr<ShellDelegateLink> application, std::shared_ptr<const ShellContext> context);
  virtual ~VTMWizardServices() = default;

  // The settings, the notification centre, the recently-used list, the vault manager and the unlock service
  // the windows on these services work on.
  const ShellContext& context() const { return *context_; }
  const std::shared_ptr<const ShellContext>& sharedContext() const { return context_; }

  // ---- The vault manager ----
  virtual std::shared_ptr<QNCloudSyncerBase> syncerForChannel(VTSyncChannel channel);
  virtual bool dbExistsForChannel(VTSyncChannel channel);
  virtual void extractDBUUIDForChannel(VTSyncChannel channel, const orv::SecretString& password,
                                       VTDataManager::ExtractCompletion completion);
  virtual void useExistingStoreOnChannel(VTSyncChannel channel, const orv::SecretBytes& key);
  // The channel's syncer, made now when its folder was chosen since the start; nothing when the channel
  // cannot sync on this computer.
  virtual std::shared_ptr<QNCloudSyncerBase> loadSyncerForChannel(VTSyncChannel channel);
  virtual void createMainStoreWithPassword(const orv::SecretString& password, VTSyncChannel channel,
                                           VTDataManager::CreateCompletion completion);

  // ---- The CloudKit record zone (through the CloudKit channel's syncer) ----
  // Whether the CloudKit service exists on this machine; without it the iCloud choice uses the iCloud Drive
  // folder alone.
  virtual bool cloudKitAvailable();
  // Whether the iCloud choice (CloudKit or the iCloud Drive folder) and the Dropbox choice exist here.
  virtual bool iCloudAvailable();
  virtual bool dropboxAvailable();
  virtual void createZone(std::function<void(std::optional<orv::Error>)> completion);
  virtual void checkIfZoneExisted(std::function<void(std::optional<orv::Error>, bool exists)> completion);

  // ---- Unlock options ----
  virtual bool biometricsAuthenticationAvailable();
  virtual bool watchAuthenticationAvailable();
  virtual void setAutoUnlock(bool on);
  virtual void setUnlockRequiresTouchID(bool on);
  virtual void setUnlockRequiresWatch(bool on);

  // ---- The application ----
  // Signs in to Dropbox; the handler gets whether it succeeded (any thread).
  virtual void requestDropboxToken(QWidget* window, std::function<void(bool signedIn)> handler);
  virtual void importFromCSV(QWidget* window);
  virtual void importFrom1P(QWidget* window);
  // "safari", "chrome", "edge", "firefox".
  virtual void installExtension(const std::string& browser, QWidget* window);
  // Whether the browser's extension page exists here (Safari does not on this desktop).
  virtual bool extensionAvailable(const std::string& browser);
  virtual bool setup();
  // The delegate's first set-up has completed (it stays so).
  virtual bool setupCompleted();
  virtual void setRestoredDBMasterKey(const orv::SecretBytes& key);
  virtual void terminate();
  // The preferences on the accessibility tab, asking for the permission.
  virtual void askAccessibilityPermissions();

 protected:
  // The application the link points at, or null.
  ShellApplication* application() const;

 private:
  std::shared_ptr<ShellDelegateLink> application_;
  std::shared_ptr<const ShellContext> context_;
};
