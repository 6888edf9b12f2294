/*
 * Gives the setup wizard one place to call and passes its requests on to two others. Stores,
 * syncers, the unlocker and the sensitive settings are reached through the shell context, which is
 * used without a null check. Sign-in, imports, extensions, setup state and quitting go to the
 * running application, which is looked up anew for each call and may be absent; each such method
 * then has its own quiet way out. Whether a sync channel can be offered is judged by whether the
 * manager has a syncer for it.
 */
#include "shell/wizard/VTMWizardServices.h"

#include "kit/QNLogger.h"
#include "shell/ShellDelegateLink.h"
#include "sync/QNCloudSyncerBase.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTUnlocker.h"

namespace {
constexpr const char* kModule = "VTMWizardWindowController";

std::shared_ptr<QNCloudSyncerCloudKit> cloudKitSyncer(const ShellContext& context) {
  // Null both when the channel has no syncer and when its syncer is of another type. The
  // availability test and the two zone calls below share this, so they agree on what counts as
  // available.
  return std::dynamic_pointer_cast<QNCloudSyncerCloudKit>(context.manager()->syncerForChannel(VTSyncChannel::cloudKit));
}
}  // namespace

VTMWizardServices::VTMWizardServices(std::shared_ptr<ShellDelegateLink> application,
                                     std::shared_ptr<const ShellContext> context)
    : application_(std::move(application)), context_(std::move(context)) {}

// May give null, so the callers below test the result and do not keep it beyond the call.
ShellApplication* VTMWizardServices::application() const { return ShellApplicationOf(application_.get()); }

std::shared_ptr<QNCloudSyncerBase> VTMWizardServices::syncerForChannel(VTSyncChannel channel) {
  return context().manager()->syncerForChannel(channel);
}

std::shared_ptr<QNCloudSyncerBase> VTMWizardServices::loadSyncerForChannel(VTSyncChannel channel) {
  return context().manager()->loadSyncerForChannel(channel);
}

bool VTMWizardServices::dbExistsForChannel(VTSyncChannel channel) {
  return context().manager()->dbExistsForChannel(channel);
}

void VTMWizardServices::extractDBUUIDForChannel(VTSyncChannel channel, const orv::SecretString& password,
                                                VTDataManager::ExtractCompletion completion) {
  // The result comes through the completion alone, which is moved on and cannot be used here
  // afterwards.
  context().manager()->extractDBUUIDForChannel(channel, password, std::move(completion));
}

void VTMWizardServices::useExistingStoreOnChannel(VTSyncChannel channel, const orv::SecretBytes& key) {
  context().manager()->useExistingStoreOnChannel(channel, key);
}

void VTMWizardServices::createMainStoreWithPassword(const orv::SecretString& password, VTSyncChannel channel,
                                                    VTDataManager::CreateCompletion completion) {
  context().manager()->createMainStoreWithPassword(password, channel, std::move(completion));
}

bool VTMWizardServices::cloudKitAvailable() { return cloudKitSyncer(context()) != nullptr; }

bool VTMWizardServices::iCloudAvailable() {
  // Either way to iCloud is enough. The iCloud Drive syncer is looked up only when there is no
  // CloudKit one.
  return cloudKitAvailable() || syncerForChannel(VTSyncChannel::iCloudDrive) != nullptr;
}

bool VTMWizardServices::dropboxAvailable() { return syncerForChannel(VTSyncChannel::dropbox) != nullptr; }

void VTMWizardServices::createZone(std::function<void(std::optional<orv::Error>)> completion) {
  auto syncer = cloudKitSyncer(context());
  // Here the completion runs before createZone returns, so the caller must be ready for its answer
  // by the time it makes the call.
  if (!syncer) return completion(orv::simpleError("iCloud is not available on this computer."));
  syncer->createZoneWithCompletion(std::move(completion));
}

void VTMWizardServices::checkIfZoneExisted(std::function<void(std::optional<orv::Error>, bool)> completion) {
  auto syncer = cloudKitSyncer(context());
  // The false that goes with this error does not mean that the zone is missing, only that it could
  // not be looked for. Callers need to check the error first.
  if (!syncer) return completion(orv::simpleError("iCloud is not available on this computer."), false);
  syncer->checkIfZoneExistedCompletion(std::move(completion));
}

