/*
 * Builds the rows of the item kinds in their read-only panes and handles the clicks those rows
 * report. A reloadFields casts item_ to its kind, makes the kind's own rows from the item's values
 * and the security policy, and then appends the base rows; the secure note makes its single row
 * alone. The login and server panes share a one-time password row, refreshed by a repeating timer
 * that reloadFields stops before it decides whether the new item needs one. Values that need
 * verification are shown or copied from completions that may run later, so these hold weak
 * pointers to the pane. The mainAreaIndex overrides depend on the row order in reloadFields, so
 * the two have to change together.
 */
#include "mainwindow/panes/VTItemKindPanes.h"

#include <QGuiApplication>
#include <QProgressBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

#include "kit/QNGCDTimer.h"
#include "kit/QNLogger.h"
#include "mainwindow/fields/VTMAttachmentCells.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/ShellApplication.h"
#include "shell/VTMWindowHelpers.h"
#include "ssh/VTSSHKey.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"

namespace {

// A missing value and an empty one both become an empty string, which hasCodeRow relies on when it
// adds up lengths.
QString qs(const std::optional<std::string>& text) { return QString::fromStdString(text.value_or(std::string())); }

// Either character alone counts as a break, so "\n", "\r\n" and a bare "\r" all give true; a
// missing text gives false.
bool hasLineBreak(const std::optional<std::string>& text) {
  return text && text->find_first_of("\n\r") != std::string::npos;
}

// Removes the space character only: "12 34 56" becomes "123456", while tabs, line breaks and
// dashes stay.
std::string withoutBlanks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

// Null for a null item and for an item of another kind, so one test of the result covers both
// cases in the callers.
template <typename Kind>
std::shared_ptr<Kind> as(const std::shared_ptr<VTItem>& item) {
  return std::dynamic_pointer_cast<Kind>(item);
}

}  // namespace

// ---- VTOTPItemDetailViewController ----

VTOTPItemDetailViewController::~VTOTPItemDetailViewController() { invalidateOTPTimer(); }

void VTOTPItemDetailViewController::viewDidLoad() {
  VTItemDetailViewController::viewDidLoad();
  // Brings the code and the progress up to date as soon as the application becomes active, without
  // waiting for the next tick. The connection has the pane as its context object and ends with it.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) updateOTPProcess();
  });
}

