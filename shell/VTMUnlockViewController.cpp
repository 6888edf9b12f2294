/*
 * Draws the lock cover and runs each unlock attempt, whether by password, Touch ID or Apple Watch.
 * An attempt makes the password field read-only, hands the work to the unlock service or to a
 * backup's own store, and comes back to the main thread behind a guarded pointer. Success leads to
 * unlockVerificationCompleted, which fades the cover and grows the owner's window; a wrong
 * password shakes the field and opens it again; any other password error ends in the damaged-vault
 * alert. The flags for Touch ID and Watch are refreshed at each reset and decide both the button's
 * image and the automatic first action.
 */
#include "shell/VTMUnlockViewController.h"
#include "kitui/QNASecretField.h"

#include <QApplication>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSequentialAnimationGroup>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "kitui/QNAViews.h"
#include "kitui/QNAppKitAdditions.h"
#include "manager/VTDataManager.h"
#include "platform/biometrics/LocalAuthentication.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"
#include "shell/ShellContext.h"
#include "shell/ShellServices.h"
#include "shell/backup/VTMBackupWindowController.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "ui_VTMUnlockViewController.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

// The images live in a resource of this static library: registered before the first view needs them.
static void initUnlockResources() { Q_INIT_RESOURCE(unlock); }

namespace {
constexpr const char* kModule = "VTMUnlockViewController";

// The locked window is a square of this side. The unlocked minimum is wider (700) but lower (400),
// so the window's minimum has to be switched in both directions.
constexpr int kLockedSide = 440;
constexpr int kUnlockedMinimumWidth = 700;
constexpr int kUnlockedMinimumHeight = 400;
constexpr int kFrameAnimationMs = 200;
constexpr int kPoleTurnMs = 700;
// One shake is out, across and back: 80 + 160 + 80 = 320 ms. The middle step covers twice the
// distance in twice the time, which keeps the speed even.
constexpr int kShakeOutMs = 80;
constexpr int kShakeAcrossMs = 160;
constexpr int kShakeOffset = 15;
constexpr double kFieldCornerRadius = 8.0;
constexpr double kAlertCornerRadius = 12.0;
constexpr std::uint32_t kAlertBackgroundCode = 0xFFE04949;

// Resource names without folder or suffix; imageNamed adds both. unlockButtonImageName() returns
// the same strings.
constexpr const char* kImageGo = "unlock-button-go";
constexpr const char* kImageTouchID = "button-touch-id";
constexpr const char* kImageWatch = "button-apple-watch";

// QT_TRANSLATE_NOOP only marks the text for extraction. The translation is looked up by trUnlock
// at each use, and its context must stay the same as the one named here or the lookup falls back
// to the English text.
const char* const kVerifying = QT_TRANSLATE_NOOP("VTMUnlockViewController", "Verifying…");
const char* const kWrongPassword = QT_TRANSLATE_NOOP("VTMUnlockViewController", "Wrong password! Please try again.");
const char* const kDamaged = QT_TRANSLATE_NOOP("VTMUnlockViewController", "The vault is damaged.");
const char* const kDamagedMessage = QT_TRANSLATE_NOOP(
    "VTMUnlockViewController",
    "The vault is damaged. Please restart Orvalo and restore from the cloud data.\nDon't worry. Orvalo made backups "
    "on your devices every day. If the cloud data is also broken, you may reset the vault and recover the data from "
    "the backup after the wizard. (Preferences -> Show Backups)");
const char* const kQuit = QT_TRANSLATE_NOOP("VTMUnlockViewController", "Quit");
const char* const kShowBackups = QT_TRANSLATE_NOOP("VTMUnlockViewController", "Show Backups");
const char* const kTouchIDUpdated = QT_TRANSLATE_NOOP(
    "VTMUnlockViewController",
    "The Touch ID authorized database has been updated. Please unlock with your Master Password.");
constexpr const char* kTouchIDReason = "unlock your vault with Touch ID";
constexpr const char* kWatchReason = "unlock your vault with Apple Watch";

QString trUnlock(const char* text) { return QCoreApplication::translate("VTMUnlockViewController", text); }

// "unlock-pole" becomes ":/unlock/unlock-pole.svg". The resource must be registered first, which
// is why both the pole and the controller call initUnlockResources in their constructors.
QIcon imageNamed(const QString& name) { return QIcon(QStringLiteral(":/unlock/%1.svg").arg(name)); }

// For the log only: domain, code and description separated by spaces, or "(null)" without an
// error.
std::string describe(const std::optional<orv::Error>& error) {
  return error ? error->domain + " " + std::to_string(error->code) + " " + error->localizedDescription : "(null)";
}
}  // namespace

