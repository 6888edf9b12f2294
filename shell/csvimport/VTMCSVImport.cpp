/*
 * Runs the import sheet from the dropped file to the result alert. A received file is parsed into
 * data_, and the column types and the set of unticked records are reset with it. The table model
 * holds no copy: it reads and writes those three members of its owner, so a change to them needs a
 * reload or a dataChanged signal before the view follows. The type row's pop-ups write through the
 * model, and runImport turns the resulting map into columns. The import then works on copies in
 * the background and comes back to the main thread in importFinished.
 */
#include "shell/csvimport/VTMCSVImport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <chrono>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "shell/VTMWindowHelpers.h"
#include "ui_VTMCSVImport.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTMCSVImport";
constexpr int kSheetWidth = 550;
constexpr int kSheetHeight = 300;
constexpr int kFieldColumnMinimumWidth = 100;

// The pop-ups of the type row: a combo box of the field-type menu, committed as soon as an item is chosen.
class FieldTypeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Gives a combo box to row 0 except its first cell; other cells get the stock editor. The object
  // name counts fields from zero and the spoken name from one: table column 3 yields "fieldType2"
  // and "Field type of column 3".
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (index.row() != 0 || index.column() == 0) return QStyledItemDelegate::createEditor(parent, option, index);
    auto* combo = new QComboBox(parent);
    combo->addItems(VTMCSVImport::fieldMenuTitles());
    combo->setObjectName(QStringLiteral("fieldType%1").arg(index.column() - 1));
    combo->setAccessibleName(
        QCoreApplication::translate("VTMCSVImport", "Field type of column %1").arg(index.column()));
    // activated fires for a choice by the user and not for setCurrentIndex, so filling the combo
    // in setEditorData doesn't write back to the model. commitData is a non-const signal while
    // createEditor is const, hence the cast.
    QObject::connect(combo, qOverload<int>(&QComboBox::activated), combo,
                     [this, combo](int) { Q_EMIT const_cast<FieldTypeDelegate*>(this)->commitData(combo); });
    return combo;
  }
  // The edit role of the type row is the field type code, which is also the item's index in the
  // menu, so it needs no translation in either direction.
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      combo->setCurrentIndex(index.data(Qt::EditRole).toInt());
      return;
    }
    QStyledItemDelegate::setEditorData(editor, index);
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      model->setData(index, combo->currentIndex(), Qt::EditRole);
      return;
    }
    QStyledItemDelegate::setModelData(editor, model, index);
  }
};

}  // namespace

// ---- The table

VTMCSVImportTableModel::VTMCSVImportTableModel(VTMCSVImport& owner) : QAbstractTableModel(nullptr), owner_(owner) {}

// One type row plus the records shown. Three records give 4 rows, or 3 when the first line is
// skipped. With no data and the skip on, the sum is 0 and is raised to 1, so the type row stays.
int VTMCSVImportTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  int rows = static_cast<int>(owner_.data_.size()) + 1;
  if (owner_.isSkippingFirstLine()) rows -= 1;
  return std::max(rows, 1);
}

// The first record sets the width, plus one column for the tick boxes. Fields that a later record
// has beyond that width aren't shown, and a shorter record shows empty cells.
int VTMCSVImportTableModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid() || owner_.data_.empty()) return 0;
  return static_cast<int>(owner_.data_.front().size()) + 1;
}

// Row 1 is record 0, or record 1 when the first line is skipped. The row must be at least 1: row 0
// without skipping would give -1, which wraps to a huge index. data and setData therefore deal
// with the type row first.
std::size_t VTMCSVImportTableModel::recordIndexForRow(int row) const {
  return static_cast<std::size_t>(row - 1 + (owner_.isSkippingFirstLine() ? 1 : 0));
}

QVariant VTMCSVImportTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int column = index.column();
  if (index.row() == 0) {
    if (column == 0) return {};
    auto it = owner_.fieldNameMap_.find(column - 1);
    // A column without an entry in the map counts as code 0, "None"; the lookup uses find so that
    // reading a cell doesn't add entries.
    const int code = it == owner_.fieldNameMap_.end() ? 0 : it->second;
    if (role == Qt::EditRole) return code;
    if (role == Qt::DisplayRole) return VTMCSVImport::fieldMenuTitles().value(code);
    return {};
  }
  const std::size_t record = recordIndexForRow(index.row());
  if (record >= owner_.data_.size()) return {};
  if (column == 0) {
    // Ticks are stored by record index, not by row, so each stays with its record when skipping
    // the first line shifts the rows. Only unticked records are in the set, hence an empty set
    // means that every record is included.
    const bool ticked = !owner_.disabledIndexSet_.count(record);
    if (role == Qt::CheckStateRole) return ticked ? Qt::Checked : Qt::Unchecked;
    // The accessibility bridge tells no cell as checkable, so an unticked box would read as an empty cell:
    // its name says what it is and how it stands.
    if (role == Qt::AccessibleTextRole)
      return ticked ? QCoreApplication::translate("VTMCSVImport", "Import, checked")
                    : QCoreApplication::translate("VTMCSVImport", "Import, not checked");
    return {};
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const auto& fields = owner_.data_[record];
  const auto field = static_cast<std::size_t>(column - 1);
  return field < fields.size() ? QString::fromStdString(fields[field]) : QString();
}

