/*
 * Shows the fields of a vault item as rows of a floating panel and types a chosen row's value into
 * the window that has the focus. configureWithItem fills two parallel lists, the cells and their
 * plain values, and row clicks and function keys both reach autoTypeWithIndex with an index into
 * them. One timer renews the one-time code while another polls Alt to unmask secret rows. The key
 * listener and timers stop when the window closes, and the panel closes itself when a store
 * notification names its item.
 */
#include "shell/axfill/VTMInputHelpWindowController.h"

#include <QCursor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "kit/QNString.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/axfill/VTMGlobalKeyMonitor.h"
#include "shell/axfill/VTMKeyboardHelper.h"
#include "ui_VTMInputHelpWindowController.h"
#include "ui_VTMInputHelperCell.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTStore.h"

namespace {
constexpr int kPointerOffset = 25;
constexpr int kVerticalPadding = 12;
constexpr int kMaximumWidth = 1000;
constexpr int kModifierPollMs = 100;

// Gives nothing when the item has no extra fields, lacks this key or holds something other than a
// string under it. Callers then leave the row out, unlike a missing main field, which gets a
// disabled row.
std::optional<std::string> otherField(const VTItem& item, const char* key) {
  const auto& fields = item.otherFields();
  if (!fields) return std::nullopt;
  const orv::Value* value = fields->find(key);
  if (!value || !value->isString()) return std::nullopt;
  return value->string();
}

// The length is counted in UTF-16 units and not in the bytes of the std::string: "é" is two bytes
// but one unit.
QString maskedValue(const std::string& value) {
  return QString::fromStdString(VTMaskedStringOfLength(static_cast<std::int64_t>(QNUTF16Length(value))));
}
}  // namespace

void VTMPlaceWindowBesidePointer(QWidget* window) {
  const QSize size = window->size();
  const QPoint mouse = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(mouse);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect screenFrame = screen ? screen->geometry() : QRect();
  // Relative to the screen's own corner, so the comparison with its width also holds on a second
  // monitor. With a screen starting at x 1920, a pointer at 2000 counts as 80. For a 300 by 100
  // window on a 1920 wide screen at the origin, a pointer at 800, 500 puts it at 825, 450; at
  // 1700, 500 it would reach 2000, so it goes to 1400, 500.
  const QPoint onScreen = mouse - screenFrame.topLeft();
  // To the right of the pointer and centred on it, or to its left when it would leave the screen.
  if (onScreen.x() + size.width() > screenFrame.width())
    window->move(mouse.x() - size.width(), mouse.y());
  else
    window->move(mouse.x() + kPointerOffset, mouse.y() - size.height() / 2);
}

// ---- The row ----

VTMInputHelperCell::VTMInputHelperCell(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VTMInputHelperCell>()) {
  ui_->setupUi(this);
  // The button lies over the labels to catch clicks anywhere in the row, and must be transparent
  // for the text below to show.
  ui_->button->raise();
  ui_->button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(13);
  mono.setWeight(QFont::Medium);
  ui_->valueLabel->setFont(mono);
  QFont small = ui_->titleLabel->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  ui_->titleLabel->setFont(small);
  ui_->titleLabel->setForegroundRole(QPalette::PlaceholderText);
  ui_->fnLabel->setForegroundRole(QPalette::PlaceholderText);
}

VTMInputHelperCell::~VTMInputHelperCell() = default;
QLabel* VTMInputHelperCell::titleLabel() const { return ui_->titleLabel; }
QLabel* VTMInputHelperCell::valueLabel() const { return ui_->valueLabel; }
QLabel* VTMInputHelperCell::fnLabel() const { return ui_->fnLabel; }
QPushButton* VTMInputHelperCell::button() const { return ui_->button; }

void VTMInputHelperCell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ui_->button->setGeometry(rect());  // the whole row is the click target
}

// ---- The panel ----

