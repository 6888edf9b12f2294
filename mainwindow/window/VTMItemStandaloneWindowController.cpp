/*
 * Shows one record in a window that deletes itself on close and follows the record through
 * notifications. The constructor builds the layout and ends in windowDidLoad, which makes the pane
 * and registers three observers: two of them lead to itemDidChange, the third closes the window
 * when the record's store is no longer unlocked. Records are matched by pointer, so another object
 * with equal contents changes nothing here. A null item leaves an empty window without observers.
 */
#include "mainwindow/window/VTMItemStandaloneWindowController.h"

#include <QVBoxLayout>

#include "mainwindow/panes/VTItemDetailViewController.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "ui_VTMItemStandaloneWindowController.h"
#include "manager/VTDataManager.h"
#include "vault/VTItem.h"
#include "vault/VTStore.h"

VTMItemStandaloneWindowController::VTMItemStandaloneWindowController(std::shared_ptr<VTItem> item,
                                                                     std::shared_ptr<VTMPaneServices> services,
                                                                     QWidget* parent)
    : VTMBaseWindowController(parent),
      ui_(std::make_unique<Ui::VTMItemStandaloneWindowController>()),
      item_(std::move(item)),
      paneServices_(std::move(services)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("VTMItemStandaloneWindowController"));
  auto* content = new QWidget(this);
  ui_->setupUi(content);
  setCentralWidget(content);
  resize(content->size());
  windowDidLoad();
}

VTMItemStandaloneWindowController::~VTMItemStandaloneWindowController() {
  // Ending the lifetime first makes a notification already on its way stop at its alive check,
  // before it reads a member that is being destroyed.
  lifetime_.end();
  for (auto& observer : observers_) observer->remove();
}

std::shared_ptr<VTStore> VTMItemStandaloneWindowController::store() const {
  return item_ ? item_->store() : nullptr;
}

void VTMItemStandaloneWindowController::windowDidLoad() {
  if (!item_) return;
  setWindowTitle(QString::fromStdString(item_->title().value_or("")));
  // The pane of the record's kind (the same interface file for every kind), filling the content view and
  // resized with it.
  itemDetailViewController_ = VTMMakeDetailPane({item_}, store(), paneServices_, centralWidget());
  if (itemDetailViewController_) {
    centralWidget()->layout()->addWidget(itemDetailViewController_);
    itemDetailViewController_->show();
    // Focus given to the window itself is passed on to the pane.
    setFocusProxy(itemDetailViewController_);
  }

  const auto alive = lifetime_.weak();
  auto& center = paneServices_->context->notifications();
  observers_.push_back(center.addObserver(kVTStoreDidUpdateItemsNotification, {},
                                          [this, alive](const orv::Notification& notification) {
                                            if (!alive) return;
                                            for (const auto& changed : VTStoreNotificationItems(notification))
                                              if (changed == item_) itemDidChange();
                                          }));
  observers_.push_back(center.addObserver(kVTStoreDidRemoteItemNotification, {},
                                          [this, alive](const orv::Notification& notification) {
                                            if (!alive) return;
                                            if (notification.object.get() == item_.get()) itemDidChange();
                                          }));
  // The open vault's lock closes the window on one of its records (its store locked), so the record goes
  // with the lock.
  observers_.push_back(center.addObserver(kVTDataManagerMainStoreLockedNotification, {},
                                          [this, alive](const orv::Notification&) {
                                            if (!alive) return;
                                            const auto itemStore = store();
                                            // A window on a backup's record stays open here: the
                                            // notice is about the main store, while its own store
                                            // is still unlocked. A record without a store closes
                                            // its window.
                                            if (!itemStore || itemStore->state() != VTStoreStateUnlocked) close();
                                          }));
}

void VTMItemStandaloneWindowController::itemDidChange() {
  // Deletion is looked at first, so a window about to close takes no new title. close() leaves the
  // object alive for the rest of the callback, since Qt puts the deletion off to the event loop.
  if (item_->deleted()) {
    close();
    return;
  }
  setWindowTitle(QString::fromStdString(item_->title().value_or("")));
}