bool VTMWizardServices::biometricsAuthenticationAvailable() {
  return context().unlocker()->biometricsAuthenticationAvailable();
}

bool VTMWizardServices::watchAuthenticationAvailable() {
  return context().unlocker()->watchAuthenticationAvailable();
}

namespace {
// The wizard's choices fail safe when not stored (the vault asks for the master password, as without
// automatic unlock), and the preferences show what was stored, so a failure here is logged.
void logUnstored(const char* setting, const orv::Result<void>& stored) {
  // The setters below return nothing, so the wizard carries on without learning of a failure.
  if (!stored.ok())
    QN_log("VTMWizardServices", "%s not stored: %s", setting, stored.error().localizedDescription.c_str());
}
}  // namespace

void VTMWizardServices::setAutoUnlock(bool on) {
  logUnstored("autoUnlock", context().sensitiveSettings()->setAutoUnlock(on));
}

void VTMWizardServices::setUnlockRequiresTouchID(bool on) {
  logUnstored("unlockRequiresTouchID", context().sensitiveSettings()->setUnlockRequiresTouchID(on));
}

void VTMWizardServices::setUnlockRequiresWatch(bool on) {
  logUnstored("unlockRequiresWatch", context().sensitiveSettings()->setUnlockRequiresWatch(on));
}

void VTMWizardServices::requestDropboxToken(QWidget* window, std::function<void(bool)> handler) {
  (void)window;
  ShellApplication* app = application();
  // Answers at once, so that the wizard is not left waiting for a redirect that has nobody to
  // receive it.
  if (!app) return handler(false);
  // The sign-in ends when its redirect comes back through the URL scheme.
  app->setPendingDropboxSignIn(std::move(handler));
}

// The wizard's import buttons run the same imports as the File menu's.
void VTMWizardServices::importFromCSV(QWidget* window) {
  // Without an application the button would seem to do nothing, so the log names the reason.
  if (ShellApplication* app = application())
    app->importFromCSVWithWindow(window);
  else
    QN_log(kModule, "No application for the CSV import");
}

void VTMWizardServices::importFrom1P(QWidget* window) {
  if (ShellApplication* app = application())
    app->importFrom1PWithWindow(window);
  else
    QN_log(kModule, "No application for the 1Password import");
}

void VTMWizardServices::installExtension(const std::string& browser, QWidget* window) {
  ShellApplication* app = application();
  if (!app) return;
  // Names are compared exactly and in lower case: "firefox" starts an installation, while
  // "Firefox" or an unlisted name does nothing and reports nothing.
  if (browser == "chrome") {
    app->installChromeExtensionWithWindow(window);
  } else if (browser == "firefox") {
    app->installFirefoxExtensionWithWindow(window);
  } else if (browser == "edge") {
    app->installEdgeExtensionWithWindow(window);
  } else if (browser == "safari") {
    app->installSafariExtensionWithWindow(window);
  }
}

// Judges by the name alone; it does not look for the browser on this computer.
bool VTMWizardServices::extensionAvailable(const std::string& browser) { return browser != "safari"; }

bool VTMWizardServices::setup() {
  ShellApplication* app = application();
  // False can mean either that there is no application or that its own setup() returned false; the
  // caller cannot tell these apart.
  return app && app->setup();
}

bool VTMWizardServices::setupCompleted() {
  ShellApplication* app = application();
  // A missing application counts as setup not completed.
  return app && app->setupCompletedFlag();
}

void VTMWizardServices::setRestoredDBMasterKey(const orv::SecretBytes& key) {
  // Without an application the key is dropped and the caller is not told.
  if (ShellApplication* app = application()) app->setRestoredDBMasterKey(key);
}

void VTMWizardServices::terminate() {
  // Ends the program through the application's process object. Without an application this simply
  // returns, so code after the call must not rely on the program having ended.
  if (ShellApplication* app = application()) app->process()->terminate();
}

void VTMWizardServices::askAccessibilityPermissions() {
  if (ShellApplication* app = application()) app->askAccessibilityPermissions();
}