// ---- The pole ----

VTMUnlockPoleView::VTMUnlockPoleView(QWidget* parent) : QLabel(parent) {
  initUnlockResources();
  // Read once: every frame of a turn paints it (the icon keeps its rendering of a size).
  icon_ = imageNamed(QStringLiteral("unlock-pole"));
  // This pixmap is not what gets painted, since paintEvent does not call QLabel's. It gives the
  // label its size hint.
  setPixmap(icon_.pixmap(QSize(110, 110), devicePixelRatioF()));
}

// Called by the property animation for each frame; update() only schedules the repaint.
void VTMUnlockPoleView::setRotation(double degrees) {
  rotation_ = degrees;
  update();
}

// Targets add up, so a forward turn followed by a reverse one returns the pole to where it began.
// From 0, a check aims at 180; if the wrong password arrives when the pole stands at 90, the new
// target is 180 - 180 = 0 and the pole swings back from 90.
void VTMUnlockPoleView::turn(bool reverse) {
  // Each turn starts where the pole stands and keeps its end; a new turn replaces a running one.
  // A turn asked for while one runs continues from where that one ends.
  const double from = animation_ ? target_ : rotation_;
  if (animation_) animation_->stop();
  target_ = from + (reverse ? -180.0 : 180.0);
  auto* animation = new QPropertyAnimation(this, "rotation", this);
  animation->setDuration(kPoleTurnMs);
  // Starts at the angle now shown, not at the old target, so that replacing a running turn causes
  // no jump.
  animation->setStartValue(rotation_);
  animation->setEndValue(target_);
  animation->setEasingCurve(QEasingCurve::InOutSine);
  animation_ = animation;
  // The animation deletes itself once it stops, by end or by stop(); animation_ is a QPointer and
  // turns null with it.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The pole stays at the angle it had reached; rotation_ is not moved on to the target.
void VTMUnlockPoleView::removeAllAnimations() {
  if (animation_) animation_->stop();
}

void VTMUnlockPoleView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Turned about the centre of the pole's frame.
  painter.translate(width() / 2.0, height() / 2.0);
  // The origin now lies at the centre, so the square is drawn from minus half its side: for a side
  // of 110, from (-55, -55).
  painter.rotate(rotation_);
  const int side = std::min(width(), height());
  icon_.paint(&painter, QRect(-side / 2, -side / 2, side, side));
}

// ---- The field's frame ----

VTMUnlockFieldContainer::VTMUnlockFieldContainer(QWidget* parent) : QWidget(parent) {}

// The mask has to be rebuilt at each size, as it is a fixed region in the widget's coordinates. It
// uses the same radius as the painted border, so the two must change together.
void VTMUnlockFieldContainer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Clips its content to its rounded bounds.
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kFieldCornerRadius, kFieldCornerRadius);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// Fills the frame with the base colour, which shows through the field because applyColors makes
// the field's own base transparent. The border is black with an alpha of 61: 0.24 * 255 + 0.5 =
// 61.7, cut to an integer.
void VTMUnlockFieldContainer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(palette().color(QPalette::Base));
  // A cosmetic pen of width 0 is one device pixel whatever the scale.
  QPen border(QColor(0, 0, 0, static_cast<int>(0.24 * 255 + 0.5)));
  border.setWidth(0);
  painter.setPen(border);
  // Inset by half a unit on each side, so that the line runs inside the widget's bounds instead of
  // being cut in half by them.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kFieldCornerRadius, kFieldCornerRadius);
}

// ---- The cover ----

VTMUnlockEffectView::VTMUnlockEffectView(QWidget* parent) : QWidget(parent) {
  // The opacity effect works on the view and its children as a whole, so one number fades
  // everything on the cover. The widget owns the effect and deletes it.
  auto* effect = new QGraphicsOpacityEffect(this);
  effect->setOpacity(1.0);
  setGraphicsEffect(effect);
}

// Without an effect the view is painted opaque, hence 1.0. The getter also matters to the
// animations, which have no start value and read their start from here.
double VTMUnlockEffectView::alphaValue() const {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

void VTMUnlockEffectView::setAlphaValue(double alpha) {
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) effect->setOpacity(alpha);
}

