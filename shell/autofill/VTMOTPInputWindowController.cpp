/*
 * Shows one login's current one-time code in a floating panel and copies it or has it typed.
 * Construction fills the window, makes the first code and starts a one-second timer; each tick
 * recomputes the period number, makes a new code when that number has changed, and refreshes the
 * labels. Copying, typing and Escape all end in the same close path. The clock and the period must
 * be set before the first code is made, because the round and the countdown both derive from them.
 */
#include "shell/autofill/VTMOTPInputWindowController.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QTimer>

#include "shell/autofill/VTMFloatingWindow.h"
#include "shell/axfill/VTMGlobalKeyMonitor.h"
#include "shell/autofill/VTMKeyboardTyping.h"
#include "ui_VTMOTPInputWindowController.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"

namespace {
// Length of one half of the fade. Out and in take 600 ms together, which is less than the 1000 ms
// tick, so a fade normally ends before the next tick compares the label again.
constexpr int kFadeMilliseconds = 300;
}  // namespace

VTMOTPInputWindowController::VTMOTPInputWindowController(std::shared_ptr<VTLoginItem> item,
                                                         std::function<void()> askAccessibilityPermissions,
                                                         VTMKeyboardTyping typing,
                                                         std::function<VTMGlobalKeyMonitor&()> keyMonitor)
    : VTMWindowController(new VTMFloatingWindow),
      ui_(std::make_unique<Ui::VTMOTPInputWindowController>()),
      item_(std::move(item)),
      askAccessibilityPermissions_(std::move(askAccessibilityPermissions)),
      typing_(std::move(typing)),
      clock_([] { return std::chrono::system_clock::now(); }),
      keyMonitor_(std::move(keyMonitor)) {
  // The cast holds because the base class was given a VTMFloatingWindow just above. The widgets
  // must exist before windowDidLoad, which fills and connects them.
  auto* window = static_cast<VTMFloatingWindow*>(this->window());
  ui_->setupUi(window);
  window->setObjectName(QStringLiteral("VTMOTPInputWindowController"));
  windowDidLoad();
}

// The lifetime token ends first, so a key callback that still arrives sees it and returns before
// it touches the object. The application pointer is tested because the panel may be destroyed
// after the QApplication.
VTMOTPInputWindowController::~VTMOTPInputWindowController() {
  lifetime_.end();
  removeKeyListener();
  if (qApp) qApp->removeEventFilter(this);
}

// Runs on the window's Close event and again from the destructor; resetting the id to 0 makes the
// second call do nothing.
void VTMOTPInputWindowController::removeKeyListener() {
  if (keyListener_ && keyMonitor_) keyMonitor_().removeListener(keyListener_);
  keyListener_ = 0;
}

void VTMOTPInputWindowController::windowDidLoad() {
  QWidget* window = this->window();
  static_cast<VTMFloatingWindow*>(window)->applyKeyPanelStyle(false);
  // The fade in updateLabelAnimated animates this effect; without it the text would change at
  // once.
  ui_->label->setGraphicsEffect(new QGraphicsOpacityEffect(ui_->label));
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(36);
  font.setWeight(QFont::Medium);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  ui_->label->setFont(font);
  ui_->titleLabel->setText(QString::fromStdString(item_ ? item_->title().value_or("") : std::string()));
  QFont small = ui_->remainingLabel->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  ui_->remainingLabel->setFont(small);

  period_ = item_ ? VTOneTimePassword::otpPeriodWithURL(item_->otpURL()) : 30;
  // Guards the divisions by period_ in generateCode and remainingSeconds, so it has to come before
  // the first code is made.
  if (period_ <= 0) period_ = 30;
  generateCode();
  updateLabelAnimated(false);
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  QObject::connect(timer_, &QTimer::timeout, this, [this] { timer(); });
  timer_->start();

  QObject::connect(ui_->copyButton, &QPushButton::clicked, this, [this] { copy(); });
  QObject::connect(ui_->autoTypeButton, &QPushButton::clicked, this, [this] { autoType(); });
  QObject::connect(ui_->closeButton, &QPushButton::clicked, this, [this] { closePanel(); });
  // Until the keyboard helper is installed there is nothing to type with: no button.
  ui_->autoTypeButton->setVisible(typing_.installed());
  window->setFocusProxy(ui_->copyButton);
  // Escape in any window of the application closes the panel, and so does Escape in another application.
  qApp->installEventFilter(this);
  if (keyMonitor_) {
    // The monitor keeps this callback outside the panel's ownership, so it carries a weak token
    // besides the raw pointer.
    const auto alive = lifetime_.weak();
    keyListener_ = keyMonitor_().addListener([this, alive](std::uint32_t keysym) {
      if (!alive) return;
      if (keysym == VTMGlobalKeyMonitor::kEscapeKeysym && this->window() && this->window()->isVisible()) closePanel();
    });
  }
  // The panel takes the focus when it shows: "Type" goes back to the window that has it now.
  if (typing_.focusedWindow) originWindow_ = typing_.focusedWindow();
  // Comes last, when the title, the code, the fonts and the Type button's visibility are settled,
  // so that the size fits them.
  window->adjustSize();
}

