/*
 * Runs a delegate's numbered steps in one fixed-size window, built once on first use. Showing the
 * sheet fills the window for the current step; Next and Back then change the step number and go
 * through reloadContentView, which asks the delegate for the view, titles and button states again.
 * Cancel, Esc and Next on the final step end in the window's done(), whose finished signal leads
 * to ended(). That drops the delegate and the reference to itself that the sheet took when shown.
 */
#include "kitui/ZNMSheetModalWithStep.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "kitui/QNAViews.h"
#include "kitui/ZNMSheetModal.h"
#include "kitui/ZNMSheetModalChrome.h"
#include "ui_ZNMSheetModal.h"

std::optional<ZNMStepSheetAnswer> ZNMStepSheetAnswerFromResult(int result) {
  // Checked before the cast, because a cast alone would turn a number such as 1000 into a value
  // that no enumerator names.
  if (result != static_cast<int>(ZNMStepSheetAnswer::cancelled) && result != static_cast<int>(ZNMStepSheetAnswer::finished))
    return std::nullopt;
  return static_cast<ZNMStepSheetAnswer>(result);
}

ZNMSheetModalWithStep::ZNMSheetModalWithStep(ZNMSheetModalWithStepDelegate* delegate, const QSize& size)
    : size_(size), delegate_(delegate) {}

ZNMSheetModalWithStep::~ZNMSheetModalWithStep() {
  if (window_) {
    // The window's callbacks hold a bare pointer to this object, so the cancel callback and the
    // signal connections are cut before the delete, which would otherwise call back into a
    // half-destroyed sheet.
    window_->forgetController();
    QObject::disconnect(window_, nullptr, nullptr, nullptr);
    delete window_.data();
  }
}

void ZNMSheetModalWithStep::loadWindow() {
  if (ui_) return;
  ui_ = std::make_unique<Ui::ZNMSheetModal>();
  window_ = new ZNMSheetModalWindow([this] { cancelButtonPressed(); });  // Esc is Cancel's key
  ui_->setupUi(window_);
  windowDidLoad();
}

QDialog* ZNMSheetModalWithStep::window() {
  loadWindow();
  return window_;
}

QLabel* ZNMSheetModalWithStep::titleLabel() {
  loadWindow();
  return ui_->titleLabel;
}

QLabel* ZNMSheetModalWithStep::subtitleLabel() {
  loadWindow();
  return ui_->subtitleLabel;
}

QPushButton* ZNMSheetModalWithStep::buttonAtIndex(unsigned index) {
  loadWindow();
  switch (index) {
    case 0: return ui_->button1;
    case 1: return ui_->button2;
    case 2: return ui_->button3;
    default: return nullptr;
  }
}

void ZNMSheetModalWithStep::windowDidLoad() {
  ZNMSetUpSheetChrome(*ui_, window_, [this](int tag) { actionButtonPressed(tag); });

  // The subtitle line keeps its place on every step (an empty subtitle leaves it blank), so the window keeps
  // one size.
  ui_->subtitleLabel->setText(QStringLiteral("X"));
  // Measured while the label holds a letter; the minimum stays when the text is cleared.
  ui_->subtitleLabel->setMinimumHeight(ui_->subtitleLabel->sizeHint().height());
  ui_->subtitleLabel->clear();
  // Every step's content has the same size: the container is fixed to it plus the insets.
  const auto& in = contentViewInsets_;
  ui_->contentLayout->setContentsMargins(int(in.left), int(in.top), int(in.right), int(in.bottom));
  // A size of 400 x 200 with insets of 20 on each side gives a container of 440 x 240.
  ui_->contentContainerView->setFixedSize(size_.width() + int(in.left + in.right),
                                          size_.height() + int(in.top + in.bottom));
  window_->adjustSize();
  cornerMask_ = boundsCGPath(bezierPathWithRoundedRect(QRectF(window_->rect()),
                                                       QNARectCornerMinXMaxY | QNARectCornerMaxXMaxY, QSizeF(5, 5)));

  const QString next = QObject::tr("Next"), back = QObject::tr("Back"), cancel = QObject::tr("Cancel");
  ui_->button1->setText(next);
  ui_->button1->setAccessibleName(next);
  ui_->button2->setText(back);
  ui_->button2->setAccessibleName(back);
  ui_->button3->setText(cancel);
  ui_->button3->setAccessibleName(cancel);
  QObject::connect(window_, &QDialog::finished, window_, [this](int) { ended(); });
  // Covers a window deleted along with its parent, where finished may not have been emitted.
  QObject::connect(window_, &QObject::destroyed, [this] {
    if (presented_) QTimer::singleShot(0, [keep = std::move(presented_)] {});
  });
}

