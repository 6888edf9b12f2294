#pragma once
// The bridge's windows in the application: a delegate on stand-in services whose main window is the real
// vault window on a test vault, the application's side of the bridge (VTMShellBrowserApplication) and a
// bridge server on a port of the system's choice, driven by the independent extension client
// (tests/autofill/bridge_client.py).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <memory>
#include <string>

#include "autofill/BridgeTestSupport.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "shell/AppDelegate.h"
#include "shell/ShellDelegateLink.h"
#include "shell/ShellDoubles.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/ShellRealServices.h"
#include "shell/autofill/VTMCodeInputView.h"
#include "shell/autofill/VTMShellBrowserApplication.h"
#include "vault/VTItemKinds.h"

namespace bridge_windows_test {

// Runs the Qt loop and the main queue until the condition holds; false after twenty seconds.
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = 20000) {
  QDeadlineTimer deadline(milliseconds);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    orv::MainRunLoop::drain();
  }
  return true;
}

inline void drainEvents() {
  for (int round = 0; round < 5; ++round) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    orv::MainRunLoop::drain();
  }
}

// The real vault window on the test's store.
class StoreWindowFactory : public ShellWindowFactoryDouble {
 public:
  StoreWindowFactory(std::shared_ptr<ShellCallLog> log, std::shared_ptr<VTStore> store,
                     std::shared_ptr<VTMMainWindowServices> services)
      : ShellWindowFactoryDouble(std::move(log)), store_(std::move(store)), services_(std::move(services)) {}
  std::unique_ptr<ShellMainWindow> makeMainWindow() override {
    note("windows.makeMainWindow");
    return std::make_unique<VTMShellMainWindow>(new VTMainWindowController(store_, services_));
  }

 private:
  std::shared_ptr<VTStore> store_;
  std::shared_ptr<VTMMainWindowServices> services_;
};

// The application around the bridge's windows: a vault with one login (alice@example.com), the vault window's
// services on it, a delegate on stand-in services whose main window is the real vault window, and the
// application's side of the bridge. Construct after the settings are fresh (bridge_test::FreshSettings).
struct BridgeWindowsApp {
  // workspace: the delegate's in place of the double (the desktop's, on a real display).
  explicit BridgeWindowsApp(const std::filesystem::path& folder, std::shared_ptr<ShellWorkspace> workspace = nullptr) {
    VTMInstallWindowLayer();
    auto settings = VTSensitiveSettings::sharedSettings();
    settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 0).value();
    settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 1).value();
    store = vault_test::createVault((folder / "bridge.orvalodb").string(), key);
    alice = addLogin("Example Alice", {"example.com"}, "alice", "alice-password");

    // The window's services, reaching the delegate as the application's do: the test's store, quiet checks
    // after an unlock.
    link = std::make_shared<ShellDelegateLink>();
    panes = VTMWindowLayerPaneServices(makeRealShellContext(), link);
    windowServices = VTMDefaultMainWindowServices(panes->context, link, panes);
    VTMMainWindowServices& window = *windowServices;
    window.currentStore = [vault = store] { return vault; };
    window.dbNeedRepair = [] { return false; };
    window.isSSHIntegrationCompleted = [] { return true; };
    auto defaults = VTUserDefaults::sharedDefaults();
    defaults->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
    defaults->setSyncChannel(1);
    defaults->setMainWindowFrame(std::nullopt);

    log = std::make_shared<ShellCallLog>();
    services = ShellDoubles(log);
    services.process->manualClock_ = true;
    services.dataManager->hasStore_ = true;
    services.dataManager->state_ = kShellStoreUnlocked;
    services.windows = std::make_shared<StoreWindowFactory>(log, store, windowServices);
    ShellServices shell = services;
    if (workspace) shell.workspace = std::move(workspace);
    delegate = std::make_unique<AppDelegate>(shell);
    link->setDelegate(delegate.get());
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    application = std::make_shared<VTMShellBrowserApplication>(
        link, [vault = store] { return vault; }, panes->context, VTMWindowLayerAutofillViews(panes));
  }
  ~BridgeWindowsApp() {
    application.reset();
    delegate.reset();
    drainEvents();
  }
  BridgeWindowsApp(const BridgeWindowsApp&) = delete;
  BridgeWindowsApp& operator=(const BridgeWindowsApp&) = delete;

  std::shared_ptr<VTLoginItem> addLogin(const std::string& title, std::vector<std::string> domains,
                                        const std::string& username, const std::string& password) {
    auto login = vault_test::makeLogin(title);
    login->setDomains(std::move(domains));
    login->setUsername(username);
    login->setPassword(password);
    vault_test::insertIntoTrunk(store, login);
    return login;
  }
  QWidget* mainWindow() const {
    return delegate->mainWindowController() ? delegate->mainWindowController()->window() : nullptr;
  }

  vault_test::TestKey key;
  std::shared_ptr<VTStore> store;
  std::shared_ptr<VTLoginItem> alice;
  std::shared_ptr<ShellCallLog> log;
  std::shared_ptr<ShellDelegateLink> link;
  std::shared_ptr<VTMPaneServices> panes;
  std::shared_ptr<VTMMainWindowServices> windowServices;
  ShellDoubles services;
  std::unique_ptr<AppDelegate> delegate;
  std::shared_ptr<VTMShellBrowserApplication> application;
};

class BridgeWindowsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VTSensitiveSettings::sharedSettings()->isLoaded());
    app = std::make_unique<BridgeWindowsApp>(dir.path(), makeWorkspace());
    ASSERT_TRUE(app->delegate->mainWindowController());
    store = app->store;
    alice = app->alice;
    log = app->log;
    delegate = app->delegate.get();
    application = app->application;
    helper = VTBrowserHelper::create(application, VTBrowserHelperOptions{"127.0.0.1", {0}, std::nullopt});
    ASSERT_TRUE(helper->listeningPort());
    // The login pane's "Fill to" through this bridge, as the application joins it to its own.
    VTMJoinPaneServicesToBridge(*app->panes, [bridge = std::weak_ptr<VTBrowserHelper>(helper)] { return bridge.lock(); });
    port = *helper->listeningPort();
  }

  // The delegate's workspace; null: the double.
  virtual std::shared_ptr<ShellWorkspace> makeWorkspace() { return nullptr; }

  void TearDown() override {
    // Input still on its way (the release of a key xdotool typed last) is taken in while the windows are up:
    // an input event left queued when the application ends is never freed.
    QGuiApplication::sync();
    if (helper) helper->stopServer();
    helper.reset();
    application.reset();
    app.reset();
  }

  std::shared_ptr<VTLoginItem> addLogin(const std::string& title, std::vector<std::string> domains,
                                        const std::string& username, const std::string& password) {
    return app->addLogin(title, std::move(domains), username, password);
  }

  QWidget* mainWindow() const { return app->mainWindow(); }

  orv::Value connect(const std::string& conn, const std::string& query) {
    return client.call({{"op", "connect"}, {"conn", conn}, {"port", static_cast<int>(port)}, {"path", "/v1?" + query}});
  }
  orv::Value send(const std::string& conn, const std::string& text) {
    return client.call({{"op", "send"}, {"conn", conn}, {"text", text}});
  }
  orv::Value sendEnvelope(const std::string& conn, const std::string& type, const orv::Map& payload,
                          const std::string& keyBase64) {
    return client.call(
        {{"op", "sendEnvelope"}, {"conn", conn}, {"type", type}, {"payload", payload}, {"key", keyBase64}});
  }
  orv::Value receive(const std::string& conn, const std::string& keyBase64 = bridge_test::randomKeyBase64(),
                     int timeout = 20) {
    return client.call({{"op", "recvEnvelope"}, {"conn", conn}, {"key", keyBase64}, {"timeout", timeout}});
  }
  static std::string json(const orv::Map& map) { return QN_JSONString(orv::Value(map)).value(); }

  // Pairs the client on an open connection through the sheet on the main window (the test types the code);
  // the key the client now holds.
  std::string pairThroughSheet(const std::string& conn, const std::string& clientId) {
    auto before = application->lastPairingSheet();
    const std::string received = bridge_test::randomKeyBase64();
    send(conn, json({{"type", "challenge"}, {"encryptedKey", received}, {"clientName", "Chrome"}}));
    EXPECT_TRUE(waitFor([&] {
      auto sheet = application->lastPairingSheet();
      return sheet && sheet != before && sheet->window() && sheet->window()->isVisible();
    }));
    auto sheet = application->lastPairingSheet();
    auto* view = sheet ? qobject_cast<VTMCodeInputView*>(sheet->contentView()) : nullptr;
    if (!view) return "";
    QTest::keyClicks(view->textView(), "314159");
    const std::string clientKey = client.call({{"op", "mask"}, {"key", received}, {"code", "314159"}})["key"].string();
    auto result = receive(conn);
    auto proof = client.call({{"op", "unseal"}, {"key", clientKey}, {"data", result["message"]["cipherText"].string()}});
    EXPECT_EQ(proof["text"].string(), clientId);
    send(conn, R"({"type":"register"})");
    EXPECT_TRUE(waitFor([&] {
      auto keys = VTSensitiveSettings::sharedSettings()->extensionKeys();
      return keys.isMap() && keys.map().contains(clientId);
    }));
    return clientKey;
  }

  bridge_test::FreshSettings fresh;
  orv::test::TempDir dir;
  std::unique_ptr<BridgeWindowsApp> app;
  std::shared_ptr<VTStore> store;
  std::shared_ptr<VTLoginItem> alice;
  std::shared_ptr<ShellCallLog> log;
  AppDelegate* delegate = nullptr;
  std::shared_ptr<VTMShellBrowserApplication> application;
  std::shared_ptr<VTBrowserHelper> helper;
  std::uint16_t port = 0;
  bridge_test::PythonBridgeClient client;
};

}  // namespace bridge_windows_test