void VTMUnlockEffectView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

// ---- The controller ----

VTMUnlockViewController::VTMUnlockViewController(std::shared_ptr<VTStore> store,
                                                 std::shared_ptr<const ShellContext> context, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      context_(std::move(context)),
      ui_(std::make_unique<Ui::VTMUnlockViewController>()) {
  initUnlockResources();
  ui_->setupUi(this);
  // A shortcut to a widget of the form; the widget tree owns it, so it is not deleted here.
  masterPasswordTextField_ = ui_->masterPasswordTextField;
  QNAMakeSecretField(masterPasswordTextField_);
  // Identity, not equality: any other store is a backup's.
  backupViewMode_ = store_ != context_->manager()->currentStore();
  viewDidLoad();
}

// Ends the token before the members and child objects are destroyed. The finished slot of the
// unlock animation tests it before it calls the owner's handlers.
VTMUnlockViewController::~VTMUnlockViewController() { lifetime_.end(); }

// Brings the form into its first state and then connects the signals. It runs once, from the
// constructor, when the owner's handlers are not set yet; the first automatic action therefore
// waits for a reset or for the application to become active.
void VTMUnlockViewController::viewDidLoad() {
  QN_log(kModule, "viewDidLoad");
  // Hidden before applyColors runs, because the label's colour is chosen by whether this
  // background is hidden.
  ui_->alertBackground->hide();
  ui_->alertBackground->setBackgroundColor(QN_colorWithCode(kAlertBackgroundCode));
  ui_->alertBackground->setCornerRadius(kAlertCornerRadius);
  ui_->alertBackground->setMouseDownCanMoveWindow(false);
  ui_->visualEffectView->setAlphaValue(1.0);
  ui_->backgroundGraphView->setPixmap(
      imageNamed(QStringLiteral("unlock-background")).pixmap(QSize(kLockedSide, kLockedSide), devicePixelRatioF()));
  // The placeholder is a label of its own, so clicks on it have to pass through to what lies
  // beneath.
  ui_->placeholderLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  ui_->progressIndicator->hide();
  ::setText(ui_->masterPasswordAlertLabel, QString());
  applyColors();

  // Return checks the password whatever the field holds (a check already running only turns the pole).
  connect(masterPasswordTextField_, &QLineEdit::returnPressed, this, [this] { checkMasterPassword(); });
  connect(masterPasswordTextField_, &QLineEdit::textChanged, this, [this] { resetButtonState(); });
  connect(ui_->unlockButton, &QPushButton::clicked, this, [this] { unlockButtonPressed(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) applicationDidBecomeActive();
  });
  // The image name is still empty here, so this first call always sets an icon.
  resetButtonState();
}

void VTMUnlockViewController::applyColors() {
  // The label's colour follows its state: white on the red alert, else the secondary text colour.
  QPalette label = ui_->masterPasswordAlertLabel->palette();
  // isHidden() rather than isVisible(): a view whose window is not shown yet is not visible, even
  // when the alert has been shown explicitly.
  const bool onAlert = !ui_->alertBackground->isHidden();
  label.setColor(QPalette::WindowText, onAlert ? QColor(Qt::white) : palette().color(QPalette::PlaceholderText));
  ui_->masterPasswordAlertLabel->setPalette(label);
  QPalette placeholder = ui_->placeholderLabel->palette();
  placeholder.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
  ui_->placeholderLabel->setPalette(placeholder);
  QPalette field = masterPasswordTextField_->palette();
  // A read-only field is still enabled for Qt and would keep its normal text colour, so the
  // disabled colour is set by hand. That is why setFieldEditable calls this method after each
  // change.
  const bool editable = !masterPasswordTextField_->isReadOnly();
  field.setColor(QPalette::Text, editable ? palette().color(QPalette::Active, QPalette::Text)
                                          : palette().color(QPalette::Disabled, QPalette::Text));
  field.setColor(QPalette::Base, Qt::transparent);
  masterPasswordTextField_->setPalette(field);
  ui_->progressIndicator->setColor(palette().color(QPalette::PlaceholderText));
}

// Colours set by applyColors are fixed values that would not follow a new theme. It sets palettes
// on child widgets only, so it does not trigger this handler again.
void VTMUnlockViewController::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyColors();
}

void VTMUnlockViewController::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  QN_log(kModule, "viewDidDisappear");
  ui_->poleView->removeAllAnimations();
}