// Writes straight into the owner's state, from which runImport later builds its columns and
// options. Choosing "None" stores 0 instead of removing the entry, which is equivalent because
// code 0 fills no column. Anything but a type cell or a tick box is refused.
bool VTMCSVImportTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid()) return false;
  if (index.row() == 0 && index.column() > 0 && role == Qt::EditRole) {
    owner_.fieldNameMap_[index.column() - 1] = value.toInt();
    Q_EMIT dataChanged(index, index);
    return true;
  }
  if (index.row() > 0 && index.column() == 0 && role == Qt::CheckStateRole) {
    const std::size_t record = recordIndexForRow(index.row());
    if (value.toInt() == Qt::Checked)
      owner_.disabledIndexSet_.erase(record);
    else
      owner_.disabledIndexSet_.insert(record);
    Q_EMIT dataChanged(index, index);
    return true;
  }
  return false;
}

Qt::ItemFlags VTMCSVImportTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  if (index.row() == 0) return index.column() == 0 ? Qt::ItemIsEnabled : (Qt::ItemIsEnabled | Qt::ItemIsEditable);
  if (index.column() == 0) return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
  return Qt::ItemIsEnabled;
}

QVariant VTMCSVImportTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return section == 0 ? QString() : QCoreApplication::translate("VTMCSVImport", "Field");
}

// Announces that the owner's data changed as a whole. A reset also makes the view drop its open
// editors, so a visible table needs buildTable, which opens the pop-ups again.
void VTMCSVImportTableModel::reload() {
  beginResetModel();
  endResetModel();
}

// ---- The sheet

VTMCSVImport::VTMCSVImport(std::function<std::shared_ptr<VTStore>()> currentStore, QObject* parent)
    : QObject(parent), currentStore_(std::move(currentStore)) {
  // The model refers back to this object, so it is made its child and isn't left to live on
  // without its owner.
  model_ = new VTMCSVImportTableModel(*this);
  model_->setParent(this);
}

// The lifetime token ends first, so queued callbacks that check it no longer use this object. The
// delegates are cleared because the sheet and the drop area may outlive this object; for the sheet
// this comes before endModal, so that closing can't call back into a half-destroyed delegate.
VTMCSVImport::~VTMCSVImport() {
  lifetime_.end();
  if (spinner_) spinner_->hide();
  if (modal_) {
    modal_->setDelegate(nullptr);
    modal_->endModal();
  }
  if (fileDropView_) fileDropView_->setDelegate(nullptr);
}

// The order is a contract with VTMCSVFieldType: a title's position is the code kept in
// fieldNameMap_. Moving or inserting a title without the same change in the enum would assign
// columns to the wrong type.
QStringList VTMCSVImport::fieldMenuTitles() {
  return {tr("None"), tr("Title"), tr("Username"), tr("Password"), tr("URL"), tr("Domains (separated by \";\")")};
}

void VTMCSVImport::showInWindow(QWidget* window) {
  modal_ = std::make_shared<ZNMSheetModalWithStep>(this, QSize(kSheetWidth, kSheetHeight));
  QNAPresenters::sheets().presentStepSheet(window, modal_);
}

QWidget* VTMCSVImport::sheetWindow() const { return modal_ ? modal_->window() : nullptr; }

// These return null unless the table step is on screen. ui_ keeps its raw widget pointers after
// the sheet deletes the content, whereas view_ is a QPointer that turns null then, so view_ has to
// be tested before ui_ is used.
QTableView* VTMCSVImport::tableView() const { return view_ ? ui_->tableView : nullptr; }
QCheckBox* VTMCSVImport::skipFirstLineButton() const { return view_ ? ui_->skipFirstLineButton : nullptr; }
QCheckBox* VTMCSVImport::skipExistingButton() const { return view_ ? ui_->skipExistingButton : nullptr; }

