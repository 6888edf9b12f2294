#pragma once
// The login chooser at a field of another application: a small floating list of the logins for that
// application's domain, hung below the field. The row under the pointer highlights; a click chooses it,
// closes the chooser and reports the login. The chooser never takes the keyboard focus from the application
// being filled. Main thread only.
#include <QObject>
#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QStandardItemModel;
class VTStore;
class VTLoginItem;

namespace Ui {
class VTMAppLoginSelectionWindowController;
}

// The chooser's window: a tool window above the others that never becomes active and takes the first
// click.
class VTMAppleIDSelectionPanel : public QWidget {
  Q_OBJECT
 public:
  explicit VTMAppleIDSelectionPanel(QWidget* parent = nullptr);
};

// The list: hover highlights the row under the pointer; a press does nothing; a release over the
// highlighted row reports it.
class VTMAppleIDSelectionTableView : public QTableView {
  Q_OBJECT
 public:
  explicit VTMAppleIDSelectionTableView(QWidget* parent = nullptr);
  void setItemClicked(std::function<void(int row)> itemClicked) { itemClicked_ = std::move(itemClicked); }
  // The highlighted row, or -1.
  int highlightedRow() const;

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  std::function<void(int)> itemClicked_;
};

class VTMAppLoginSelectionWindowController : public QObject {
  Q_OBJECT
 public:
  using CompletionHandler = std::function<void(const std::shared_ptr<VTLoginItem>& login)>;

  explicit VTMAppLoginSelectionWindowController(std::shared_ptr<VTStore> store, QObject* parent = nullptr);
  ~VTMAppLoginSelectionWindowController() override;

  // Set before the window loads.
  void setDomain(const std::string& domain) { domain_ = domain; }
  void setExistingUsername(const std::optional<std::string>& username) { existingUsername_ = username; }
  void setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }
  const std::string& domain() const { return domain_; }

  // Loads the window (the list is built once, here) and shows it.
  void showWindow();
  VTMAppleIDSelectionPanel* window() const { return window_; }
  VTMAppleIDSelectionTableView* tableView() const;
  const std::vector<std::shared_ptr<VTLoginItem>>& items() const { return items_; }
  // Puts the window's top-left corner at the point (screen coordinates).
  void setTopLeftPoint(int x, int y);
  // Closes the window and answers nothing (null), once.
  void cancel();
  // Closes the window without answering.
  void close();

  static constexpr int kRowHeight = 40;
  static constexpr int kTitleBarHeight = 30;
  static constexpr int kMaxVisibleRows = 5;

 private:
  void windowDidLoad();

  std::shared_ptr<VTStore> store_;
  std::string domain_;
  std::optional<std::string> existingUsername_;
  CompletionHandler completionHandler_;
  std::vector<std::shared_ptr<VTLoginItem>> items_;
  std::unique_ptr<Ui::VTMAppLoginSelectionWindowController> ui_;
  QPointer<VTMAppleIDSelectionPanel> window_;
  QStandardItemModel* model_ = nullptr;
};