QWidget* VTMUnlockViewController::ownerWindow() const {
  // The view as a window of its own (no owner) changes no window frame.
  QWidget* top = window();
  return top == this ? nullptr : top;
}

// Goes through the underscore variant, which leaves defaultActionPerformed_ as it is. Coming back
// to the application therefore refreshes the flags and empties the field, but does not bring up a
// second prompt if the first action has already run.
void VTMUnlockViewController::applicationDidBecomeActive() {
  _resetToLockedStateAnimated(false);
  performDefaultAction();
}

void VTMUnlockViewController::chooseFirstResponder() {
  masterPasswordTextField_->setFocus(Qt::OtherFocusReason);
  QN_becomeFirstResponder(masterPasswordTextField_);
}

// A missing store counts as locked.
bool VTMUnlockViewController::unlocked() const { return store_ && store_->state() == VTStoreStateUnlocked; }

void VTMUnlockViewController::startAnimation(bool reverse) { ui_->poleView->turn(reverse); }

// Typed text wins over Touch ID, and Touch ID over the Watch, in the same order as
// unlockButtonPressed; keep the two in step or the image will promise another action than the
// click performs. With Touch ID allowed, an empty field shows "button-touch-id" and the first
// letter typed switches to "unlock-button-go".
void VTMUnlockViewController::resetButtonState() {
  const bool hasText = !masterPasswordTextField_->text().isEmpty();
  QString name = QString::fromLatin1(kImageGo);
  if (!hasText && allowsTouchID_)
    name = QString::fromLatin1(kImageTouchID);
  else if (!hasText && allowsWatch_)
    name = QString::fromLatin1(kImageWatch);
  ui_->unlockButton->show();
  // Runs at each keystroke, so the icon is built only when the name changes.
  if (name != unlockButtonImageName_) {
    unlockButtonImageName_ = name;
    ui_->unlockButton->setIcon(imageNamed(name));
  }
  ui_->placeholderLabel->setHidden(hasText);
}

// The flag is cleared before performDefaultAction, which would otherwise return at once from the
// second reset on.
void VTMUnlockViewController::resetToLockedStateAnimated(bool animated) {
  _resetToLockedStateAnimated(animated);
  defaultActionPerformed_ = false;
  performDefaultAction();
}

void VTMUnlockViewController::_resetToLockedStateAnimated(bool animated) {
  // The stored biometric unlock belongs to the main vault's service, so a backup is opened by
  // password alone. With both flags false the default action is to focus the field.
  if (backupViewMode_) {
    allowsTouchID_ = false;
    allowsWatch_ = false;
  } else {
    auto unlocker = context_->unlocker();
    allowsTouchID_ = unlocker->shouldTryBiometricsUnlock();
    allowsWatch_ = unlocker->shouldTryWatchUnlock();
  }
  QN_log(kModule, "_allowsTouchID: %d, _allowsWatch: %d", allowsTouchID_ ? 1 : 0, allowsWatch_ ? 1 : 0);
  // Wiped after the flags are set and before the button is updated: the image depends on both the
  // flags and an empty field.
  QNAWipeSecretField(masterPasswordTextField_);
  setFieldEditable(true);
  resetButtonState();

  QWidget* window = ownerWindow();
  if (!window) {
    ui_->visualEffectView->setAlphaValue(1.0);
    return;
  }
  // The screen's size only: its origin is not added.
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  const QRect screenFrame = screen ? screen->geometry() : QRect(0, 0, 2 * kLockedSide, 2 * kLockedSide);
  // Centres the square: on a screen of 1920 x 1080, x = 960 - 220 = 740 and y = 540 - 220 = 320.
  const QRect locked(screenFrame.width() / 2 - kLockedSide / 2, screenFrame.height() / 2 - kLockedSide / 2,
                     kLockedSide, kLockedSide);
  // Must come before the geometry changes. After an unlock the minimum width is 700, and the
  // window could not shrink to 440 while that holds.
  window->setMinimumSize(kLockedSide, kLockedSide);
  if (!animated) {
    ui_->visualEffectView->setAlphaValue(1.0);
    window->setGeometry(locked);
    return;
  }
  // Neither animation has a start value, so each begins at the property's value when the group
  // starts. Given the group as parent, they join it and run together.
  auto* group = new QParallelAnimationGroup(this);
  auto* alpha = new QPropertyAnimation(ui_->visualEffectView, "alphaValue", group);
  alpha->setDuration(kFrameAnimationMs);
  alpha->setEndValue(1.0);
  auto* frame = new QPropertyAnimation(window, "geometry", group);
  frame->setDuration(kFrameAnimationMs);
  frame->setEndValue(locked);
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Three conditions stop it: an inactive application, an action already taken since the last reset,
// or an unlocked store. The flag is set only after these tests, so a reset in the background still
// leaves the action for the moment the application becomes active.
void VTMUnlockViewController::performDefaultAction() {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive || defaultActionPerformed_ || unlocked()) return;
  defaultActionPerformed_ = true;
  if (allowsTouchID_)
    startTouchIDUnlock();
  else if (allowsWatch_)
    startWatchUnlock();
  else
    chooseFirstResponder();
}