// Whole seconds since the epoch, from the services' clock when one is set and the system clock
// otherwise. The progress and the step number both come from here, so a substituted clock moves
// them together.
std::int64_t VTOTPItemDetailViewController::secondsSince1970() const {
  auto& services = paneServices();
  const auto now = services.now ? services.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Can be called with no timer running. Resetting the pointer also matters to updateLabelAnimated,
// which writes nothing while there is no timer.
void VTOTPItemDetailViewController::invalidateOTPTimer() {
  if (!otpProcessTimer_) return;
  otpProcessTimer_->invalidate();
  otpProcessTimer_.reset();
}

// Makes the row and starts its timer, and leaves the row in otpTextField_ for the caller to add to
// its list. The row, the period and the timer have to be set before the last two calls, since
// generateCode does nothing with a period of 0 and updateLabelAnimated needs both the row and the
// timer.
void VTOTPItemDetailViewController::createOTPField() {
  auto* row = VTMLabeledTextFieldCellViewOTP::cell();
  row->setTitle(tr("One-Time Password"));
  row->setDelegate(this);  // Copy verifies and copies the code as plain text
  const auto url = otpURL();
  auto& services = paneServices();
  const auto now = services.now ? services.now() : std::chrono::system_clock::now();
  // Computed here directly because generateCode compares only the time step, not the URL. If the
  // pane changes from one item to another within the same 30 seconds, generateCode sees the step
  // it already knows and returns, and without this line the previous item's code would be shown.
  otpCode_ = VTOneTimePassword::otpCodeWithURL(url, now);
  otpTextField_ = row;
  otpPeriod_ = VTOneTimePassword::otpPeriodWithURL(url);
  // The range has 100 steps for each second of the period, so a period of 30 gives 0 to 3000,
  // while setProgressValue is handed seconds.
  row->progressIndicator()->setRange(0, otpPeriod_ * 100);
  // The test for 0 avoids a division by zero when the URL gives no period. With a period of 30 and
  // a time of 65 seconds, the row starts at 5.
  row->setProgressValue(otpPeriod_ ? static_cast<double>(secondsSince1970() % otpPeriod_) : 0, false);
  // An earlier timer is stopped first, so that one timer at a time drives the row.
  invalidateOTPTimer();
  // The timer's block may still be called around the time the pane goes away, so it holds a
  // QPointer, which turns null with the pane, instead of a bare this.
  QPointer<VTOTPItemDetailViewController> self(this);
  otpProcessTimer_ = QNGCDTimer::repeatingTimerWithQueue(orv::DispatchQueue::main(), 1.0, 0, false, [self] {
    if (self) self->updateOTPProcess();
  });
  generateCode();
  updateLabelAnimated(false);
}

// Runs at each tick, when the pane is shown and when the application becomes active. While the
// window is hidden or minimized, or the pane itself is hidden, the timer keeps ticking but the
// work is skipped; showEvent catches up later. The test for a period of 0 also protects the modulo
// below.
void VTOTPItemDetailViewController::updateOTPProcess() {
  QWidget* shownWindow = window();
  if (!shownWindow || !shownWindow->isVisible() || shownWindow->isMinimized() || disappeared_ || otpPeriod_ == 0)
    return;
  const std::int64_t elapsed = secondsSince1970() % otpPeriod_;
  // At the start of a period the value returns to 0 and is set with false, as for the first fill
  // in createOTPField; the later seconds pass true.
  if (otpTextField_) {
    if (elapsed > 0)
      otpTextField_->setProgressValue(static_cast<double>(elapsed), true);
    else
      otpTextField_->setProgressValue(0, false);
  }
  generateCode();
  updateLabelAnimated(true);
}

// Computes a code only when the time step changes. With a period of 30, second 59 belongs to step
// 1 and second 60 to step 2, so the ticks from 60 to 89 compute one code. The step is remembered
// even if the URL gave no code, so it isn't tried again until the next step.
void VTOTPItemDetailViewController::generateCode() {
  if (otpPeriod_ == 0) return;
  const std::int64_t step = secondsSince1970() / otpPeriod_;
  if (step == otpRound_) return;
  auto& services = paneServices();
  otpCode_ = VTOneTimePassword::otpCodeWithURL(otpURL(), services.now ? services.now() : std::chrono::system_clock::now());
  otpRound_ = step;
}

void VTOTPItemDetailViewController::updateLabelAnimated(bool) {
  // With no code the field keeps what it shows.
  if (otpCode_ && otpProcessTimer_ && otpTextField_) otpTextField_->setValue(QString::fromStdString(*otpCode_));
}

// The code is computed again once the verification has succeeded, not taken from otpCode_. The
// user may take longer over the verification than the code is valid, and the copy should be the
// code of that moment.
void VTOTPItemDetailViewController::copyOTPCode() {
  if (!otpURL()) return;
  QPointer<VTOTPItemDetailViewController> self(this);
  verify(policy().sensitiveFieldsVerification(), [self](bool ok) {
    if (!self || !ok) return;
    auto& services = self->paneServices();
    const auto code = VTOneTimePassword::otpCodeWithURL(
        self->otpURL(), services.now ? services.now() : std::chrono::system_clock::now());
    if (code) VTMCopyStringToPasteboard(QString::fromStdString(*code));
  });
}

void VTOTPItemDetailViewController::listCellDidClickButtonAtIndex(VTMListCellView* cell, std::int64_t) {
  // The test of cell matters when no one-time password row exists: otpTextField_ is then null, and
  // a null cell would otherwise compare equal to it.
  if (cell && cell == otpTextField_) copyOTPCode();
}

void VTOTPItemDetailViewController::showEvent(QShowEvent* event) {
  VTItemDetailViewController::showEvent(event);
  // Cleared before the update, because updateOTPProcess returns at once while disappeared_ is set.
  disappeared_ = false;
  if (otpProcessTimer_) updateOTPProcess();
}

void VTOTPItemDetailViewController::hideEvent(QHideEvent* event) {
  VTItemDetailViewController::hideEvent(event);
  QN_log("VTOTPItemDetailViewController", "viewDidDisappear");
  // The timer isn't stopped here; the flag makes its ticks do nothing until the pane is shown
  // again.
  disappeared_ = true;
}

// ---- VTLoginItemDetailViewController ----

void VTLoginItemDetailViewController::viewDidLoad() {
  VTOTPItemDetailViewController::viewDidLoad();
  QPointer<VTLoginItemDetailViewController> self(this);
  // The application the user came from decides whether filling is offered, so the buttons are set
  // again whenever it changes. The context is used without a test, unlike the optional callbacks
  // of the services, so it must be set for this pane.
  frontmostObservation_ = paneServices().context->notifications().addObserver(
      kVTMAppDelegatePreviousRunningApplicationDidUpdate, {}, [self](const orv::Notification&) {
        if (self) self->configureMainAreaActions();
      });
  // The notification reports later changes only, so the first state is set here.
  configureMainAreaActions();
}

const VTItemClass* VTLoginItemDetailViewController::editedItemClass() const { return &VTLoginItem::classInfo(); }

std::optional<std::string> VTLoginItemDetailViewController::otpURL() const {
  auto login = as<VTLoginItem>(item_);
  return login ? login->otpURL() : std::nullopt;
}

// The second button exists only while a login can be filled into the active browser.
// executeReturnAction reads that state back from the segment count, so a further button here would
// change what the Return key does.
void VTLoginItemDetailViewController::configureMainAreaActions() {
  if (!mainAreaActionSegmentedControl_) return;
  auto& services = paneServices();
  const bool canFill = services.canFillLoginToActiveBrowser && services.canFillLoginToActiveBrowser();
  mainAreaActionSegmentedControl_->setSegmentCount(canFill ? 2 : 1);
  mainAreaActionSegmentedControl_->setLabel(tr("Input Helper"), 0);
  if (canFill) {
    const auto name = services.previousFrontmostApplicationName ? services.previousFrontmostApplicationName()
                                                                 : std::nullopt;
    // Without a known application name, the %1 is replaced by nothing.
    mainAreaActionSegmentedControl_->setLabel(tr("Fill to %1").arg(name.value_or(QString())), 1);
  }
  mainAreaDidMove();
}

// The username is row 0, the password row 1 and the one-time password, if there is one, row 2;
// mainAreaIndex counts on this order.
std::vector<VTMListCellView*> VTLoginItemDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  auto login = as<VTLoginItem>(item_);
  if (!login) return VTItemDetailViewController::reloadFields();

  usernameTextField_ = makeTextRow(tr("Username"), login->username());
  rows.push_back(usernameTextField_);

  passwordTextField_ = makeMaskedRow(tr("Password"), login->password());
  const auto histories = login->passwordHistories();
  // The history button is shown only if there is at least one earlier password; a missing list and
  // an empty one both hide it.
  passwordTextField_->setHistoryButtonShown(histories && !histories->empty());
  connect(passwordTextField_->historyButton(), &QPushButton::clicked, this, [this] { passwordHistoryButtonClicked(); });
  rows.push_back(passwordTextField_);

  // Stopped whatever the new item holds, since createOTPField, which stops it as well, isn't
  // reached for an item without a one-time password.
  invalidateOTPTimer();
  if (login->otpURL()) {
    createOTPField();
    rows.push_back(otpTextField_);
  } else {
    // The row belonged to the item shown before; clearing the pointer keeps ticks and clicks from
    // reaching it.
    otpTextField_ = nullptr;
  }

  // This row is taken back from earlier use, so whatever the previous item left in it has to be
  // overwritten: title, icon, placeholder text, placeholder visibility and document.
  auto* domainsRow = dequeueReusableRow<VTMLabeledCellWithTextView>(QStringLiteral("domains"));
  domainsRow->setTitle(tr("Domains"));
  domainsRow->setIconName(QStringLiteral("icon-domains"));
  domainsRow->placeholderTextField()->setText(QString());
  const auto domains = login->domains().value_or(std::vector<std::string>{});
  domainsRow->contentTextView()->rebuildDocument([&](QTextDocument* document) {
    QTextCursor cursor(document);
    QTextBlockFormat block;
    block.setLineHeight(5, QTextBlockFormat::LineDistanceHeight);
    // An empty document already has one block, so the first domain's spacing is set on that block;
    // insertBlock gives the same format to the following ones.
    cursor.setBlockFormat(block);
    for (std::size_t i = 0; i < domains.size(); ++i) {
      QTextCharFormat link;
      link.setAnchor(true);
      link.setAnchorHref(QStringLiteral("http://%1/").arg(QString::fromStdString(domains[i])));
      link.setFont(VTMFieldFont(false));
      // Has to follow setFont, which copies the font's own underline setting into the format.
      link.setFontUnderline(false);
      link.setForeground(palette().color(QPalette::Link));
      cursor.insertText(QString::fromStdString(domains[i]), link);
      // Blocks are inserted between domains only, so three domains give three lines and no empty
      // one at the end.
      if (i + 1 < domains.size()) cursor.insertBlock(block, QTextCharFormat());
    }
  });
  if (domains.empty()) domainsRow->placeholderTextField()->setText(tr("Domains"));
  domainsRow->placeholderTextField()->setVisible(domains.empty());
  domainsRow->updateGeometry();
  rows.push_back(domainsRow);

  for (VTMListCellView* row : VTItemDetailViewController::reloadFields()) rows.push_back(row);
  return rows;
}

