#pragma once
// A sheet that asks for one file: the kit's sheet dialog around a drop view, with a "Cancel" button and an
// optional check box. A dropped, pasted or chosen file closes the sheet and goes to the completion handler
// with the check box's state; "Cancel" and Escape close it and hand over no file. The handler runs at most
// once. File types are checked only by the select button's chooser.
//
// The caller keeps the object while the sheet is up. Main thread only.
#include <QCheckBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/VTMFileDropView.h"

class QWidget;
class ZNMSheetModal;

class VTMFileSelectModal : public VTMFileDropViewDelegate {
 public:
  // The path, or nothing when the sheet was closed without a file; whether the check box was ticked.
  using CompletionHandler = std::function<void(const std::optional<std::string>& path, bool checkBoxSelected)>;

  // fileTypes: file name extensions without the dot ("orvaloexport", "csv"); empty allows every file.
  VTMFileSelectModal(const QStringList& fileTypes, const QString& title, const QString& subtitle,
                     CompletionHandler completionHandler);
  ~VTMFileSelectModal() override;
  VTMFileSelectModal(const VTMFileSelectModal&) = delete;
  VTMFileSelectModal& operator=(const VTMFileSelectModal&) = delete;

  // Shows the sheet on the window, through the installed sheet presenter.
  void showInWindow(QWidget* window);
  // The sheet's check box, shown from now on, for the caller to title and preset.
  QCheckBox* addCheckBoxButton();

  // A file arrived: closes the sheet, then hands the path (none for the empty path) and the check box's state
  // to the handler. Answers YES.
  bool fileDropViewDidReceiveFile(VTMFileDropView& view, const std::string& path) override;

  const std::shared_ptr<ZNMSheetModal>& modal() const { return modal_; }
  VTMFileDropView* fileDropView() const { return fileDropView_; }
  const CompletionHandler& completionHandler() const { return completionHandler_; }

 private:
  // Runs the handler once (later calls do nothing).
  void finish(const std::optional<std::string>& path, bool checkBoxSelected);

  std::shared_ptr<ZNMSheetModal> modal_;
  QPointer<VTMFileDropView> fileDropView_;
  CompletionHandler completionHandler_;
};
