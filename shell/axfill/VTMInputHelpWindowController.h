#pragma once
// The input helper: a small floating panel listing the typable fields of one item, each with a function-key
// label. F1 to F13 pressed in any application (or a click on a row) types that field into the window that
// has the keyboard focus; Escape closes the panel. Secret rows are masked while Alt (the Option key) is up,
// when the opener asks for masking. A live one-time code is shown and typed for logins and servers with a
// one-time-password URL; a server's panel presses Return after typing. Main thread only.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/MainThread.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/ShellContext.h"
#include "shell/VTMWindowHelpers.h"

class VTItem;
class VTMGlobalKeyMonitor;
class VTMKeyboardHelper;

namespace Ui {
class VTMInputHelpWindowController;
class VTMInputHelperCell;
}  // namespace Ui

// Puts the window beside the mouse pointer: to its right and vertically centred on it, or to its left with
// its top at the pointer when it would leave the screen on the right.
void VTMPlaceWindowBesidePointer(QWidget* window);

class VTMInputHelperCell : public QWidget {
  Q_OBJECT
 public:
  explicit VTMInputHelperCell(QWidget* parent = nullptr);
  ~VTMInputHelperCell() override;
  QLabel* titleLabel() const;
  QLabel* valueLabel() const;
  QLabel* fnLabel() const;
  QPushButton* button() const;
  bool shouldMask() const { return shouldMask_; }
  void setShouldMask(bool mask) { shouldMask_ = mask; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::unique_ptr<Ui::VTMInputHelperCell> ui_;
  bool shouldMask_ = false;
};

class VTMInputHelpWindowController : public VTMWindowController {
  Q_OBJECT
 public:
  // Types with the context's keyboard helper, listens to its key monitor and notification centre, and
  // marks a typed item in its recently-used list.
  explicit VTMInputHelpWindowController(std::shared_ptr<const ShellContext> context);
  ~VTMInputHelpWindowController() override;

  // The keysyms of F1 to F13, in row order.
  static const std::vector<std::uint32_t>& fnKeys();

  void setMaskPassword(bool mask) { maskPassword_ = mask; }
  bool maskPassword() const { return maskPassword_; }
  // Builds the rows, sizes and places the window, starts listening to the keys. Without rows the window
  // closes at once.
  void configureWithItem(const std::shared_ptr<VTItem>& item);
  const std::shared_ptr<VTItem>& item() const { return item_; }
  VTMInputHelperCell* addCellWithTitle(const QString& title, const std::optional<std::string>& value, bool sensitive);
  // Types the row's value into the window that has the focus now (or the given one: nothing is typed once
  // the focus left it).
  void autoTypeWithIndex(int index, std::optional<std::uint64_t> targetWindow = std::nullopt);
  void fnKeyEvent(std::uint32_t keysym);
  void optionKeyEvent(bool pressed);
  void generateCode();
  void updateLabelAnimated(bool animated);

  const std::vector<VTMInputHelperCell*>& cells() const { return cells_; }
  VTMInputHelperCell* otpCell() const { return otpCell_; }
  const std::string& code() const { return code_; }

  static constexpr int kRowHeight = 44;
  static constexpr int kWidth = 277;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void autoType(int index);
  void installMonitors();
  void removeMonitors();

  std::shared_ptr<const ShellContext> context_;
  VTMKeyboardHelper* keyboard_;
  VTMGlobalKeyMonitor* keyMonitor_ = nullptr;  // while a listener is registered
  std::unique_ptr<Ui::VTMInputHelpWindowController> ui_;
  std::shared_ptr<VTItem> item_;
  bool maskPassword_ = false;
  bool optionPressed_ = false;
  QTimer* timer_ = nullptr;
  QTimer* modifierPoll_ = nullptr;
  std::int32_t period_ = 30;
  std::int64_t round_ = -1;
  std::string code_;
  std::vector<std::string> values_;
  std::vector<VTMInputHelperCell*> cells_;
  VTMInputHelperCell* otpCell_ = nullptr;
  std::optional<std::string> otpURL_;
  int keyListener_ = 0;
  std::vector<std::shared_ptr<orv::NotificationCenter::Token>> observers_;
  orv::LifetimeToken lifetime_;
};
