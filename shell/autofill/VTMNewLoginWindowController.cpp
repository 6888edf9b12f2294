/*
 * Offers to save a user name and password from a page as a new login, to update a stored login of
 * the same domain, or to stop asking for a domain. windowDidLoad derives the domains from the URL
 * and fills the action menu, whose row tags typeButtonClicked later decodes. editingItem_ is the
 * shared switch: null means a new login, set means an update; configureUpdatingView redraws the
 * form from it and done() saves by it. The password stays in password_, as the fields may show
 * only a mask. After a save, finish() reports the item and may offer to delete a matching
 * generated password.
 */
#include "shell/autofill/VTMNewLoginWindowController.h"

#include <QComboBox>
#include <QCursor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHostAddress>
#include <QScreen>
#include <QStandardItemModel>

#include "kit/QNPublicSuffix.h"
#include "kit/QNString.h"
#include "kitui/QNAPresenters.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "shell/autofill/VTMFloatingWindow.h"
#include "ui_VTMNewLoginWindowController.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {
constexpr int kWidth = 500;
constexpr int kNewHeight = 285;
constexpr int kUpdateHeight = 240;
constexpr int kMinimumWidth = 460;

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Empty both when the URL does not parse and when registeredDomain finds none.
std::optional<std::string> registeredDomainOfURL(const std::string& url) {
  auto parsed = URLWithStringAllowsNumberSign(url);
  return parsed ? registeredDomain(*parsed) : std::nullopt;
}

QFont monospaced(const QFont& base) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Qt reports -1 points for a font sized in pixels; such a field gets 12 points.
  font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() : 12);
  font.setWeight(QFont::Medium);
  return font;
}

QString escaped(const std::string& text) { return qs(text).toHtmlEscaped(); }

// The result is rich text, so callers escape typed text first. The two-argument arg fills both
// places in one pass, so a "%2" inside the old value is not replaced.
QString struckChange(const QString& before, const QString& after) {
  return QStringLiteral("<s>%1</s> \u2192 %2").arg(before, after);
}
}  // namespace

VTMNewLoginWindowController::VTMNewLoginWindowController(Services services, std::optional<std::string> username,
                                                         std::string password, std::string url)
    : VTMWindowController(new VTMFloatingWindow),
      ui_(std::make_unique<Ui::VTMNewLoginWindowController>()),
      services_(std::move(services)),
      username_(std::move(username)),
      password_(std::move(password)),
      url_(std::move(url)) {
  // The cast holds because the initialiser above made the window. windowDidLoad must come last,
  // since it uses the widgets setupUi creates.
  auto* window = static_cast<VTMFloatingWindow*>(this->window());
  ui_->setupUi(window);
  window->setObjectName(QStringLiteral("VTMNewLoginWindowController"));
  window->setCancelOperation([this] { cancelOperation(); });
  windowDidLoad();
}

VTMNewLoginWindowController::~VTMNewLoginWindowController() = default;

// False when the URL has no registered domain or a stored login already has both values. A missing
// user name equals an empty one. Without a store there is nothing to compare with, so the answer
// is true.
bool VTMNewLoginWindowController::shouldPromptNewLoginWindowForUsername(const std::shared_ptr<VTStore>& store,
                                                                        const std::optional<std::string>& username,
                                                                        const std::string& password,
                                                                        const std::string& url) {
  const auto domain = registeredDomainOfURL(url);
  if (!domain) return false;
  if (!store) return true;
  for (const auto& item : store->loginItemsForDomain(domain)) {
    auto login = std::dynamic_pointer_cast<VTLoginItem>(item);
    if (login && login->username().value_or("") == username.value_or("") && login->password() == password)
      return false;
  }
  return true;
}