// The position of the last row of the login's own credentials: 2 for the one-time password row,
// otherwise 1 for the password row.
std::int64_t VTLoginItemDetailViewController::mainAreaIndex() {
  auto login = as<VTLoginItem>(item_);
  return login && login->otpURL() ? 2 : 1;
}

void VTLoginItemDetailViewController::mainAreaActionDidClick(int segment) {
  if (segment == 0)
    showInputHelper();
  else
    fillActiveBrowser();
}

void VTLoginItemDetailViewController::executeReturnAction() {
  if (mainAreaActionSegmentedControl_ && mainAreaActionSegmentedControl_->segmentCount() == 2)
    fillActiveBrowser();
  else
    showInputHelper();
}

// The login is handed over first, then the previous application is brought to the front, and the
// window closes last. A pane without a parent is its own window, and the comparison with this
// keeps it from closing itself.
void VTLoginItemDetailViewController::fillActiveBrowser() {
  auto& services = paneServices();
  if (!item_) return;
  if (services.fillActiveBrowser) services.fillActiveBrowser(item_);
  if (services.activatePreviousFrontmostApplication) services.activatePreviousFrontmostApplication();
  if (QWidget* shown = window(); shown && shown != this) shown->close();
}

void VTLoginItemDetailViewController::configureEditingViewControllerWithPasswordItem(
    const std::shared_ptr<VTPasswordItem>& item) {
  // Does nothing unless an editor is open, so editing has to be started before this call.
  if (editViewController_) editViewController_->configureEditingViewControllerWithPasswordItem(item);
}

