#pragma once
// The backup list: every backup of the vault, newest first, with its date, label and size. A backup opens
// in a read-only vault window; the vault can be restored from one (after its check and two confirmations,
// with a "BeforeRestore" backup first, ending in a relaunch); the file manager shows a backup or the
// folder. One window for the process, made on first use; its list is read again at every show().
//
// Main thread. The check and the restore run off it, behind a spinner or the progress sheet.
#include <QDialog>
#include <QPointer>

#include <memory>
#include <vector>

#include "platform/dispatch/MainThread.h"
#include "vault/VTBackup.h"

class QNASpinner;
class QStandardItemModel;
class ZNMSheetModal;
class VTMPreferencesServices;
namespace Ui {
class VTMBackupWindowController;
}

class VTMBackupWindowController : public QDialog {
  Q_OBJECT

 public:
  // The one window, once show() made it (else null).
  static VTMBackupWindowController* sharedInstance();
  // Reloads the list and brings the window to the front (made on the services the first time).
  static void show(std::shared_ptr<VTMPreferencesServices> services);
  // Drops the one window (tests).
  static void resetSharedInstanceForTesting();

  // services: what the window asks of the application, with the context it works on (never null).
  explicit VTMBackupWindowController(std::shared_ptr<VTMPreferencesServices> services,
                                     QWidget* parent = nullptr);
  ~VTMBackupWindowController() override;

  void reload();
  // Opens the chosen backup read-only (QDialog::open, which shows a dialog, keeps its meaning).
  void openBackup();
  void restore();
  void revealBackups();

  const std::vector<VTBackupArchive>& archives() const { return archives_; }
  int selectedRow() const;
  ZNMSheetModal* progressSheet() const { return progressSheet_.get(); }
  Ui::VTMBackupWindowController* ui() const { return ui_.get(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void selectionDidChange();
  void confirmRestore(const VTBackupArchive& archive);
  void runRestore(const VTBackupArchive& archive);

  std::unique_ptr<Ui::VTMBackupWindowController> ui_;
  std::shared_ptr<VTMPreferencesServices> services_;
  QStandardItemModel* model_ = nullptr;
  std::vector<VTBackupArchive> archives_;
  std::shared_ptr<ZNMSheetModal> progressSheet_;
  std::shared_ptr<QNASpinner> spinner_;
  orv::LifetimeToken lifetime_;
};
