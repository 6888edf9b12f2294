#include "shell/VTMFileSelectModal.h"

#include <QCoreApplication>

#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"

namespace {
QString tr(const char* text) { return QCoreApplication::translate("VTMFileSelectModal", text); }

// "Files (*.csv *.txt)" for the chooser; nothing for no types.
QStringList nameFiltersForTypes(const QStringList& fileTypes) {
  if (fileTypes.isEmpty()) return {};
  QStringList patterns;
  for (const QString& type : fileTypes) patterns << QStringLiteral("*.") + type;
  return {tr("Files (%1)").arg(patterns.join(QLatin1Char(' ')))};
}
}  // namespace

VTMFileSelectModal::VTMFileSelectModal(const QStringList& fileTypes, const QString& title, const QString& subtitle,
                                       CompletionHandler completionHandler) {
  auto* dropView = new VTMFileDropView;
  dropView->setDelegate(this);
  dropView->registerForDraggedTypes({QStringLiteral("text/uri-list")});
  const QStringList filters = nameFiltersForTypes(fileTypes);
  dropView->setOpenPanelConfigureBlock([filters](QNAFileChooserOptions& options) { options.nameFilters = filters; });
  fileDropView_ = dropView;

  // "Cancel" and Escape close the sheet without a file.
  modal_ = ZNMSheetModal::sheetModalWithTitle(title, subtitle, dropView, tr("Cancel"), [this](ZNMSheetModal&) {
    finish(std::nullopt, false);
    return true;
  });
  modal_->setCancelOperationBlock([this](ZNMSheetModal&) {
    finish(std::nullopt, false);
    return true;
  });
  completionHandler_ = std::move(completionHandler);
}

VTMFileSelectModal::~VTMFileSelectModal() {
  // The sheet may outlive this object for a moment: its blocks and its view must not reach back here.
  if (fileDropView_) fileDropView_->setDelegate(nullptr);
  if (modal_) modal_->cleanup();
}

void VTMFileSelectModal::showInWindow(QWidget* window) { QNAPresenters::sheets().presentSheet(window, modal_); }

QCheckBox* VTMFileSelectModal::addCheckBoxButton() { return modal_->addCheckBoxButton(); }

bool VTMFileSelectModal::fileDropViewDidReceiveFile(VTMFileDropView&, const std::string& path) {
  const bool checked = modal_->checkBoxButton() && modal_->checkBoxButton()->isChecked();
  modal_->dismiss();
  finish(path.empty() ? std::nullopt : std::optional<std::string>(path), checked);
  return true;
}

void VTMFileSelectModal::finish(const std::optional<std::string>& path, bool checkBoxSelected) {
  // Taken out first: the handler may release this object.
  CompletionHandler handler = std::move(completionHandler_);
  completionHandler_ = nullptr;
  if (handler) handler(path, checkBoxSelected);
}