// The check box decides while it exists; otherwise the remembered state does, which lets the model
// count its rows before the table step has been built.
bool VTMCSVImport::isSkippingFirstLine() const {
  return view_ ? ui_->skipFirstLineButton->isChecked() : skipFirstLineState_;
}

QWidget* VTMCSVImport::contentViewForStep(ZNMSheetModalWithStep&, long step) {
  if (step == 0) {
    // The sheet deletes a step's content when the step changes, so each visit gets a new one.
    auto* drop = new VTMFileDropView();
    drop->setDelegate(this);
    drop->setShowSelectButton(true);
    drop->registerForDraggedTypes({QStringLiteral("text/uri-list")});
    drop->setOpenPanelConfigureBlock([](QNAFileChooserOptions& options) {
      options.mode = QNAFileChooserOptions::Mode::OpenFile;
      options.nameFilters = {tr("CSV files (*.csv)")};
    });
    drop->setAccessibleName(tr("Drag and drop a CSV file here to import login items."));
    fileDropView_ = drop;
    return drop;
  }
  auto* view = new QWidget();
  ui_ = std::make_unique<Ui::VTMCSVImport>();
  ui_->setupUi(view);
  view_ = view;
  // Both boxes are restored before their signals are connected. Otherwise a ticked first box would
  // call skipFirstLine and build the table before it has its model and delegate.
  ui_->skipFirstLineButton->setChecked(skipFirstLineState_);
  ui_->skipExistingButton->setChecked(skipExistingState_);
  connect(ui_->skipFirstLineButton, &QCheckBox::toggled, this, [this](bool on) {
    skipFirstLineState_ = on;
    skipFirstLine();
  });
  connect(ui_->skipExistingButton, &QCheckBox::toggled, this, [this](bool on) { skipExistingState_ = on; });
  ui_->tableView->setModel(model_);
  ui_->tableView->setItemDelegate(new FieldTypeDelegate(ui_->tableView));
  // Clicks open no editors, since buildTable keeps the pop-ups open permanently. The tick boxes
  // work without an editor.
  ui_->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  buildTable();
  return view;
}

bool VTMCSVImport::shouldShowNextButtonForStep(ZNMSheetModalWithStep&, long step) { return step != 0; }

// Leaving step 0 needs at least one record. In the table step the forward button starts the import
// and the answer is always false: the sheet stays until the result alert is answered, and
// importFinished closes it.
bool VTMCSVImport::allowForwardInStep(ZNMSheetModalWithStep&, long step) {
  if (step == 0) return !data_.empty();
  runImport();
  return false;
}

bool VTMCSVImport::isFinalStep(ZNMSheetModalWithStep&, long step) { return step != 0; }

QString VTMCSVImport::titleForStep(ZNMSheetModalWithStep&, long) { return tr("Import CSV"); }

QString VTMCSVImport::subtitleForStep(ZNMSheetModalWithStep&, long step) {
  return step == 0 ? tr("Drag and drop a CSV file here to import login items.") : tr("Assign the data field type");
}

std::optional<QString> VTMCSVImport::nextButtonTitleForStep(ZNMSheetModalWithStep&, long step) {
  if (step == 0) return std::nullopt;
  return tr("Import");
}

// Returns true only when the file was taken over. A file that can't be read or parsed, or that has
// no records, leaves the data and choices of an earlier file untouched, because nothing is
// assigned before those checks.
bool VTMCSVImport::fileDropViewDidReceiveFile(VTMFileDropView&, const std::string& path) {
  if (path.empty()) return false;  // a drop that carried no file
  auto bytes = orv::readFile(path);
  if (!bytes) {
    VTMShowError(sheetWindow(), orv::simpleError(tr("The file couldn’t be read.").toStdString()));
    return false;
  }
  orv::Error error;
  auto records = RDVCSVSerialization::CSVRecordsWithData(*bytes, RDVCSVSerialization::kUTF8StringEncoding, 0, &error);
  if (!records) {
    VTMShowError(sheetWindow(), error);
    return false;
  }
  if (records->empty()) return false;
  // Unticked indexes and column types refer to positions in the previous file, so they are
  // replaced along with the data. The records are known not to be empty here, which the front()
  // call below relies on.
  data_ = std::move(*records);
  disabledIndexSet_.clear();
  fieldNameMap_ = VTMCSVImportGuessFieldTypes(data_);
  // A header line is offered for skipping: the box starts ticked when the first line names the columns.
  skipFirstLineState_ = !VTMCSVImportHeaderFieldTypes(data_.front()).empty();
  if (view_) ui_->skipFirstLineButton->setChecked(skipFirstLineState_);
  model_->reload();
  // Moving on replaces the drop area, which is still handling this drop: move on once it returned.
  const auto alive = lifetime_.weak();
  // The step is checked again when the timer fires, as the sheet may have closed or moved on in
  // the meantime.
  QTimer::singleShot(0, this, [this, alive] {
    if (alive && modal_ && modal_->currentStep() == 0) modal_->next();
  });
  return true;
}