void VTMNewLoginWindowController::windowDidLoad() {
  QWidget* window = this->window();
  static_cast<VTMFloatingWindow*>(window)->applyKeyPanelStyle(true);
  window->setWindowTitle(tr("Save Login"));

  // 1-2: the registered domain, and the domains from the full host down to it.
  auto parsed = URLWithStringAllowsNumberSign(url_);
  const std::string host = parsed && parsed->host() ? *parsed->host() : std::string();
  // A host without a registered domain stands for itself; a URL that does not parse leaves both
  // strings empty.
  const std::string domain = parsed ? registeredDomain(*parsed).value_or(host) : host;
  // An IP address stays whole, because cutting it at its dots would not give parent domains.
  if (!QHostAddress(qs(domain)).isNull()) {
    possibleDomains_ = {domain};
  } else {
    std::string name = host.empty() ? domain : host;
    possibleDomains_.push_back(name);
    // Drops one leading label a turn: login.shop.example.com gives itself, shop.example.com and
    // example.com. The dot test ends the loop even if the name never equals the domain.
    while (name != domain && name.find('.') != std::string::npos) {
      name = name.substr(name.find('.') + 1);
      possibleDomains_.push_back(name);
    }
  }
  // 3
  for (const auto& entry : possibleDomains_) ui_->domainPopUpButton->addItem(qs(entry));
  // The last entry is the shortest, so the widest domain is the default.
  ui_->domainPopUpButton->setCurrentIndex(ui_->domainPopUpButton->count() - 1);
  // 4-6
  defaultTitle_ = VTTitleFromDomain(domain);
  for (QWidget* field : {static_cast<QWidget*>(ui_->usernameTextField), static_cast<QWidget*>(ui_->passwordTextField)})
    field->setFont(monospaced(field->font()));
  ui_->updateUsernameTextField->setFont(monospaced(ui_->passwordTextField->font()));
  ui_->updatePasswordTextField->setFont(monospaced(ui_->passwordTextField->font()));
  // Only a display: done() saves password_, never this field's text.
  ui_->passwordTextField->setText(qs(VTMaskedStringOfLength(static_cast<std::int64_t>(QNUTF16Length(password_)))));
  ui_->usernameTextField->setText(qs(username_.value_or("")));
  // 7
  iconView_ = services_.views.makeItemIconView(ui_->itemIconView);
  iconView_->setGeometry(0, 0, 48, 48);
  services_.views.configureLoginIcon(iconView_, domain, defaultTitle_);

  // The action menu: save as new first.
  auto* model = qobject_cast<QStandardItemModel*>(ui_->popUpButton->model());
  ui_->popUpButton->addItem(tr("Save as New Login"), 0);
  // 8
  auto store = services_.currentStore ? services_.currentStore() : nullptr;
  if (store) {
    for (const auto& item : store->loginItemsForDomain(domain))
      if (auto login = std::dynamic_pointer_cast<VTLoginItem>(item)) existingItems_.push_back(login);
  }
  const std::string user = username_.value_or("");
  if (!existingItems_.empty()) {
    // Each stored login gets a row whose tag carries its index in existingItems_, so that vector
    // must keep its order while the menu exists.
    for (std::size_t i = 0; i < existingItems_.size(); ++i) {
      const auto& login = existingItems_[i];
      ui_->popUpButton->addItem(tr("Update %1").arg(qs(login->title().value_or(""))),
                                kVTMNewLoginUpdateTag + static_cast<int>(i));
      // Without a user name every login matches, and the last match wins. For "ann" with stored
      // "bob" and "ann", editingItem_ becomes the second login and menu row 2 is selected, after
      // the save-as-new row.
      if (user.empty() || user == login->username().value_or("")) {
        editingItem_ = login;
        ui_->popUpButton->setCurrentIndex(ui_->popUpButton->count() - 1);
      }
    }
    // editingItem_ may still be null here, when the domain has logins but none with this user
    // name; the form then starts as a new login, with the user name in the title to tell it from
    // the others.
    configureUpdatingView();
    ui_->titleTextField->setText(user.empty() ? qs(defaultTitle_)
                                              : tr("%1 - %2").arg(qs(defaultTitle_), qs(user)));
  } else {
    ui_->updateExistingView->hide();
    ui_->titleTextField->setText(qs(defaultTitle_));
    configureUpdatingView();
  }
  // 9
  ui_->popUpButton->insertSeparator(ui_->popUpButton->count());
  // A heading, not a choice: it is disabled, and typeButtonClicked ignores negative tags.
  ui_->popUpButton->addItem(tr("Never Ask for"), -1);
  if (model) model->item(ui_->popUpButton->count() - 1)->setEnabled(false);
  // Update tags must stay below kVTMNewLoginDomainTag, because typeButtonClicked tells the two
  // groups apart by that bound.
  for (std::size_t i = 0; i < possibleDomains_.size(); ++i)
    ui_->popUpButton->addItem(qs(possibleDomains_[i]), kVTMNewLoginDomainTag + static_cast<int>(i));

  QObject::connect(ui_->popUpButton, qOverload<int>(&QComboBox::activated), this,
                   [this](int index) { typeButtonClicked(index); });
  QObject::connect(ui_->updateUsernameButton, &QCheckBox::toggled, this, [this] { updatingOptionButtonClicked(); });
  QObject::connect(ui_->updatePasswordButton, &QCheckBox::toggled, this, [this] { updatingOptionButtonClicked(); });
  QObject::connect(ui_->maskButton, &QToolButton::toggled, this, [this] { maskButtonClicked(); });
  QObject::connect(ui_->updatingMaskPasswordButton, &QToolButton::toggled, this,
                   [this] { updatingMaskButtonClicked(); });
  QObject::connect(ui_->doneButton, &QPushButton::clicked, this, [this] { done(); });
  // The way out for the pointer (the window has no title bar): what Escape does, nothing saved.
  QObject::connect(ui_->notNowButton, &QPushButton::clicked, this, [this] { cancelOperation(); });
  showMaskState(ui_->maskButton);
  showMaskState(ui_->updatingMaskPasswordButton);

  // Near the pointer's screen's top right, as a prompt that does not take the page's place.
  window->resize(kWidth, targetHeight_);
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  // screenAt gives null when the pointer is on no screen.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->availableGeometry();
    // For an area 1920 wide starting at 0, right() is 1919 and the window's left edge lands at
    // 1399.
    window->move(area.right() - kWidth - 20, area.top() + 40);
  }
  QWidget* first = editingItem_ ? static_cast<QWidget*>(ui_->popUpButton) : static_cast<QWidget*>(ui_->titleTextField);
  window->setFocusProxy(first);
  first->setFocus(Qt::OtherFocusReason);
}