VTMInputHelpWindowController::VTMInputHelpWindowController(std::shared_ptr<const ShellContext> context)
    : VTMWindowController(new QWidget),
      context_(std::move(context)),
      keyboard_(&context_->keyboard()),
      ui_(std::make_unique<Ui::VTMInputHelpWindowController>()) {
  // The panel style first: it looks for its own helper among the window's children, which must not hold
  // the form's layout yet.
  VTMApplyStandardUtilityPanelStyle(window(), true);
  ui_->setupUi(window());
  window()->setObjectName(QStringLiteral("inputHelperWindow"));
  ui_->unavailableLabel->setText(tr("Typing into other applications is not available on this desktop."));
  // This label's height is added to the panel in configureWithItem, so its visibility has to be
  // settled before then.
  ui_->unavailableLabel->setVisible(!keyboard_->available());
  const auto alive = lifetime_.weak();
  auto closeIf = [this, alive](bool matches) {
    if (alive && matches) close();
  };
  // The vault's notifications may come from its queue: the check runs on the main thread.
  orv::NotificationCenter& notifications = context_->notifications();
  // The object is copied out of the notification because the check may run after this callback has
  // returned. item_ is read only inside the main-thread part, and items are matched by pointer,
  // not by content.
  observers_.push_back(notifications.addObserver(
      kVTStoreDidRemoteItemNotification, {}, [this, alive, closeIf](const orv::Notification& notification) {
        auto object = notification.object;
        orv::runOnMain(alive, [this, closeIf, object] { closeIf(item_ && object.get() == item_.get()); });
      }));
  observers_.push_back(notifications.addObserver(
      kVTStoreDidUpdateItemsNotification, {}, [this, alive, closeIf](const orv::Notification& notification) {
        auto items = VTStoreNotificationItems(notification);
        orv::runOnMain(alive, [this, closeIf, items] {
          closeIf(item_ && std::find(items.begin(), items.end(), item_) != items.end());
        });
      }));
}

VTMInputHelpWindowController::~VTMInputHelpWindowController() {
  // Ending the lifetime comes first, so checks already queued for the main thread and key
  // callbacks still under way find it over and leave this object alone.
  lifetime_.end();
  observers_.clear();
  removeMonitors();
}

// Takes the first 13 observed keys, F1 to F13, and leaves out Escape, which closes the panel. The
// order matters: a key's position here is the row it types.
const std::vector<std::uint32_t>& VTMInputHelpWindowController::fnKeys() {
  static const std::vector<std::uint32_t> keys(VTMGlobalKeyMonitor::observedKeysyms().begin(),
                                               VTMGlobalKeyMonitor::observedKeysyms().begin() + 13);
  return keys;
}

// Appends one entry to cells_ and one to values_ on both paths, which keeps their indexes equal. A
// missing value gets an empty string and a disabled button; an empty string passed as a value
// keeps the button enabled, which the one-time-code row relies on.
VTMInputHelperCell* VTMInputHelpWindowController::addCellWithTitle(const QString& title,
                                                                  const std::optional<std::string>& value,
                                                                  bool sensitive) {
  auto* cell = new VTMInputHelperCell(ui_->stackView);
  const int index = static_cast<int>(cells_.size());
  cell->setObjectName(QStringLiteral("inputHelperCell%1").arg(index + 1));
  cell->titleLabel()->setText(title);
  cell->button()->setAccessibleName(title);
  if (value) {
    // The cell remembers this choice, and optionKeyEvent later uses it to pick the rows to reveal.
    // The plain value is stored in values_ either way, so typing does not depend on the mask.
    cell->setShouldMask(sensitive && maskPassword_);
    cell->valueLabel()->setText(cell->shouldMask() ? maskedValue(*value) : QString::fromStdString(*value));
    values_.push_back(*value);
  } else {
    cell->valueLabel()->clear();
    cell->button()->setEnabled(false);
    values_.push_back(std::string());
  }
  cell->button()->setProperty("tag", index);
  connect(cell->button(), &QPushButton::clicked, this, [this, index] { autoType(index); });
  cell->fnLabel()->setText(QStringLiteral("F%1").arg(index + 1));
  cells_.push_back(cell);
  static_cast<QVBoxLayout*>(ui_->stackView->layout())->addWidget(cell);
  return cell;
}

