#pragma once
// The CSV import sheet: a two-step sheet on a window that turns a CSV file into logins. Step 0 takes the
// file (dropped on the drop area or chosen with its button); step 1 shows the file as a table whose top row
// assigns a field type to each column and whose first column includes or excludes each record, with the
// check boxes "skip the first line" and "skip existing items". "Import" adds one login per included record
// off the main thread, behind a spinner, in one store batch, then shows the result.
//
// The application shell's CSV import command makes one, keeps it until the next CSV import and calls
// showInWindow. Main thread only; the import itself runs on the store's queue.
#include <QAbstractTableModel>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "importexport/RDVCSVSerialization.h"
#include "importexport/VTStoreImportResult.h"
#include "kitui/ZNMSheetModalWithStep.h"
#include "platform/dispatch/MainThread.h"
#include "shell/VTMFileDropView.h"
#include "shell/csvimport/VTMCSVImportCore.h"

class QCheckBox;
class QTableView;
class QNASpinner;
class VTStore;
class VTMCSVImport;

namespace Ui {
class VTMCSVImport;
}

// The table of step 1: row 0 holds the field-type pop-ups, the rows below the records.
class VTMCSVImportTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit VTMCSVImportTableModel(VTMCSVImport& owner);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // The record shown in a row below the type row.
  std::size_t recordIndexForRow(int row) const;
  void reload();

 private:
  VTMCSVImport& owner_;
};

class VTMCSVImport : public QObject, public ZNMSheetModalWithStepDelegate, public VTMFileDropViewDelegate {
  Q_OBJECT
 public:
  // currentStore answers the open vault (VTDataManager's current store) when the import runs.
  explicit VTMCSVImport(std::function<std::shared_ptr<VTStore>()> currentStore, QObject* parent = nullptr);
  ~VTMCSVImport() override;

  void showInWindow(QWidget* window);

  // The titles of the field-type menu; the index of a title is its field type code.
  static QStringList fieldMenuTitles();

  // ---- Step sheet ----
  QWidget* contentViewForStep(ZNMSheetModalWithStep& sheet, long step) override;
  bool shouldShowNextButtonForStep(ZNMSheetModalWithStep& sheet, long step) override;
  bool allowForwardInStep(ZNMSheetModalWithStep& sheet, long step) override;
  bool isFinalStep(ZNMSheetModalWithStep& sheet, long step) override;
  QString titleForStep(ZNMSheetModalWithStep& sheet, long step) override;
  QString subtitleForStep(ZNMSheetModalWithStep& sheet, long step) override;
  std::optional<QString> nextButtonTitleForStep(ZNMSheetModalWithStep& sheet, long step) override;

  // ---- Drop area ----
  bool fileDropViewDidReceiveFile(VTMFileDropView& view, const std::string& path) override;

  // The check box's action: shows or hides the first record.
  void skipFirstLine();

  // ---- State, for the table and for tests ----
  const std::shared_ptr<ZNMSheetModalWithStep>& modal() const { return modal_; }
  VTMFileDropView* fileDropView() const { return fileDropView_; }
  QWidget* view() const { return view_; }
  QTableView* tableView() const;
  QCheckBox* skipFirstLineButton() const;
  QCheckBox* skipExistingButton() const;
  VTMCSVImportTableModel* model() const { return model_; }
  const RDVCSVSerialization::Records& data() const { return data_; }
  const std::set<std::size_t>& disabledIndexSet() const { return disabledIndexSet_; }
  const VTMCSVFieldMap& fieldNameMap() const { return fieldNameMap_; }
  // Sets a column's field type as choosing it in the pop-up does.
  void setFieldType(int column, int code);
  bool isSkippingFirstLine() const;
  // True while the import runs.
  bool importing() const { return importing_; }

 Q_SIGNALS:
  // The import ended; the result alert is being shown.
  void importDidFinish(const QString& resultMessage);

 private:
  friend class VTMCSVImportTableModel;
  void buildTable();
  void runImport();
  void importFinished(const VTStoreImportResult& result);
  QWidget* sheetWindow() const;

  std::function<std::shared_ptr<VTStore>()> currentStore_;
  std::shared_ptr<ZNMSheetModalWithStep> modal_;
  QPointer<VTMFileDropView> fileDropView_;
  QPointer<QWidget> view_;
  std::unique_ptr<Ui::VTMCSVImport> ui_;
  VTMCSVImportTableModel* model_ = nullptr;
  RDVCSVSerialization::Records data_;
  std::set<std::size_t> disabledIndexSet_;
  VTMCSVFieldMap fieldNameMap_;
  bool skipFirstLineState_ = false;
  bool skipExistingState_ = true;
  bool importing_ = false;
  std::shared_ptr<QNASpinner> spinner_;
  orv::LifetimeToken lifetime_;
};
