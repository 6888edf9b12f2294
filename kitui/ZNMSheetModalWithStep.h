#pragma once
// The kit's wizard: a sheet that walks through numbered steps, each with its own content view, title and
// subtitle, all supplied by a delegate. Next (Done on the final step), Back and Cancel. The delegate decides
// whether the user may go forward from a step and does the step's work when asked.
//
// Main thread only. The sheet ends with 1 when the final step allows going forward, with 0 on Cancel (the
// button or Esc); the window's finished(int) signal carries the code.
#include <QDialog>
#include <QPointer>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

#include "kitui/QNAppKitAdditions.h"

class QLabel;
class QPushButton;
class QWidget;
class ZNMSheetModalWithStep;
class ZNMSheetModalWindow;

namespace Ui {
class ZNMSheetModal;
}

class ZNMSheetModalWithStepDelegate {
 public:
  virtual ~ZNMSheetModalWithStepDelegate() = default;
  // The step's content (the sheet takes it and deletes it when the step changes).
  virtual QWidget* contentViewForStep(ZNMSheetModalWithStep& sheet, long step) = 0;
  virtual bool shouldShowNextButtonForStep(ZNMSheetModalWithStep& sheet, long step) = 0;
  // Whether the user may leave the step forwards; the delegate may do the step's work here.
  virtual bool allowForwardInStep(ZNMSheetModalWithStep& sheet, long step) = 0;
  virtual bool isFinalStep(ZNMSheetModalWithStep& sheet, long step) = 0;
  virtual QString titleForStep(ZNMSheetModalWithStep& sheet, long step) = 0;
  virtual QString subtitleForStep(ZNMSheetModalWithStep& sheet, long step) = 0;
  // The forward button's title; none: "Done" on the final step, else "Next".
  virtual std::optional<QString> nextButtonTitleForStep(ZNMSheetModalWithStep& sheet, long step) {
    return std::nullopt;
  }
};

// How a step sheet ended; the number is the window's result (QDialog::finished).
enum class ZNMStepSheetAnswer : int {
  cancelled = 0,
  finished = 1,
};

// The answer a window result names; nothing for any other number.
std::optional<ZNMStepSheetAnswer> ZNMStepSheetAnswerFromResult(int result);

class ZNMSheetModalWithStep : public std::enable_shared_from_this<ZNMSheetModalWithStep> {
 public:

  // The delegate is not owned; the sheet forgets it when it ends. Every step's content gets `size`.
  ZNMSheetModalWithStep(ZNMSheetModalWithStepDelegate* delegate, const QSize& size);
  ~ZNMSheetModalWithStep();
  ZNMSheetModalWithStep(const ZNMSheetModalWithStep&) = delete;
  ZNMSheetModalWithStep& operator=(const ZNMSheetModalWithStep&) = delete;

  void prepare();
  // As a window-modal sheet on the parent, on the current step.
  void showInWindow(QWidget* parent);
  void reloadContentView();
  void next();
  void nextButtonPressed();
  void endModal();
  void cancelButtonPressed();
  void backButtonPressed();
  void actionButtonPressed(int tag);

  ZNMSheetModalWithStepDelegate* delegate() const { return delegate_; }
  void setDelegate(ZNMSheetModalWithStepDelegate* delegate) { delegate_ = delegate; }
  // Take effect when the window first loads (on first show); later changes do not resize it.
  QNAEdgeInsets contentViewInsets() const { return contentViewInsets_; }
  void setContentViewInsets(const QNAEdgeInsets& insets) { contentViewInsets_ = insets; }
  long currentStep() const { return currentStep_; }
  std::shared_ptr<void> userInfo() const { return userInfo_; }
  void setUserInfo(std::shared_ptr<void> info) { userInfo_ = std::move(info); }
  QPainterPath cornerMask() const { return cornerMask_; }

  // The window (loaded on first use) and its outlets.
  QDialog* window();
  QWidget* contentView() const { return contentView_; }
  QLabel* titleLabel();
  QLabel* subtitleLabel();
  QPushButton* buttonAtIndex(unsigned index);

 private:
  void loadWindow();
  void windowDidLoad();
  void ended();

  std::unique_ptr<Ui::ZNMSheetModal> ui_;
  QPointer<ZNMSheetModalWindow> window_;
  QPointer<QWidget> contentView_;
  QSize size_;
  ZNMSheetModalWithStepDelegate* delegate_;
  long currentStep_ = 0;
  std::shared_ptr<void> userInfo_;
  QNAEdgeInsets contentViewInsets_;
  QPainterPath cornerMask_;
  std::shared_ptr<ZNMSheetModalWithStep> presented_;
};