void VTMInputHelpWindowController::configureWithItem(const std::shared_ptr<VTItem>& item) {
  item_ = item;
  values_.clear();
  cells_.clear();
  otpCell_ = nullptr;
  otpURL_.reset();
  // Adds no row for a missing or empty URL. The row's entry in values_ stays empty, as the code
  // changes with time and is read from code_ when it is typed.
  auto addOTP = [this](const std::optional<std::string>& url) {
    if (!url || url->empty()) return;
    otpURL_ = url;
    otpCell_ = addCellWithTitle(tr("One-Time Password"), std::string(), false);
    period_ = VTOneTimePassword::otpPeriodWithURL(url);
    // generateCode divides by the period and gives up when it is not positive, so 30 seconds
    // stands in for an unusable one.
    if (period_ <= 0) period_ = 30;
    // Run once before the timer starts, or the row would stay blank for the first second.
    generateCode();
    updateLabelAnimated(false);
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] {
      generateCode();
      updateLabelAnimated(true);
    });
    timer_->start();
  };
  if (item) {
    // The kind decides which static_cast is valid, so a new case must cast to the class that
    // really has that kind. The order of the calls sets the function keys: for a login F1 is the
    // user name, F2 the password and F3 the code, if there is one.
    switch (item->itemClass().kind()) {
      case VTItemKind::Login: {
        auto& login = static_cast<VTLoginItem&>(*item);
        addCellWithTitle(tr("Username"), login.username(), false);
        addCellWithTitle(tr("Password"), login.password(), true);
        addOTP(login.otpURL());
        break;
      }
      case VTItemKind::Password:
        addCellWithTitle(tr("Password"), static_cast<VTPasswordItem&>(*item).password(), true);
        break;
      case VTItemKind::BankCard: {
        auto& card = static_cast<VTBankCardItem&>(*item);
        addCellWithTitle(tr("Card Number"), card.cardNumber(), true);
        addCellWithTitle(tr("Expiry Date Month"), card.formattedCardExpiryDateMonth(), false);
        addCellWithTitle(tr("Expiry Date Year"), card.formattedCardExpiryDateYearTwoNumber(), false);
        addCellWithTitle(tr("Expiry Date Year (Full)"), card.formattedCardExpiryDateYear(), false);
        addCellWithTitle(tr("CVV"), card.cardVerificationCode(), true);
        if (auto address = otherField(card, "billingAddress")) {
          // Each line of the address becomes its own row with the same title, so the lines can be
          // typed into separate fields.
          if (auto lines = trimmedComponentsSeparatedByString(*address, "\n", 0))
            for (const auto& line : *lines) addCellWithTitle(tr("Billing Address"), line, false);
        }
        break;
      }
      case VTItemKind::BankAccount: {
        auto& account = static_cast<VTBankAccountItem&>(*item);
        addCellWithTitle(tr("Account Number"), account.accountNumber(), true);
        if (auto swift = otherField(account, "swift")) addCellWithTitle(tr("SWIFT"), swift, false);
        if (auto iban = otherField(account, "iban")) addCellWithTitle(tr("IBAN"), iban, false);
        if (auto routing = otherField(account, "routingNumber")) addCellWithTitle(tr("Routing Number"), routing, false);
        break;
      }
      case VTItemKind::Identification:
        addCellWithTitle(tr("Identification Number"),
                         static_cast<VTIdentificationItem&>(*item).identificationNumber(), false);
        break;
      case VTItemKind::SoftwareLicense: {
        auto& licence = static_cast<VTSoftwareLicenseItem&>(*item);
        addCellWithTitle(tr("Key"), licence.key(), false);
        addCellWithTitle(tr("Licensed to"), licence.licensedTo(), false);
        break;
      }
      case VTItemKind::Server: {
        auto& server = static_cast<VTServerItem&>(*item);
        addCellWithTitle(tr("SSH Password"), server.sshPassword(), true);
        addOTP(server.sshOTPURL());
        break;
      }
      default:
        break;
    }
  }
  // Reached with a null item or a kind that has no case above. No monitors are installed then.
  if (cells_.empty()) {
    close();
    return;
  }
  // isVisibleTo is used because the window may not be on screen yet, when isVisible would be false
  // even for a label that is going to show.
  const int height = kRowHeight * static_cast<int>(cells_.size()) + kVerticalPadding +
                     (ui_->unavailableLabel->isVisibleTo(window()) ? ui_->unavailableLabel->sizeHint().height() : 0);
  // Equal minimum and maximum heights fix the height, leaving only the width free, from kWidth to
  // 1000. The resize comes before the placement, which reads the window's size.
  window()->setMinimumSize(kWidth, height);
  window()->setMaximumSize(kMaximumWidth, height);
  window()->resize(kWidth, height);
  VTMPlaceWindowBesidePointer(window());
  installMonitors();
}

bool VTMInputHelpWindowController::eventFilter(QObject* watched, QEvent* event) {
  // A closed panel stops its timer and hears no more keys.
  if (watched == window() && event->type() == QEvent::Close) removeMonitors();
  return VTMWindowController::eventFilter(watched, event);
}