// ---- VTMServerItemDetailViewController ----

const VTItemClass* VTMServerItemDetailViewController::editedItemClass() const { return &VTServerItem::classInfo(); }

std::optional<std::string> VTMServerItemDetailViewController::otpURL() const {
  auto server = as<VTServerItem>(item_);
  return server ? server->sshOTPURL() : std::nullopt;
}

std::vector<VTMListCellView*> VTMServerItemDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  auto server = as<VTServerItem>(item_);
  if (!server) return VTItemDetailViewController::reloadFields();
  rows.push_back(makeTextRow(tr("Server Address"), server->serverHostname()));
  // The address row is always made, even without a value; the SSH rows appear only for values the
  // item has.
  if (server->sshHost()) rows.push_back(makeTextRow(tr("SSH Host Alias"), server->sshHost()));
  if (server->sshUsername()) rows.push_back(makeTextRow(tr("SSH Username"), server->sshUsername()));
  if (server->sshPort()) rows.push_back(makeTextRow(tr("SSH Port"), server->sshPort()));
  if (server->sshPassword()) rows.push_back(makeMaskedRow(tr("SSH Password"), server->sshPassword()));
  // The item may hold key text from which no key object comes. The row is still shown then, with
  // an empty value, and its buttons do nothing because the click handler returns on a null key.
  if (server->sshKey()) {
    const auto key = server->keyObject();
    auto* keyRow = makeTextRow(tr("SSH Key"), key ? std::optional<std::string>(key->description()) : std::nullopt);
    // The click handler recognises this row by its tag, so no pointer to it has to be kept between
    // reloads.
    keyRow->setTag(kSSHKeyRowTag);
    keyRow->setSegmentedButtonTitles({tr("Copy Public Key"), tr("Copy Private Key")});
    keyRow->setDelegate(this);
    keyRow->setValue(key ? QString::fromStdString(key->description()) : QString());
    const QString fingerprint = VTMSSHKeyFingerprint(key.get());
    keyRow->contentTextField()->setToolTip(fingerprint);
    keyRow->setAccessibleDescription(fingerprint);
    rows.push_back(keyRow);
  }
  invalidateOTPTimer();
  if (server->sshOTPURL()) {
    createOTPField();
    // Replaces the general title createOTPField has just set.
    otpTextField_->setTitle(tr("SSH Login One-Time Password"));
    rows.push_back(otpTextField_);
  } else {
    otpTextField_ = nullptr;
  }
  for (VTMListCellView* row : VTItemDetailViewController::reloadFields()) rows.push_back(row);
  return rows;
}