// Rebuilds the form from editingItem_. It runs at load, after a menu choice and when the update
// mask is toggled, so it must set both modes completely.
void VTMNewLoginWindowController::configureUpdatingView() {
  if (editingItem_) {
    ui_->updateExistingView->show();
    ui_->updateTitleTextField->setText(qs(editingItem_->title().value_or("")));
    const std::string user = username_.value_or("");
    const std::string stored = editingItem_->username().value_or("");
    // An empty user name from the page is no change, so it never offers to erase the stored one.
    if (user != stored && !user.empty()) {
      ui_->updateUsernameButton->setEnabled(true);
      ui_->updateUsernameTextField->setText(struckChange(escaped(stored), escaped(user)));
    } else {
      ui_->updateUsernameButton->setEnabled(false);
      ui_->updateUsernameButton->setChecked(false);
      ui_->updateUsernameTextField->setText(escaped(stored));
    }
    const bool masked = ui_->updatingMaskPasswordButton->isChecked();
    auto shown = [masked](const std::string& password) {
      return masked ? qs(VTMaskedStringOfLength(static_cast<std::int64_t>(QNUTF16Length(password))))
                    : escaped(password);
    };
    const std::string old = editingItem_->password().value_or("");
    // Equal passwords leave nothing to update, so the box is cleared as well as disabled: done()
    // looks only at the check mark.
    if (old == password_) {
      ui_->updatePasswordButton->setEnabled(false);
      ui_->updatePasswordButton->setChecked(false);
      ui_->updatePasswordTextField->setText(shown(password_));
    } else {
      ui_->updatePasswordButton->setEnabled(true);
      ui_->updatePasswordTextField->setText(struckChange(shown(old), shown(password_)));
    }
    ui_->doneButton->setText(tr("Update"));
    ui_->doneButton->setAccessibleName(tr("Update"));
    updatingOptionButtonClicked();
    targetHeight_ = kUpdateHeight;
  } else {
    ui_->updateExistingView->hide();
    // The update mode may have disabled the button, and updatingOptionButtonClicked leaves it
    // alone without an editingItem_.
    ui_->doneButton->setEnabled(true);
    ui_->doneButton->setText(tr("Save Login"));
    ui_->doneButton->setAccessibleName(tr("Save Login"));
    targetHeight_ = kNewHeight;
  }
  // isHidden reports the explicit hide or show above; isVisible would be false for both views
  // until the window itself is shown.
  ui_->addNewView->setVisible(ui_->updateExistingView->isHidden());
  QWidget* window = this->window();
  if (window->height() != targetHeight_) {
    // The limits change before the geometry, which Qt clamps to them: going from 285 to 240 would
    // otherwise stop at the old minimum. Equal minimum and maximum heights leave only the width to
    // the user.
    window->setMinimumSize(kMinimumWidth, targetHeight_);
    window->setMaximumSize(QWIDGETSIZE_MAX, targetHeight_);
    window->setGeometry(window->x(), window->y(), kWidth, targetHeight_);  // the top edge stays
  }
  ui_->updateUsernameTextField->update();
  ui_->updatePasswordTextField->update();
}