void VTMOTPInputWindowController::generateCode() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  // Whole periods since the epoch: with a period of 30, second 95 gives round 3, which lasts until
  // second 119.
  const std::int64_t current = seconds / period_;
  if (current == round_) return;
  code_ = item_ ? VTOneTimePassword::otpCodeWithURL(item_->otpURL(), clock_()) : std::nullopt;
  // Stored even when no code could be made, so a failed attempt is not repeated until the next
  // period.
  round_ = current;
}

int VTMOTPInputWindowController::remainingSeconds() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  // Runs from the full period down to 1 and does not reach 0: with a period of 30, second 90 gives
  // 30, second 95 gives 25 and second 119 gives 1.
  return static_cast<int>(period_ - seconds % period_);
}

QString VTMOTPInputWindowController::labelText() const { return ui_->label->text(); }

void VTMOTPInputWindowController::setLabelText(const QString& text) {
  ui_->label->setText(text);
  ui_->label->setAccessibleDescription(text);
}

void VTMOTPInputWindowController::timer() {
  generateCode();
  updateLabelAnimated(true);
}

void VTMOTPInputWindowController::updateLabelAnimated(bool animated) {
  const QString text = QString::fromStdString(code_.value_or(""));
  ui_->remainingLabel->setText(tr("%1 s").arg(remainingSeconds()));
  // The countdown above changes on every tick, but the code label is written only when its text
  // differs, so no fade runs within a period.
  if (!animated || text == ui_->label->text()) {
    if (text != ui_->label->text()) setLabelText(text);
    return;
  }
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(ui_->label->graphicsEffect());
  if (!effect) {
    setLabelText(text);
    return;
  }
  auto* fadeOut = new QPropertyAnimation(effect, "opacity");
  fadeOut->setDuration(kFadeMilliseconds);
  fadeOut->setStartValue(1.0);
  fadeOut->setEndValue(0.0);
  fadeOut->setEasingCurve(QEasingCurve::OutQuad);
  auto* fadeIn = new QPropertyAnimation(effect, "opacity");
  fadeIn->setDuration(kFadeMilliseconds);
  fadeIn->setStartValue(0.0);
  fadeIn->setEndValue(1.0);
  fadeIn->setEasingCurve(QEasingCurve::InQuad);
  QPointer<QLabel> label(ui_->label);
  // Swaps the text at the moment the label is fully transparent, between the two halves of the
  // fade. The new text is captured by value because code_ may have moved on by then.
  QObject::connect(fadeOut, &QPropertyAnimation::finished, this, [this, label, text] {
    if (label) setLabelText(text);
  });
  // The group takes ownership of both animations and deletes itself with them once it has stopped.
  auto* group = new QSequentialAnimationGroup(this);
  group->addAnimation(fadeOut);
  group->addAnimation(fadeIn);
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void VTMOTPInputWindowController::copy() {
  VTMCopyConcealedStringToPasteboard(ui_->label->text());
  closePanel();
}

void VTMOTPInputWindowController::autoType() {
  const VTMKeyboardTyping& typing = typing_;
  if (!typing.installed()) return;
  if (typing.setupCompleted && !typing.setupCompleted()) {
    if (askAccessibilityPermissions_) askAccessibilityPermissions_();
    return;  // the panel stays
  }
  // Text and target window are copied to locals before the close for the same reason as the typing
  // functions below; after closePanel no member may be read.
  const std::string text = ui_->label->text().toStdString();
  const std::uint64_t origin = originWindow_;
  const VTMKeyboardTyping keep = typing;  // the panel may be gone once it is closed
  closePanel();
  if (origin && keep.typeStringIntoWindow)
    keep.typeStringIntoWindow(text, origin);
  else
    keep.typeString(text);
}

void VTMOTPInputWindowController::closePanel() {
  if (timer_) timer_->stop();
  close();
}

bool VTMOTPInputWindowController::eventFilter(QObject* watched, QEvent* event) {
  // A closed panel hears no more keys of other applications.
  if (watched == window() && event->type() == QEvent::Close) removeKeyListener();
  // The filter sits on the application and sees the events of all its objects. Qt offers a key
  // press to the native window object before the widget; the widget test lets that first delivery
  // pass and acts on the second.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
      watched->isWidgetType() && window() && window()->isVisible()) {
    closePanel();
    return true;  // swallowed
  }
  return VTMWindowController::eventFilter(watched, event);
}