// Clicks on rows without the key's tag go on to the base, which handles the one-time password row.
// In the key row, index 0 is the public key, copied at once, and index 1 the private key, copied
// after verification. These indexes follow the order of the titles given in reloadFields.
void VTMServerItemDetailViewController::listCellDidClickButtonAtIndex(VTMListCellView* cell, std::int64_t index) {
  if (!cell || cell->tag() != kSSHKeyRowTag) {
    VTOTPItemDetailViewController::listCellDidClickButtonAtIndex(cell, index);
    return;
  }
  auto server = as<VTServerItem>(item_);
  const auto key = server ? server->keyObject() : nullptr;
  if (!key) return;
  if (index == 0) {
    VTMCopyConcealedStringToPasteboard(QString::fromStdString(key->genericPublicKeyString()));
  } else if (index == 1) {
    // The item clicked on is remembered, not looked up again in the pane, so the key copied is
    // that item's even if the pane shows another by the time the verification ends. The weak
    // pointer doesn't keep the item alive; if it is gone, nothing is returned to copy.
    std::weak_ptr<VTServerItem> weak = server;
    QPointer<VTMServerItemDetailViewController> self(this);
    VTMCopyConcealedAfterVerification(
        [self](std::function<void(bool)> completion) {
          if (self) self->verify(self->policy().sensitiveFieldsVerification(), std::move(completion));
        },
        [weak]() -> std::optional<QString> {
          auto shown = weak.lock();
          if (!shown) return std::nullopt;
          return qs(shown->sshKey());
        });
  }
}

// ---- VTMBankCardDetailViewController ----

const VTItemClass* VTMBankCardDetailViewController::editedItemClass() const { return &VTBankCardItem::classInfo(); }

