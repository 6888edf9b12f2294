/*
 * Lays out the current and earlier passwords as a two-column-free list of header and value rows,
 * and presents it in a sheet that can also clear the history. The constructor builds one vector,
 * newest entry first, and both the row count and the row texts are worked out from it: row / 2
 * picks the entry, an even row shows its period and an odd row its value. The table is filled once
 * from the values handed in and does not follow later changes to the item. Deleting goes through
 * the item's store after a confirmation, and then closes the sheet.
 */
#include "mainwindow/editors/VTMPasswordHistoryViewController.h"

#include <QCoreApplication>
#include <QShortcut>
#include <QTableWidget>

#include "kit/QNDate.h"
#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/VTMWindowHelpers.h"
#include "ui_VTMPasswordHistoryViewController.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

VTMPasswordHistoryViewController::VTMPasswordHistoryViewController(const std::vector<VTItemHistoryValue>& histories,
                                                                   const std::optional<std::string>& currentValue,
                                                                   std::chrono::system_clock::time_point createdAt,
                                                                   QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VTMPasswordHistoryViewController>()), createdAt_(createdAt) {
  ui_->setupUi(this);
  // The 0 is only a filler date: textOfRow shows "Now" for entry 0 and never reads its date.
  histories_.emplace_back(currentValue, 0);
  // Stored order is oldest first, so it is walked backwards. With A and B stored and C current,
  // the vector becomes C, B, A and the table gets 6 rows.
  for (auto it = histories.rbegin(); it != histories.rend(); ++it) histories_.push_back(*it);

  QTableWidget* table = ui_->tableView;
  table->setRowCount(numberOfRows());
  QFont headerFont = font();
  headerFont.setPointSizeF(headerFont.pointSizeF() * 0.85);
  for (int row = 0; row < numberOfRows(); ++row) {
    auto* cell = new QTableWidgetItem(textOfRow(row));
    if (shouldSelectRow(row)) {
      cell->setData(Qt::UserRole, QStringLiteral("ValueCell"));
      // Only value rows are selectable; a header stays enabled but cannot become the selection
      // that copy() reads.
      cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    } else {
      cell->setData(Qt::UserRole, QStringLiteral("HeaderCell"));
      cell->setFlags(Qt::ItemIsEnabled);
      cell->setFont(headerFont);
      cell->setForeground(palette().brush(QPalette::PlaceholderText));
    }
    table->setItem(row, 0, cell);
  }
  // Value rows get more padding than headers: a line height of 16 gives rows of 30 and 22 pixels.
  const int line = fontMetrics().height();
  for (int row = 0; row < numberOfRows(); ++row) table->setRowHeight(row, shouldSelectRow(row) ? line + 14 : line + 6);
  auto* copyShortcut = new QShortcut(QKeySequence::Copy, table);
  // The shortcut fires only while the table itself has the focus, so Copy keeps its usual meaning
  // in other widgets of the window.
  copyShortcut->setContext(Qt::WidgetShortcut);
  connect(copyShortcut, &QShortcut::activated, this, [this] { copy(); });
}

VTMPasswordHistoryViewController::~VTMPasswordHistoryViewController() = default;

QTableWidget* VTMPasswordHistoryViewController::tableView() const { return ui_->tableView; }

QString VTMPasswordHistoryViewController::dateText(std::chrono::system_clock::time_point date) const {
  return QString::fromStdString(QN_dateAndTimeStringWithStyle(date, 2));
}

// An entry's date is when it was replaced, so a period ends at its own date and starts at the date
// of the next older entry. For C (current), B replaced at t2 and A replaced at t1, the headers
// read "Now - t2", "t2 - t1" and "t1 - creation". A row out of range gives an empty string, as
// does an entry without a value.
QString VTMPasswordHistoryViewController::textOfRow(int row) const {
  if (row < 0 || row >= numberOfRows()) return QString();
  const std::size_t index = static_cast<std::size_t>(row / 2);
  const VTItemHistoryValue& entry = histories_[index];
  if (row % 2 == 1) return QString::fromStdString(entry.value().value_or(std::string()));
  // Uses the entry's date when it has one, else its timestamp, taken as seconds since the epoch.
  auto replacedAt = [](const VTItemHistoryValue& value) {
    return value.voidDate().value_or(std::chrono::system_clock::time_point(std::chrono::seconds(value.voidDateTimestamp())));
  };
  const QString end = index == 0 ? tr("Now") : dateText(replacedAt(entry));
  // The oldest entry has no predecessor, so its period starts at the item's creation; without any
  // history the single header is "Now - creation".
  const QString start = index + 1 < histories_.size() ? dateText(replacedAt(histories_[index + 1])) : dateText(createdAt_);
  return QStringLiteral("%1 - %2").arg(end, start);
}