void VTMNewLoginWindowController::updatingOptionButtonClicked() {
  // A checked but disabled box does not count, so Update needs at least one real change.
  auto on = [](QCheckBox* box) { return box->isChecked() && box->isEnabled(); };
  if (editingItem_) ui_->doneButton->setEnabled(on(ui_->updateUsernameButton) || on(ui_->updatePasswordButton));
  const QPalette palette = window()->palette();
  for (auto [box, field] : {std::pair{ui_->updateUsernameButton, ui_->updateUsernameTextField},
                            std::pair{ui_->updatePasswordButton, ui_->updatePasswordTextField}}) {
    QPalette fieldPalette = field->palette();
    // Sets the colour for all palette groups, so a value that will not be saved looks dimmed
    // although its label stays enabled.
    fieldPalette.setColor(QPalette::WindowText, on(box) ? palette.color(QPalette::Active, QPalette::WindowText)
                                                        : palette.color(QPalette::Disabled, QPalette::WindowText));
    field->setPalette(fieldPalette);
  }
}

void VTMNewLoginWindowController::showMaskState(QToolButton* button) {
  // The button names what it does next: a masked password can be revealed, a shown one hidden.
  button->setText(button->isChecked() ? tr("Reveal") : tr("Hide"));
}

void VTMNewLoginWindowController::maskButtonClicked() {
  showMaskState(ui_->maskButton);
  ui_->passwordTextField->setText(ui_->maskButton->isChecked()
                                      ? qs(VTMaskedStringOfLength(static_cast<std::int64_t>(QNUTF16Length(password_))))
                                      : qs(password_));
}

void VTMNewLoginWindowController::updatingMaskButtonClicked() {
  showMaskState(ui_->updatingMaskPasswordButton);
  // The old and new passwords share one struck-out text, so the whole text is built again.
  configureUpdatingView();
}

void VTMNewLoginWindowController::typeButtonClicked(int index) {
  const QVariant data = ui_->popUpButton->itemData(index);
  // The separator carries no data and ends here.
  if (!data.isValid()) return;
  const int tag = data.toInt();
  if (tag < 0) return;
  if (tag < kVTMNewLoginDomainTag) {
    if (tag == 0) {
      editingItem_.reset();
    } else {
      const auto i = static_cast<std::size_t>(tag - kVTMNewLoginUpdateTag);
      // An index out of range keeps the present choice.
      if (i < existingItems_.size()) editingItem_ = existingItems_[i];
    }
    configureUpdatingView();
    return;
  }
  // The row's text is the domain itself, so the tag only selects this branch.
  const std::string domain = ui_->popUpButton->itemText(index).toStdString();
  auto defaults = services_.context->defaults();
  const orv::Value current = defaults->autoSaveExpectionDomainList();
  // A stored value that is not an array counts as an empty list and is replaced by the new one.
  orv::Array list = current.isArray() ? current.array() : orv::Array();
  bool listed = false;
  for (const auto& entry : list) listed = listed || entry.stringValue() == domain;
  if (!listed) {
    list.push_back(orv::Value(domain));
    defaults->setAutoSaveExpectionDomainList(orv::Value(std::move(list)));
  }
  // Choosing a domain ends the prompt without saving the login.
  close();
}