// Can be called repeatedly: on entering the table step and on each toggle of the skip box. The
// reload has to come first, since the reset closes the pop-ups that are opened again at the end.
void VTMCSVImport::buildTable() {
  if (!view_) return;
  model_->reload();
  QTableView* table = ui_->tableView;
  QHeaderView* header = table->horizontalHeader();
  // Lets the tick column be as narrow as its check box plus 8 pixels.
  header->setMinimumSectionSize(1);
  if (model_->columnCount() > 0) {
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    table->setColumnWidth(0, table->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 8);
  }
  // A field column narrower than 100 pixels is widened to 100; one of 140 keeps its width.
  for (int column = 1; column < model_->columnCount(); ++column)
    table->setColumnWidth(column, std::max(kFieldColumnMinimumWidth, table->columnWidth(column)));
  for (int column = 1; column < model_->columnCount(); ++column) table->openPersistentEditor(model_->index(0, column));
  table->resizeRowToContents(0);
}

// The column counts the file's fields from zero, so field 0 sits in table column 1. The model gets
// the code first, which works without a visible table; updating the combo afterwards doesn't fire
// activated, so the code isn't written a second time.
void VTMCSVImport::setFieldType(int column, int code) {
  model_->setData(model_->index(0, column + 1), code, Qt::EditRole);
  if (view_) {
    // Show the choice in the pop-up as well.
    if (auto* combo = qobject_cast<QComboBox*>(ui_->tableView->indexWidget(model_->index(0, column + 1))))
      combo->setCurrentIndex(code);
  }
}

void VTMCSVImport::skipFirstLine() { buildTable(); }

// Checks the assignment, collects all input on the main thread, then hands the work to a
// background queue. A second press while an import runs does nothing.
void VTMCSVImport::runImport() {
  if (importing_) return;
  const VTMCSVImportColumns columns = VTMCSVImportColumnsFromFieldMap(fieldNameMap_);
  // Both columns are required: with only a title in column 0 and a user name in column 1, the
  // alert appears and the sheet stays open for correction.
  if (!columns.username || !columns.password) {
    QNAAlert alert;
    alert.messageText = tr("The username and password field must be provided.");
    QNAPresenters::alerts().presentAlert(sheetWindow(), alert, [](int) {});
    return;
  }
  // The options are read here because widgets may be used only on the main thread.
  VTMCSVImportOptions options;
  options.skipFirstLine = isSkippingFirstLine();
  options.skipExisting = view_ ? ui_->skipExistingButton->isChecked() : skipExistingState_;
  options.excludedRecords = disabledIndexSet_;
  // The store is asked for at this moment, not when the sheet opens. A null store is passed on and
  // yields an empty result, so importFinished still runs and clears the importing state.
  auto store = currentStore_ ? currentStore_() : nullptr;
  importing_ = true;
  if (QWidget* window = sheetWindow()) {
    spinner_ = QNASpinner::showSpinnerForView(window);
    spinner_->setText(tr("Importing..."));
  }
  QN_log(kModule, "Importing %zu CSV records", data_.size());
  const auto alive = lifetime_.weak();
  // The import holds the store's queue; it runs from the global queue so the window stays responsive.
  orv::DispatchQueue::global()->async([this, alive, store, records = data_, columns, options] {
    VTStoreImportResult result =
        VTMCSVImportRecords(store, records, columns, options, std::chrono::system_clock::now());
    orv::runOnMain(alive, [this, result] { importFinished(result); });
  });
}

// Clears the busy state before showing the result, so neither the spinner nor the importing_ guard
// outlasts the work.
void VTMCSVImport::importFinished(const VTStoreImportResult& result) {
  importing_ = false;
  if (spinner_) spinner_->hide();
  spinner_.reset();
  const QString message = QString::fromStdString(result.resultMessage());
  QNAAlert alert;
  alert.messageText = tr("Import Completed");
  alert.informativeText = message;
  alert.style = QNAAlert::Style::Informational;
  const auto alive = lifetime_.weak();
  // The sheet closes when the alert is answered, by which time this object may be gone, hence the
  // token check before modal_ is touched.
  QNAPresenters::alerts().presentAlert(sheetWindow(), alert, [this, alive](int) {
    if (alive && modal_) modal_->endModal();
  });
  Q_EMIT importDidFinish(message);
}