void VTMUnlockViewController::unlockButtonPressed() {
  if (!masterPasswordTextField_->text().isEmpty())
    checkMasterPassword();
  else if (allowsTouchID_)
    startTouchIDUnlock();
  else if (allowsWatch_)
    startWatchUnlock();
}

// The field is read-only while the prompt is up and becomes editable again on each outcome except
// an unlock. A cancelled prompt thus gives the field back without an alert.
void VTMUnlockViewController::startTouchIDUnlock() {
  QN_log(kModule, "startTouchIDUnlock");
  std::shared_ptr<orv::LAContext> context = orv::makeLAContext();
  setFieldEditable(false);
  // The view may be gone when the reply comes. The pointer is only tested on the main thread,
  // where the view is destroyed.
  QPointer<VTMUnlockViewController> self(this);
  context->evaluatePolicy(
      orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, kTouchIDReason,
      [self, context](bool success, std::optional<orv::Error> error) {
        // On the authentication's own thread.
        QN_log(kModule, "evaluatePolicy completed: %d, %s", success ? 1 : 0, describe(error).c_str());
        if (error) QN_LOG_ERROR(kModule, describe(error).c_str());
        // Read here, from the context that made this evaluation; the lambda's copy of the shared
        // pointer keeps it alive until then.
        std::optional<orv::Bytes> domainState = context->evaluatedPolicyDomainState();
        orv::runOnMain([self, success, domainState] {
          if (!self) return;
          if (success) {
            // A successful verification alone does not open the vault: the service must also
            // accept it together with the domain state.
            if (self->context_->unlocker()->tryAutoUnlockBiometricsVerified(true, domainState)) {
              self->startAnimation(false);
              self->unlockVerificationCompleted();
              return;
            }
            const orv::Value stored = self->context_->sensitiveSettings()->evaluatedPolicyDomainState();
            // A missing value on either side counts as changed. If both exist and are equal, the
            // unlock failed for another reason, and the field opens again without the Touch ID
            // message.
            const bool same = stored.isData() && domainState && stored.data() == *domainState;
            if (!same) self->showAlertText(trUnlock(kTouchIDUpdated));
          }
          self->setFieldEditable(true);
        });
      });
}

// Follows startTouchIDUnlock, but there is no domain state to pass on or compare, so a refusal
// shows no message.
void VTMUnlockViewController::startWatchUnlock() {
  std::shared_ptr<orv::LAContext> context = orv::makeLAContext();
  setFieldEditable(false);
  QPointer<VTMUnlockViewController> self(this);
  context->evaluatePolicy(orv::LAPolicy::DeviceOwnerAuthenticationWithWatch, kWatchReason,
                          [self, context](bool success, std::optional<orv::Error> error) {
                            (void)context;  // kept alive until its reply
                            if (error) QN_LOG_ERROR(kModule, describe(error).c_str());
                            orv::runOnMain([self, success] {
                              if (!self) return;
                              if (success &&
                                  self->context_->unlocker()->tryAutoUnlockBiometricsVerified(true, std::nullopt)) {
                                self->startAnimation(false);
                                self->unlockVerificationCompleted();
                                return;
                              }
                              self->setFieldEditable(true);
                            });
                          });
}

void VTMUnlockViewController::setFieldEditable(bool editable) {
  masterPasswordTextField_->setReadOnly(!editable);
  applyColors();
}

void VTMUnlockViewController::setVerifying(bool verifying) {
  ui_->progressIndicator->setVisible(verifying);
  if (verifying)
    ui_->progressIndicator->startAnimation();
  else
    ui_->progressIndicator->stopAnimation();
}

