#pragma once
// The diagnostics window, for support: switches the log file ("LogEnabled" of the standard defaults) and
// the crash reporter ("DisableCrashReporter") for the next start, shows the current log file and reveals it
// in the file manager, and resets the set-up so that the next start runs the first-run wizard (the vault
// files stay). Made once and kept for the process's life; a change asks for a restart when it closes.
//
// Main thread.
#include <QDialog>

#include <memory>

class VTMPreferencesServices;
namespace Ui {
class VTMDiagnosticWindowController;
}

class VTMDiagnosticWindowController : public QDialog {
  Q_OBJECT

 public:
  // services: what the window asks of the application, with the context it works on (never null).
  explicit VTMDiagnosticWindowController(std::shared_ptr<VTMPreferencesServices> services,
                                         QWidget* parent = nullptr);
  ~VTMDiagnosticWindowController() override;

  void logChanged();
  void crashReportChanged();
  void revealLogs();
  void reset();
  // Reads the current log file into the view again.
  void reloadLog();
  bool changed() const { return changed_; }
  Ui::VTMDiagnosticWindowController* ui() const { return ui_.get(); }

 protected:
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void windowDidLoad();
  void windowWillClose();

  std::unique_ptr<Ui::VTMDiagnosticWindowController> ui_;
  std::shared_ptr<VTMPreferencesServices> services_;
  bool changed_ = false;
};