// True if at least one of the code, the month and the year has text: a card with only the month
// "04" has a sum of 2 and gets the row. Both reloadFields and mainAreaIndex ask here, so the index
// can't differ from the rows.
bool VTMBankCardDetailViewController::hasCodeRow() const {
  auto card = as<VTBankCardItem>(item_);
  if (!card) return false;
  return qs(card->cardVerificationCode()).size() + qs(card->formattedCardExpiryDateMonth()).size() +
             qs(card->formattedCardExpiryDateYear()).size() >
         0;
}

std::vector<VTMListCellView*> VTMBankCardDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  auto card = as<VTBankCardItem>(item_);
  if (!card) return VTItemDetailViewController::reloadFields();
  const VTItemSecurityPolicy current = policy();
  // The formatted number is for display; Copy gets the stored number without its spaces. A missing
  // number still makes a row with an empty value, so the number stays row 0.
  const std::string number = VTFormatCardNumber(card->cardNumber().value_or(std::string()));
  const QString pasteboard = QString::fromStdString(withoutBlanks(card->cardNumber().value_or(std::string())));
  if (current.sensitiveFieldsVerification() != VTVerificationMethod::none) {
    auto* row = makeMaskedRow(tr("Number"), number);
    row->setPasteboardValue(pasteboard);
    rows.push_back(row);
  } else {
    auto* row = makeTextRow(tr("Number"), number);
    row->setPasteboardValue(pasteboard);
    rows.push_back(row);
  }
  if (hasCodeRow()) {
    auto* code = VTMBankCardCodeLabeledTextField::cell();
    code->monthTextField()->setText(qs(card->formattedCardExpiryDateMonth()));
    code->yearTextField()->setText(qs(card->formattedCardExpiryDateYear()));
    code->setCvv(qs(card->cardVerificationCode()));
    // Without this block the code row has no verification to ask for, which is what a policy
    // without verification means.
    if (current.sensitiveFieldsVerification() != VTVerificationMethod::none)
      code->setRevealSensitiveValueBlock(revealBlock());
    rows.push_back(code);
  }
  if (card->cardType()) rows.push_back(makeTextRow(tr("Type"), card->cardType()));
  if (card->cardBrand()) rows.push_back(makeTextRow(tr("Card Brand"), card->cardBrand()));
  if (card->pin()) rows.push_back(makeMaskedRow(tr("PIN"), card->pin()));
  for (VTMListCellView* row : VTItemDetailViewController::reloadFields()) rows.push_back(row);
  return rows;
}

// The row with the expiry date and code is row 1 when it exists; otherwise the number, row 0, is
// the one meant.
std::int64_t VTMBankCardDetailViewController::mainAreaIndex() { return hasCodeRow() ? 1 : 0; }

// ---- VTMIdentificationDetailViewController ----

const VTItemClass* VTMIdentificationDetailViewController::editedItemClass() const {
  return &VTIdentificationItem::classInfo();
}

std::vector<VTMListCellView*> VTMIdentificationDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  auto identification = as<VTIdentificationItem>(item_);
  if (!identification) return VTItemDetailViewController::reloadFields();
  const std::string none = tr("None").toStdString();
  // Replaced before the row is chosen, so a missing number reads as the translated "None" in
  // either kind of row.
  const std::string number = identification->identificationNumber().value_or(none);
  if (policy().sensitiveFieldsVerification() != VTVerificationMethod::none) {
    // Made directly, not with makeMaskedRow, which would reveal the value at once under a policy
    // that reveals by default.
    auto* row = VTMMaskedLabeledTextFieldCellView::cell();
    row->setTitle(tr("ID"));
    row->setSensitiveValue(QString::fromStdString(number));
    row->setRevealSensitiveValueBlock(revealBlock());  // never revealed by default
    rows.push_back(row);
  } else {
    rows.push_back(makeTextRow(tr("ID"), number));
  }
  rows.push_back(makeTextRow(tr("Type"), identification->identificationType().value_or(none)));
  if (identification->identificationExpiryDate())
    rows.push_back(makeTextRow(tr("Expiry Date"), identification->identificationExpiryDate()));
  if (identification->identificationIssuedDate())
    rows.push_back(makeTextRow(tr("Issued On"), identification->identificationIssuedDate()));
  for (VTMListCellView* row : VTItemDetailViewController::reloadFields()) rows.push_back(row);
  return rows;
}