void VTMInputHelpWindowController::installMonitors() {
  const auto alive = lifetime_.weak();
  keyMonitor_ = &context_->keyMonitor();
  // The monitor delivers to a copy of its listener list, so this can still be called for a key
  // whose earlier listener removed it. The lifetime check comes before any use of the panel for
  // that reason.
  keyListener_ = keyMonitor_->addListener([this, alive](std::uint32_t keysym) {
    if (!alive) return;
    if (keysym == VTMGlobalKeyMonitor::kEscapeKeysym)
      close();
    else
      fnKeyEvent(keysym);
  });
  if (maskPassword_) {
    // Alt held anywhere reveals the secret rows: the pointer's modifier state, read ten times a second.
    modifierPoll_ = new QTimer(this);
    modifierPoll_->setInterval(kModifierPollMs);
    // The modifier state is queried from the window system because key events go to the focused
    // application, not to this panel.
    connect(modifierPoll_, &QTimer::timeout, this, [this] {
      optionKeyEvent(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
    });
    modifierPoll_->start();
  }
}

void VTMInputHelpWindowController::removeMonitors() {
  // Tokens start at 1, so 0 means no listener. Resetting it lets this run on close and again in
  // the destructor, where the second run removes nothing.
  if (keyListener_) keyMonitor_->removeListener(keyListener_);
  keyListener_ = 0;
  keyMonitor_ = nullptr;
  if (modifierPoll_) modifierPoll_->stop();
  if (timer_) timer_->stop();
}

void VTMInputHelpWindowController::fnKeyEvent(std::uint32_t keysym) {
  const auto& keys = fnKeys();
  // The position in the list is the row index: F3 is at position 2 and types the third row. A key
  // beyond the last row is dropped by the range check in autoTypeWithIndex.
  auto it = std::find(keys.begin(), keys.end(), keysym);
  if (it == keys.end()) return;
  // The window that has the focus when the key comes up is the one typed into.
  autoTypeWithIndex(static_cast<int>(it - keys.begin()), keyboard_->focusedWindow());
}

void VTMInputHelpWindowController::autoType(int index) {
  // The panel never takes the focus, so the window the user works in still has it.
  const std::uint64_t target = keyboard_->focusedWindow();
  // The target is taken during the click, but typing waits until the click has been handled. With
  // this as the timer's context, the call is dropped if the panel is destroyed first.
  QTimer::singleShot(0, this, [this, index, target] { autoTypeWithIndex(index, target); });
}

// Both ways of choosing a row end here. The index is checked against the present rows, as a
// deferred click may arrive after they have changed, and an empty value, such as a missing field
// or a code that could not be made, types nothing.
void VTMInputHelpWindowController::autoTypeWithIndex(int index, std::optional<std::uint64_t> targetWindow) {
  if (index < 0 || index >= static_cast<int>(values_.size())) return;
  const std::string value = cells_[static_cast<std::size_t>(index)] == otpCell_ ? code_ : values_[static_cast<std::size_t>(index)];
  if (value.empty()) return;
  // Choosing a row counts as using the item, even when the keyboard turns out to be unavailable or
  // typing fails.
  if (item_) context_->recentlyUsed()->usedItem(item_);
  if (!keyboard_->available()) return;  // the panel says so
  const std::uint64_t target = targetWindow.value_or(keyboard_->focusedWindow());
  if (!keyboard_->typeOrPasteString(value, target)) return;
  // A server password or code is followed by Return in the same window, but only after the typing
  // succeeded. With a single row the job is done and the panel closes; with a code row as well it
  // stays open for the second step.
  if (item_ && item_->itemClass().kind() == VTItemKind::Server) {
    keyboard_->typeReturn(target);
    if (cells_.size() == 1) close();
  }
}

void VTMInputHelpWindowController::optionKeyEvent(bool pressed) {
  // The poll reports the state ten times a second, so only a change from the last one goes on to
  // rewrite the labels.
  if (!maskPassword_ || pressed == optionPressed_) return;
  optionPressed_ = pressed;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (!cells_[i]->shouldMask()) continue;
    cells_[i]->valueLabel()->setText(pressed ? QString::fromStdString(values_[i]) : maskedValue(values_[i]));
  }
}

void VTMInputHelpWindowController::generateCode() {
  if (!otpURL_ || period_ <= 0) return;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Whole periods since the epoch: with a period of 30, seconds 90 to 119 all give 3 and second
  // 120 gives 4. The timer fires each second, but a code is computed only when this number
  // changes.
  const std::int64_t round = static_cast<std::int64_t>(now) / period_;
  if (round == round_) return;
  // A failure leaves the code empty, which blanks the label and makes the row type nothing until a
  // later round yields one.
  code_ = VTOneTimePassword::otpCodeWithURL(otpURL_).value_or("");
  round_ = round;
}

void VTMInputHelpWindowController::updateLabelAnimated(bool) {
  if (otpCell_) otpCell_->valueLabel()->setText(QString::fromStdString(code_));
}