// The background is shown before applyColors, which then picks white for the label.
void VTMUnlockViewController::showAlertText(const QString& text) {
  ::setText(ui_->masterPasswordAlertLabel, text);
  ui_->alertBackground->show();
  applyColors();
}

// The pole turns even when a check is already running. The read-only flag is also set during a
// Touch ID or Watch prompt, so Return starts no password check then either.
void VTMUnlockViewController::checkMasterPassword() {
  startAnimation(false);
  if (masterPasswordTextField_->isReadOnly()) return;  // a check is running
  setFieldEditable(false);
  ui_->alertBackground->hide();
  ::setText(ui_->masterPasswordAlertLabel, trUnlock(kVerifying));
  applyColors();
  setVerifying(true);

  orv::SecretString password = QNATakeSecret(masterPasswordTextField_);

  // The answer may come after the view is destroyed, so the callbacks below hold this pointer and
  // not the view itself.
  QPointer<VTMUnlockViewController> self(this);
  if (password.empty()) {
    // Set-up never seals a vault with the empty password, and the key derivation is not asked for one: the
    // check ends as a wrong password, on the next turn of the loop like any other answer.
    QTimer::singleShot(0, this, [this] { passwordCheckEnded(VTStoreWrongPasswordError()); });
    return;
  }
  if (backupViewMode_) {
    if (!store_) {
      passwordCheckEnded(VTStoreWrongPasswordError());
      return;
    }
    // A backup's window fills as the vault's does: what its first fill needs is readied meanwhile.
    context_->unlocker()->startUnlockPreparation();
    // The error is packed into a result before the hop, since the callback gets it by reference
    // and the main thread runs later.
    store_->unlockWithMasterPassword(
        std::move(password),
        [self](bool success, const std::optional<orv::Error>& error, const std::optional<orv::SecretBytes>&) {
          // On the store's queue.
          orv::runOnMain([self, outcome = VTStoreUnlockResult(success, error)] {
            if (self) self->passwordCheckEnded(outcome);
          });
        });
    return;
  }
  context_->unlocker()->unlockMainStoreWithPassword(
      std::move(password), [self, defaults = context_->defaults](bool success, const std::optional<orv::Error>& error) {
        // On the main thread.
        if (success) defaults()->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
        if (self) self->passwordCheckEnded(VTStoreUnlockResult(success, error));
      });
}

// Three ways out. Success empties the field and starts the fade. A wrong password leads to the
// shake, whose end makes the field editable. Any other error leaves the field read-only, because
// another password would not help.
void VTMUnlockViewController::passwordCheckEnded(const orv::Result<void>& outcome) {
  setVerifying(false);
  if (outcome) {
    QNAWipeSecretField(masterPasswordTextField_);
    ::setText(ui_->masterPasswordAlertLabel, QString());
    unlockVerificationCompleted();
    return;
  }
  if (!VTIsWrongPassword(outcome.error())) {
    showDamagedVaultAlert(QString::fromStdString(outcome.error().localizedDescription));
    return;
  }
  shakePasswordField();
  // Takes back the forward turn that checkMasterPassword began, so the pole ends where it stood
  // before the attempt.
  startAnimation(true);
  showAlertText(trUnlock(kWrongPassword));
}

void VTMUnlockViewController::shakePasswordField() {
  QLineEdit* field = masterPasswordTextField_;
  // The resting place, to which the last step returns. It is right only while the field is not
  // moving, and the read-only flag, lifted at the end of the shake, keeps another check from
  // starting one meanwhile.
  const QPoint origin = field->pos();
  auto* shake = new QSequentialAnimationGroup(this);
  const struct {
    int ms;
    int dx;
  } steps[] = {{kShakeOutMs, -kShakeOffset}, {kShakeAcrossMs, kShakeOffset}, {kShakeOutMs, 0}};
  // Only end values are given, so each step starts where the one before ended. With the field at x
  // = 100 it goes 100, 85, 115, 100.
  for (const auto& step : steps) {
    auto* move = new QPropertyAnimation(field, "pos", shake);
    move->setDuration(step.ms);
    move->setEndValue(origin + QPoint(step.dx, 0));
    shake->addAnimation(move);
  }
  QPointer<QLineEdit> guarded(field);
  connect(shake, &QAbstractAnimation::finished, this, [this, guarded] {
    if (!guarded) return;
    setFieldEditable(true);
    // Selects whatever text the field holds, so that typing replaces it.
    guarded->selectAll();
  });
  shake->start(QAbstractAnimation::DeleteWhenStopped);
}