// ---- VTMSoftwareLicenseItemDetailViewController ----

const VTItemClass* VTMSoftwareLicenseItemDetailViewController::editedItemClass() const {
  return &VTSoftwareLicenseItem::classInfo();
}

std::vector<VTMListCellView*> VTMSoftwareLicenseItemDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  auto license = as<VTSoftwareLicenseItem>(item_);
  if (!license) return VTItemDetailViewController::reloadFields();
  // A missing key becomes the translated "None", so the key row is always present as row 0.
  const std::string key = license->key().value_or(tr("None").toStdString());
  // Verification is tested before line breaks: a key of several lines gets the masked row when the
  // policy verifies, and the text view only when it doesn't.
  if (policy().sensitiveFieldsVerification() != VTVerificationMethod::none) {
    auto* row = VTMMaskedLabeledTextFieldCellView::cell();
    row->setTitle(tr("License Key"));
    row->setSensitiveValue(QString::fromStdString(key));
    row->setRevealSensitiveValueBlock(revealBlock());  // never revealed by default
    rows.push_back(row);
  } else if (hasLineBreak(key)) {
    rows.push_back(makeTextViewRow(tr("License Key"), key));
  } else {
    rows.push_back(makeTextRow(tr("License Key"), key));
  }
  if (license->licensedTo()) rows.push_back(makeTextRow(tr("Licensed to"), license->licensedTo()));
  for (VTMListCellView* row : VTItemDetailViewController::reloadFields()) rows.push_back(row);
  return rows;
}

// The "Licensed to" row directly follows the key, so it is row 1 if present. Another row added
// between them would have to be counted here.
std::int64_t VTMSoftwareLicenseItemDetailViewController::mainAreaIndex() {
  auto license = as<VTSoftwareLicenseItem>(item_);
  return license && license->licensedTo() ? 1 : 0;
}

// ---- VTMSecureNoteDetailViewController ----

const VTItemClass* VTMSecureNoteDetailViewController::editedItemClass() const {
  return &VTSecureNoteItem::classInfo();
}

// A note has no actions in the main area, so the control is removed. With the pointer set to null,
// a second call deletes nothing, and code that tests the pointer sees that there is no control.
void VTMSecureNoteDetailViewController::configureMainAreaActions() {
  delete mainAreaActionSegmentedControl_;
  mainAreaActionSegmentedControl_ = nullptr;
}

void VTMSecureNoteDetailViewController::setItem(const std::shared_ptr<VTItem>& item) {
  // Reset before the base takes the new item, so that revealing one note doesn't open the next.
  revealed_ = false;
  VTItemDetailViewController::setItem(item);
}

// Gives one row or none, and leaves out the base rows. Empty notes give no row, so there is never
// a Reveal button with nothing behind it.
std::vector<VTMListCellView*> VTMSecureNoteDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  if (!item_) return rows;
  const auto notes = item_->notes();
  if (!notes || notes->empty()) return rows;
  if (policy().sensitiveFieldsVerification() == VTVerificationMethod::none || revealed_) {
    auto* row = makeTextViewRow(tr("Notes"), notes);
    row->setIconName(QStringLiteral("icon-notes"));
    rows.push_back(row);
  } else {
    // The row holds a fixed mask string, not the notes, so neither their text nor their length is
    // in the widget before the verification.
    auto* row = makeTextRow(tr("Notes"), VTDefaultMaskString());
    row->setIconName(QStringLiteral("icon-notes"));
    row->setTag(kHiddenNotesRowTag);
    row->setSegmentedButtonTitles({tr("Reveal")});
    row->setDelegate(this);
    rows.push_back(row);
  }
  return rows;
}

