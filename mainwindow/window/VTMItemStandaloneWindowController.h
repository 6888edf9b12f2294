#pragma once
// One vault record in a window of its own, with the same read-only pane the main window shows for its kind.
// The pane acts on the record's own store and follows the record's changes; the window's title follows the
// record's title, and the window closes when the record is deleted or its store locks (the open vault's lock).
//
// Main thread only.
#include <memory>

#include "mainwindow/panes/VTItemDetailViewController.h"
#include "mainwindow/window/VTMBaseWindowController.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/NotificationCenter.h"

class VTItem;
namespace Ui {
class VTMItemStandaloneWindowController;
}

class VTMItemStandaloneWindowController : public VTMBaseWindowController {
  Q_OBJECT
 public:
  // The window on the record (deleted on close); services: what its pane asks of the application.
  VTMItemStandaloneWindowController(std::shared_ptr<VTItem> item, std::shared_ptr<VTMPaneServices> services,
                                    QWidget* parent = nullptr);
  ~VTMItemStandaloneWindowController() override;

  const std::shared_ptr<VTItem>& item() const { return item_; }
  // The record's own store.
  std::shared_ptr<VTStore> store() const override;
  // The pane of the record's kind; null for a kind without one.
  VTItemDetailViewController* itemDetailViewController() const { return itemDetailViewController_; }

 private:
  void windowDidLoad();
  void itemDidChange();

  std::unique_ptr<Ui::VTMItemStandaloneWindowController> ui_;
  std::shared_ptr<VTItem> item_;
  std::shared_ptr<VTMPaneServices> paneServices_;
  QPointer<VTItemDetailViewController> itemDetailViewController_;
  std::vector<std::shared_ptr<orv::NotificationCenter::Token>> observers_;
  orv::LifetimeToken lifetime_;
};