// Takes the first selected cell and fetches the text again through textOfRow. The row check
// repeats the rule of the item flags, so a header text is not copied even if one gets selected.
void VTMPasswordHistoryViewController::copy() {
  const QList<QTableWidgetItem*> selected = ui_->tableView->selectedItems();
  if (selected.isEmpty()) return;
  const int row = selected.first()->row();
  if (!shouldSelectRow(row)) return;
  VTMCopyConcealedStringToPasteboard(textOfRow(row));
}

// Null and items that are not password items are logged and show no sheet.
void VTMShowPasswordHistorySheet(const std::shared_ptr<VTItem>& item, QWidget* window) {
  auto password = std::dynamic_pointer_cast<VTPasswordItem>(item);
  if (!password) {
    QN_log("VTMPasswordHistoryViewController", "the password history needs a password item");
    return;
  }
  auto* controller = new VTMPasswordHistoryViewController(
      password->passwordHistories().value_or(std::vector<VTItemHistoryValue>{}), password->password(),
      std::chrono::system_clock::time_point(std::chrono::seconds(password->createdAt())));
  controller->setObjectName(QStringLiteral("passwordHistoryView"));
  auto sheet = ZNMSheetModal::sheetModalWithTitle(QCoreApplication::translate("VTMPasswordHistoryViewController", "Password History"),
                                                  QString(), controller,
                                                  QCoreApplication::translate("VTMPasswordHistoryViewController", "Done"),
                                                  [](ZNMSheetModal&) { return true; });
  // The button's closure holds the item weakly, so an open sheet does not keep it alive through
  // this handler.
  std::weak_ptr<VTPasswordItem> weakItem = password;
  sheet->addButtonWithTitle(
      QCoreApplication::translate("VTMPasswordHistoryViewController", "Delete All History"),
      [weakItem](ZNMSheetModal& modal) {
        QNAAlert alert;
        alert.messageText =
            QCoreApplication::translate("VTMPasswordHistoryViewController", "Do you want to delete all history permanently?");
        alert.buttonTitles = {QCoreApplication::translate("VTMPasswordHistoryViewController", "Delete"),
                              QCoreApplication::translate("VTMPasswordHistoryViewController", "Cancel")};
        alert.defaultButton = QNAAlert::kSafeDefault;
        // The alert's answer may come after the sheet has gone, so the handler keeps a weak
        // pointer instead of the modal reference.
        std::weak_ptr<ZNMSheetModal> weakSheet = modal.shared_from_this();
        QNAPresenters::alerts().presentAlert(modal.window(), alert, [weakItem, weakSheet](int button) {
          // The number is the position in buttonTitles: 0 is Delete, and anything else leaves the
          // history alone. Reordering the titles means changing this test.
          if (button != 0) return;
          if (auto target = weakItem.lock())
            if (auto vault = target->store())
              vault->updateItem(target, [](VTItem& record) {
                // The change is made on the record the store passes in, not on the item captured
                // here; nullopt removes the whole list rather than leaving an empty one.
                if (auto* history = dynamic_cast<VTPasswordItem*>(&record)) history->setPasswordHistories(std::nullopt);
              });
          // The table still shows the rows it was built with, so the sheet is closed rather than
          // refreshed.
          if (auto open = weakSheet.lock()) open->dismiss();
        });
        // False keeps the sheet open while the question is pending; the Delete answer dismisses
        // it, and Cancel returns to it.
        return false;
      });
  QNAPresenters::sheets().presentSheet(window, sheet);
}
