#pragma once
// A stand-in for the main window controller as the item actions and the menu commands see it: a list of
// rows (items, or null for section titles and the footer), a selection, a category, the read-only check, the
// editing state and the shown login pane, on a real fixture vault. Shared by the context-menu and main-menu
// tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "kitui/QNAPresenters.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/sidebar/VTMSidebarItem.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace menus_test {

// The one master password the stand-in's prompt accepts.
inline const char* kRightPassword = "correct horse";

class TestWindow : public VTMMainMenuTarget {
 public:
  explicit TestWindow(std::shared_ptr<VTStore> store) : store_(std::move(store)) {
    widget.resize(900, 600);
    widget.show();
  }
  std::shared_ptr<VTStore> store() override { return store_; }
  QWidget* window() override { return &widget; }
  std::shared_ptr<VTItem> itemAtRow(int row) override {
    return row >= 0 && row < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(row)] : nullptr;
  }
  std::vector<int> selectedRows() override { return selection; }
  VTMCategory category() override { return categoryValue; }
  bool inReadonlyModeAndShowAlert() override {
    if (!store_->readonly()) return false;
    ++readonlyAlerts;
    return true;
  }
  bool isEditing() override { return editing; }
  void editItem() override { ++editCount; }
  void openItemInNewWindow(const std::shared_ptr<VTItem>& item) override { opened.push_back(item); }
  VTMLoginPaneCommands* loginPane() override { return pane; }
  void verifyMasterPassword(std::function<void(bool)> completion) override {
    QNAVerificationRequest request;
    request.title = QStringLiteral("Master Password");
    request.subtitle = QStringLiteral("This action requires your master password.");
    QNAPresenters::verification().verify(
        &widget, request, [](const orv::SecretString& password) { return password.view() == kRightPassword; },
        std::move(completion));
  }
  void performFindPanelAction() override { ++findCount; }

  QWidget widget;
  std::vector<std::shared_ptr<VTItem>> rows;
  std::vector<int> selection;
  VTMCategory categoryValue = VTMCategory::group;
  bool editing = false;
  VTMLoginPaneCommands* pane = nullptr;
  int readonlyAlerts = 0;
  int editCount = 0;
  int findCount = 0;
  std::vector<std::shared_ptr<VTItem>> opened;

 private:
  std::shared_ptr<VTStore> store_;
};

// Counts the store's list and item notifications (delivered on the main queue).
class StoreNotifications {
 public:
  explicit StoreNotifications(const std::shared_ptr<VTStore>& store) {
    auto& center = orv::NotificationCenter::defaultCenter();
    list_ = center.addObserver(kVTStoreDidUpdateListNotification, store, [this](const orv::Notification&) { ++lists; });
    items_ = center.addObserver(kVTStoreDidUpdateItemsNotification, store, [this](const orv::Notification& n) {
      ++itemUpdates;
      lastBatch = n.userInfo.get(kVTStoreNotificationBatchKey).toBool();
      lastItems = VTStoreNotificationItems(n);
    });
  }
  void reset() {
    orv::MainRunLoop::drain();
    lists = itemUpdates = 0;
    lastBatch = false;
    lastItems.clear();
  }
  int lists = 0;
  int itemUpdates = 0;
  bool lastBatch = false;
  std::vector<std::shared_ptr<VTItem>> lastItems;

 private:
  std::shared_ptr<orv::NotificationCenter::Token> list_, items_;
};

template <typename Condition>
bool waitFor(Condition condition) {
  QDeadlineTimer deadline(15000);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    orv::MainRunLoop::drain();
  }
  return true;
}

inline std::shared_ptr<VTLoginItem> makeLogin(const std::string& title, const std::string& user,
                                              const std::string& password) {
  auto login = std::make_shared<VTLoginItem>();
  login->setTitle(title);
  login->setUsername(user);
  login->setPassword(password);
  login->setDomains(std::vector<std::string>{"example.com", "www.example.com"});
  return login;
}

}  // namespace menus_test
