#pragma once
// The password history of a password or login item: a table of the current and the previous passwords, each
// under a header with the period in which it was in use ("Now" back to the time it was replaced, ... back
// to the item's creation). Only password rows can be selected; Copy copies the selected one with the
// concealed markers. VTMShowPasswordHistorySheet shows it in a sheet with "Done" and "Delete All History"
// (the caller has verified the user before). Main thread only.
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault/VTItemFields.h"

class QTableWidget;
class VTItem;

namespace Ui {
class VTMPasswordHistoryViewController;
}

class VTMPasswordHistoryViewController : public QWidget {
  Q_OBJECT
 public:
  // histories in stored order (oldest first), the current password and the creation time.
  VTMPasswordHistoryViewController(const std::vector<VTItemHistoryValue>& histories,
                                   const std::optional<std::string>& currentValue,
                                   std::chrono::system_clock::time_point createdAt, QWidget* parent = nullptr);
  ~VTMPasswordHistoryViewController() override;

  // Entry 0 is the current password (no date), then the previous ones, newest first.
  const std::vector<VTItemHistoryValue>& histories() const { return histories_; }
  int numberOfRows() const { return static_cast<int>(histories_.size() * 2); }
  // The text of a row: a header ("%1 - %2") on even rows, a password on odd ones.
  QString textOfRow(int row) const;
  bool shouldSelectRow(int row) const { return row % 2 == 1; }
  // Copies the password of the selected row; nothing without one.
  void copy();
  QTableWidget* tableView() const;

 private:
  QString dateText(std::chrono::system_clock::time_point date) const;
  std::unique_ptr<Ui::VTMPasswordHistoryViewController> ui_;
  std::vector<VTItemHistoryValue> histories_;
  std::chrono::system_clock::time_point createdAt_;
};

// Shows the history of a password or login item in a sheet on the window.
void VTMShowPasswordHistorySheet(const std::shared_ptr<VTItem>& item, QWidget* window);