void VTMUnlockViewController::showDamagedVaultAlert(const QString& errorDescription) {
  showAlertText(trUnlock(kDamaged));
  QNAAlert alert;
  alert.style = QNAAlert::Style::Critical;
  alert.messageText = trUnlock(kDamagedMessage);
  alert.informativeText = errorDescription;
  alert.buttonTitles = {trUnlock(kQuit), trUnlock(kShowBackups)};
  // Copied for the alert's callback, which captures no pointer to this view and so does not depend
  // on it being alive.
  std::shared_ptr<ShellProcess> process = process_;
  // The field stays read-only until the process ends, or a restore from the backup list relaunches it.
  std::function<void()> showBackups = showBackups_;
  if (!showBackups)
    showBackups = [context = context_] {
      VTMBackupWindowController::show(std::make_shared<VTMPreferencesServices>(nullptr, context));
    };
  QNAPresenters::alerts().presentAlert(window(), alert, [process, showBackups, defaults = context_->defaults](int button) {
    // Buttons count from 0 in the order of the titles: 1 is "Show Backups", and any other value
    // takes the path of "Quit".
    if (button == 1) return showBackups();
    defaults()->setSetupCompleted(false);
    // Written out before the exit below, as the process may end without any further clean-up.
    orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->synchronize();
    if (process) {
      process->exit(0);
    } else {
      // _Exit runs no destructors or exit handlers and need not flush open streams, so buffered
      // output is flushed first.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  });
}

// The order is part of the contract with the owner: will-start handler, frame query, animation
// start, unlocked handler, and the did-complete handler at the end. The owner can thus prepare its
// content before the frame is asked for.
void VTMUnlockViewController::unlockVerificationCompleted() {
  if (unlockAnimationWillStartHandler_) unlockAnimationWillStartHandler_();
  auto* group = new QParallelAnimationGroup(this);
  auto* alpha = new QPropertyAnimation(ui_->visualEffectView, "alphaValue", group);
  alpha->setDuration(kFrameAnimationMs);
  alpha->setEndValue(0.0);
  // Guarded, as the owner's window can close while the animation runs. Without an owner's window
  // only the cover fades.
  QPointer<QWidget> window = ownerWindow();
  // Asked once, as the animation is set up.
  const std::optional<QRect> unlockedFrame =
      windowFrameAfterUnlock_ ? std::optional<QRect>(windowFrameAfterUnlock_()) : std::nullopt;
  if (window && unlockedFrame) {
    auto* frame = new QPropertyAnimation(window.data(), "geometry", group);
    frame->setDuration(kFrameAnimationMs);
    frame->setEndValue(*unlockedFrame);
  }
  const auto alive = lifetime_.weak();
  connect(group, &QAbstractAnimation::finished, this, [this, alive, window] {
    if (!alive) return;
    // Raised only at the end: a minimum width of 700 set earlier would make the 440 window jump
    // instead of growing.
    if (window) window->setMinimumSize(kUnlockedMinimumWidth, kUnlockedMinimumHeight);
    if (unlockAnimationDidCompleteHandler_) unlockAnimationDidCompleteHandler_();
  });
  QElapsedTimer started;
  started.start();
  QPointer<QParallelAnimationGroup> running(group);
  group->start(QAbstractAnimation::DeleteWhenStopped);
  // The handler runs synchronously and may take long or delete this view, which would delete the
  // group too and turn running null. The lines after it therefore use local variables only.
  if (unlockedHandler_) unlockedHandler_();
  // The window filled itself meanwhile: the animation takes its first step now, at the time already gone,
  // rather than after the animation timer's start (two turns of the loop, then a 16 ms tick), so the window
  // starts to grow and the cover to fade as soon as there is something to show. Its end stays with the timer.
  if (running && running->state() == QAbstractAnimation::Running) {
    // Capped at 199, one below the duration, so the group cannot finish inside this call. If the
    // handler took 50 ms the animation moves to 50; if it took 350 ms it moves to 199 and the
    // timer delivers the end.
    const int gone = static_cast<int>(std::min<qint64>(started.elapsed(), kFrameAnimationMs - 1));
    // Moves only forward: if the handler let the event loop run, the animation may already be
    // further on.
    if (gone > running->currentTime()) running->setCurrentTime(gone);
  }
}