void VTMSecureNoteDetailViewController::listCellDidClickButtonAtIndex(VTMListCellView* cell, std::int64_t) {
  if (!cell || cell->tag() != kHiddenNotesRowTag) return;
  QPointer<VTMSecureNoteDetailViewController> self(this);
  verify(policy().sensitiveFieldsVerification(), [self](bool ok) {
    if (!self || !ok) return;
    // Set before the reload, which comes back to reloadFields and now takes the branch with the
    // full text. It stays set until setItem is called.
    self->revealed_ = true;
    self->reloadData();
  });
}

// ---- VTMPasswordItemDetailViewController ----

const VTItemClass* VTMPasswordItemDetailViewController::editedItemClass() const {
  return &VTPasswordItem::classInfo();
}

std::vector<VTMListCellView*> VTMPasswordItemDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  auto password = as<VTPasswordItem>(item_);
  if (!password) return VTItemDetailViewController::reloadFields();
  auto* row = makeMaskedRow(tr("Password"), password->password());
  const auto histories = password->passwordHistories();
  row->setHistoryButtonShown(histories && !histories->empty());
  connect(row->historyButton(), &QPushButton::clicked, this, [this] { passwordHistoryButtonClicked(); });
  rows.push_back(row);
  for (VTMListCellView* extra : VTItemDetailViewController::reloadFields()) rows.push_back(extra);
  return rows;
}

void VTMPasswordItemDetailViewController::configureEditViewController(VTMItemEditing* editor) {
  VTItemDetailViewController::configureEditViewController(editor);
  auto password = as<VTPasswordItem>(item_);
  // The conversion is offered only for a password item that says it can become a login; for others
  // the editor gets no block.
  if (!editor || !password || !password->canConvertToLogin()) return;
  QPointer<VTMPasswordItemDetailViewController> self(this);
  editor->setConvertToLoginBlock([self] {
    if (!self) return;
    // The item is held here because completeEditing runs before the conversion and may change what
    // the pane shows. The editor is completed first, so the conversion doesn't start with an edit
    // still open.
    const auto item = self->item_;
    self->completeEditing();
    auto& services = self->paneServices();
    if (services.convertPasswordToLogin) services.convertPasswordToLogin(item, self->window());
  });
}

// ---- VTBankAccountItemDetailViewController ----

const VTItemClass* VTBankAccountItemDetailViewController::editedItemClass() const {
  return &VTBankAccountItem::classInfo();
}

std::vector<VTMListCellView*> VTBankAccountItemDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  auto account = as<VTBankAccountItem>(item_);
  if (!account) return VTItemDetailViewController::reloadFields();
  // Copy gets the number without spaces, whichever of the two rows shows it: "1234 5678" on the
  // row is copied as "12345678".
  const QString pasteboard = QString::fromStdString(withoutBlanks(account->accountNumber().value_or(std::string())));
  if (policy().sensitiveFieldsVerification() != VTVerificationMethod::none) {
    auto* row = makeMaskedRow(tr("Account Number"), account->accountNumber());
    row->setPasteboardValue(pasteboard);
    rows.push_back(row);
  } else {
    auto* row = makeTextRow(tr("Account Number"), account->accountNumber());
    row->setPasteboardValue(pasteboard);
    rows.push_back(row);
  }
  if (account->bankName()) rows.push_back(makeTextRow(tr("Bank Name"), account->bankName()));
  if (account->nameOnAccount()) rows.push_back(makeTextRow(tr("Name on Bank Account"), account->nameOnAccount()));
  if (account->pin()) rows.push_back(makeMaskedRow(tr("PIN"), account->pin(), true));
  for (VTMListCellView* row : VTItemDetailViewController::reloadFields()) rows.push_back(row);
  return rows;
}

// The bank name follows the account number directly, so it is row 1 when present; the later rows
// don't affect the index.
std::int64_t VTBankAccountItemDetailViewController::mainAreaIndex() {
  auto account = as<VTBankAccountItem>(item_);
  return account && account->bankName() ? 1 : 0;
}