void VTMNewLoginWindowController::done() {
  auto store = services_.currentStore ? services_.currentStore() : nullptr;
  // With no store at this moment, the window closes and nothing is saved.
  if (!store) {
    close();
    return;
  }
  std::shared_ptr<VTItem> saved;
  if (editingItem_) {
    // An empty password or a blank user name never overwrites a stored value, even with its box
    // checked.
    const bool updatePassword = ui_->updatePasswordButton->isChecked() && !password_.empty();
    const bool updateUsername = ui_->updateUsernameButton->isChecked() && !trimmed(username_.value_or("")).empty();
    const std::string password = password_;
    const std::string username = trimmed(username_.value_or(""));
    // The block captures copies of the values, not the window, so it does not depend on the
    // controller's lifetime.
    store->updateItem(editingItem_, [=](VTItem& record) {
      auto* login = dynamic_cast<VTLoginItem*>(&record);
      if (!login) return;
      if (updatePassword) login->updatePassword(password);
      if (updateUsername) login->setUsername(username);
    });
    saved = editingItem_;
  } else {
    auto login = std::make_shared<VTLoginItem>();
    login->setTitle(trimmed(ui_->titleTextField->text().toStdString()));
    login->setUsername(trimmed(ui_->usernameTextField->text().toStdString()));
    login->setPassword(password_);
    // The login gets just the one chosen domain, not the whole list; an index of -1 means no entry
    // is selected.
    if (ui_->domainPopUpButton->currentIndex() >= 0)
      login->setDomains(std::vector<std::string>{ui_->domainPopUpButton->currentText().toStdString()});
    store->addItem(login);
    saved = login;
  }
  finish(saved);
}

// Looks for a generated password item that the saved login makes redundant. Without one the window
// closes at once, otherwise it stays until the question is answered.
void VTMNewLoginWindowController::finish(const std::shared_ptr<VTItem>& saved) {
  std::shared_ptr<VTItem> candidate;
  if (services_.generatedPasswordItems) {
    for (const auto& item : services_.generatedPasswordItems()) {
      auto generated = std::dynamic_pointer_cast<VTPasswordItem>(item);
      // Deleted and archived items are passed over; the first live one with the same password is
      // taken.
      if (generated && !generated->deleted() && !generated->archived() && generated->password() == password_) {
        candidate = item;
        break;
      }
    }
  }
  // Reported before the question, so the answer affects only the generated item and never the
  // saved login.
  if (services_.newItemDidCreatedByUserAction) services_.newItemDidCreatedByUserAction(saved);
  if (!candidate) {
    close();
    return;
  }
  QNAAlert alert;
  alert.messageText = tr("Do you want to merge with the random password item which you just created?");
  alert.buttonTitles = {tr("Merge"), tr("Don't Merge")};
  // The answer may come after the controller has gone. The block therefore holds its own copy of
  // the services, so a merge still works, and a guarded pointer, so only the close is skipped.
  QPointer<VTMNewLoginWindowController> self(this);
  auto services = services_;
  QNAPresenters::alerts().presentAlert(window(), alert, [self, services, candidate](int button) {
    // The number follows the order of buttonTitles: 0 is Merge.
    if (button == 0) {
      // The store is fetched again, as it may have changed while the question was open.
      if (auto store = services.currentStore ? services.currentStore() : nullptr) store->deleteItem(candidate);
      if (services.forgetGeneratedPasswordItem) services.forgetGeneratedPasswordItem(candidate);
    }
    if (self) self->close();
  });
}

// Drops the captured values without touching the store or the list of domains.
void VTMNewLoginWindowController::cancelOperation() { close(); }