void ZNMSheetModalWithStep::prepare() {
  if (!contentView_) return;
  contentView_->setFixedSize(size_);
  // A view already in the layout is not added twice when prepare() runs again.
  if (ui_->contentLayout->indexOf(contentView_) < 0) ui_->contentLayout->addWidget(contentView_);
  // setParent() hides a widget, so the view has to be shown explicitly.
  contentView_->show();
}

void ZNMSheetModalWithStep::showInWindow(QWidget* parent) {
  loadWindow();
  if (delegate_) {
    contentView_ = delegate_->contentViewForStep(*this, currentStep_);
    if (contentView_) contentView_->setParent(ui_->contentContainerView);
    ::setText(ui_->titleLabel, delegate_->titleForStep(*this, currentStep_));
    const QString subtitle = delegate_->subtitleForStep(*this, currentStep_);
    ::setText(ui_->subtitleLabel, subtitle);
    window_->setWindowTitle(ui_->titleLabel->text());
  }
  ui_->button2->hide();
  ui_->button1->setVisible(delegate_ && delegate_->shouldShowNextButtonForStep(*this, currentStep_));
  prepare();
  if (parent) {
    // Changing the parent resets the window flags; passing Qt::Dialog keeps this a window of its
    // own instead of a child drawn inside the parent.
    window_->setParent(parent->window(), Qt::Dialog);
    window_->setWindowModality(Qt::WindowModal);
  }
  // Keeps the sheet alive after the caller lets go of it. The sheet must already be owned by a
  // shared_ptr, or shared_from_this() throws.
  presented_ = shared_from_this();
  window_->open();
}

void ZNMSheetModalWithStep::reloadContentView() {
  if (!delegate_ || !ui_) return;
  // The old view goes before the delegate is asked, so the delegate has to supply a new one, not
  // the view it gave before.
  if (contentView_) delete contentView_.data();
  contentView_ = delegate_->contentViewForStep(*this, currentStep_);
  if (contentView_) contentView_->setParent(ui_->contentContainerView);
  ::setText(ui_->titleLabel, delegate_->titleForStep(*this, currentStep_));
  const QString subtitle = delegate_->subtitleForStep(*this, currentStep_);
  ::setText(ui_->subtitleLabel, subtitle);
  window_->setWindowTitle(ui_->titleLabel->text());
  QString title;
  if (auto custom = delegate_->nextButtonTitleForStep(*this, currentStep_))
    title = *custom;
  else
    title = delegate_->isFinalStep(*this, currentStep_) ? QObject::tr("Done") : QObject::tr("Next");
  ui_->button1->setText(title);
  ui_->button1->setAccessibleName(title);
  ui_->button2->setHidden(currentStep_ == 0);
  ui_->button1->setVisible(delegate_->shouldShowNextButtonForStep(*this, currentStep_));
  prepare();
}

void ZNMSheetModalWithStep::next() { nextButtonPressed(); }

void ZNMSheetModalWithStep::nextButtonPressed() {
  if (!delegate_) return;
  // Asked on the final step too, so the delegate can refuse to finish. With step 2 final, Next on
  // step 1 moves to 2 and reloads, and Next on step 2 ends the sheet with 1.
  if (!delegate_->allowForwardInStep(*this, currentStep_)) return;
  if (delegate_->isFinalStep(*this, currentStep_)) {
    endModal();
    return;
  }
  ++currentStep_;
  reloadContentView();
}

void ZNMSheetModalWithStep::endModal() {
  if (window_) window_->done(static_cast<int>(ZNMStepSheetAnswer::finished));
}

void ZNMSheetModalWithStep::cancelButtonPressed() {
  if (window_) window_->done(static_cast<int>(ZNMStepSheetAnswer::cancelled));
}

void ZNMSheetModalWithStep::backButtonPressed() {
  // The delegate is not asked for permission to go back. From step 1 this reaches step 0, where
  // the reload hides Back.
  --currentStep_;
  reloadContentView();
}

void ZNMSheetModalWithStep::actionButtonPressed(int tag) {
  if (tag == 0)
    nextButtonPressed();
  else if (tag == 1)
    backButtonPressed();
  else
    cancelButtonPressed();
}

void ZNMSheetModalWithStep::ended() {
  delegate_ = nullptr;
  // Runs inside the window's own signal. Dropping the last reference here would delete that window
  // while it is still emitting, so the release waits for the event loop.
  if (presented_) QTimer::singleShot(0, [keep = std::move(presented_)] {});
}
