/*
 * Edits a login: the user name, password, domains and one-time password as rows, and the AutoFill
 * switches in a sheet of their own. Edits stay in the rows and check boxes until saving.
 * allowsToComplete() must run before updateItem(), since it turns the domain text into the checked
 * list that updateItem() stores. The generator, the application link and the password item import
 * write into the same rows and mark the change themselves. Each sheet is kept in a member while it
 * is open, which also stops a second one from opening.
 */
#include "mainwindow/editors/VTMLoginItemDetailEditViewController.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStandardPaths>

#include "kit/QNPublicSuffix.h"
#include "kit/QNString.h"
#include "kit/QNURL.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"
#include "shell/ShellDesktopEntry.h"
#include "shell/VTMWindowHelpers.h"
#include "ui_VTMLoginItemMiscOptionsView.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore+Query.h"
#include "vault/VTUserDefaults.h"

namespace {

// A missing value and an empty one look the same in a row.
QString qs(const std::optional<std::string>& text) { return QString::fromStdString(text.value_or(std::string())); }

std::vector<std::string> splitDomains(const QString& text) {
  return trimmedComponentsSeparatedByString(text.toStdString(), ",", 0).value_or(std::vector<std::string>{});
}

QString joinDomains(const std::vector<std::string>& parts) {
  QStringList list;
  for (const auto& part : parts) list << QString::fromStdString(part);
  return list.join(QStringLiteral(", "));
}

// The localised name of the entry, else its name, else the file name without extension.
QString desktopDisplayName(const std::map<QString, QString>& entries, const QFileInfo& file) {
  const QLocale locale;
  const QString full = locale.name();                    // "de_DE"
  const QString language = full.section(QLatin1Char('_'), 0, 0);  // "de"
  // Tried from the most specific key to the plain one: with the locale de_DE, Name[de_DE], then
  // Name[de], then Name.
  for (const QString& key : {QStringLiteral("Name[%1]").arg(full), QStringLiteral("Name[%1]").arg(language),
                             QStringLiteral("Name")}) {
    auto found = entries.find(key);
    // An entry that is present but empty counts as missing, so the search goes on.
    if (found != entries.end() && !found->second.isEmpty()) return found->second;
  }
  // Cuts at the last dot: "org.example.App.desktop" gives "org.example.App".
  return file.completeBaseName();
}

// Whether the program of the entry is made with web technologies (the Chromium Embedded Framework or
// Electron next to its executable).
bool builtWithWebTechnologies(const std::map<QString, QString>& entries) {
  auto exec = entries.find(QStringLiteral("Exec"));
  if (exec == entries.end()) return false;
  // Takes the command without its arguments: "/opt/app/run --new %U" gives "/opt/app/run".
  QString program = exec->second.section(QLatin1Char(' '), 0, 0);
  program.remove(QLatin1Char('"'));
  if (program.isEmpty()) return false;
  // A bare program name is looked up in PATH; the result is empty when it is not found.
  if (!program.contains(QLatin1Char('/'))) program = QStandardPaths::findExecutable(program);
  if (program.isEmpty()) return false;
  // Symbolic links are followed, because the markers lie beside the real program: a link in
  // /usr/bin may lead to a folder under /opt. A path that does not exist gives an empty result.
  const QFileInfo resolved(QFileInfo(program).canonicalFilePath());
  if (!resolved.exists()) return false;
  const QDir folder = resolved.absoluteDir();
  for (const char* marker : {"libcef.so", "resources/app.asar", "resources/electron.asar"})
    if (QFileInfo::exists(folder.filePath(QString::fromLatin1(marker)))) return true;
  return false;
}

// A host name with an optional port ("example.com", "example.com:8080"). The kit's host test does not look
// at what follows the last colon, so "https://example.com/path" would pass as the host "https": a port is
// accepted here only as a number from 1 to 65535.
bool isHostnameWithOptionalPort(const std::string& text) {
  // This test covers the host name itself; the rest of the function looks at the port alone.
  if (!isValidHostnameAllowsWildcard(text, false, true)) return false;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return true;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long number = std::stol(port);
  // Five digits can still be too large: 70000 fails here, as does 0.
  return number >= 1 && number <= 65535;
}

}  // namespace

// ---- VTMLoginItemMiscOptionsView ----

VTMLoginItemMiscOptionsView::VTMLoginItemMiscOptionsView(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VTMLoginItemMiscOptionsView>()) {
  ui_->setupUi(this);
}

VTMLoginItemMiscOptionsView::~VTMLoginItemMiscOptionsView() = default;
QCheckBox* VTMLoginItemMiscOptionsView::disableAutoFillButton() const { return ui_->disableAutoFillButton; }
QCheckBox* VTMLoginItemMiscOptionsView::disableOTPButton() const { return ui_->disableOTPButton; }
QCheckBox* VTMLoginItemMiscOptionsView::disableAutoSubmitButton() const { return ui_->disableAutoSubmitButton; }

// ---- VTMLoginItemDetailEditViewController ----

VTMLoginItemDetailEditViewController::VTMLoginItemDetailEditViewController(QWidget* parent)
    : VTOTPItemDetailEditViewController(parent) {}

VTMLoginItemDetailEditViewController::~VTMLoginItemDetailEditViewController() {
  // The braces hold copies of the shared pointers, so a sheet stays alive through its turn even if
  // dismissing it resets the member.
  for (const auto& sheet : {passwordGeneratorModal_, miscOptionModal_}) {
    if (!sheet) continue;
    // Must come before dismiss(): the guarded pointer to this editor is still set during this
    // destructor, so the finished handler would otherwise run on an editor that is being torn
    // down.
    if (sheet->window()) QObject::disconnect(sheet->window(), nullptr, this, nullptr);
    sheet->dismiss();
  }
}

const VTItemClass* VTMLoginItemDetailEditViewController::itemClass() const { return &VTLoginItem::classInfo(); }

std::vector<std::string> VTMLoginItemDetailEditViewController::availableSections() const {
  return {"username", "password", "domain", "otp", "notes"};
}

// Null until the row has been created, as with the two lookups below; callers test for it.
VTMLabeledTextFieldCellViewEditable* VTMLoginItemDetailEditViewController::usernameField() const {
  return qobject_cast<VTMLabeledTextFieldCellViewEditable*>(existingFieldForSection("username"));
}
VTMLabeledTextFieldCellViewEditable* VTMLoginItemDetailEditViewController::passwordField() const {
  return qobject_cast<VTMLabeledTextFieldCellViewEditable*>(existingFieldForSection("password"));
}
VTMLabeledTextFieldCellViewEditable* VTMLoginItemDetailEditViewController::domainField() const {
  return qobject_cast<VTMLabeledTextFieldCellViewEditable*>(existingFieldForSection("domain"));
}

VTMListCellView* VTMLoginItemDetailEditViewController::createFieldForSection(const std::string& section) {
  // Null when there is no login item; the rows then start empty.
  auto login = std::dynamic_pointer_cast<VTLoginItem>(item_);
  auto makeRow = [this](const QString& title, const QString& placeholder, const QString& text) {
    auto* row = VTMLabeledTextFieldCellViewEditable::cell();
    row->setTitle(title);
    row->contentTextField()->setPlaceholderText(placeholder);
    row->setValue(text);
    // Comes after setValue(), so the first fill is not taken for an edit.
    watchTextField(row->contentTextField());
    return row;
  };
  if (section == "username")
    return makeRow(tr("Username"), tr("Username"), login ? qs(login->username()) : QString());
  if (section == "password") {
    auto* row = makeRow(tr("Password"), tr("Password"), login ? qs(login->password()) : QString());
    row->actionButton()->setIcon(VTMFieldImage(QStringLiteral("button-refresh"), this));
    row->actionButton()->setToolTip(tr("Generate New Password"));
    row->actionButton()->setAccessibleName(tr("Generate New Password"));
    row->setActionButtonHidden(false);
    // The button belongs to the password row alone; the row's text changes once the generator's
    // sheet is confirmed with Use.
    connect(row->actionButton(), &QPushButton::clicked, this, [this] { generatePassword(); });
    return row;
  }
  if (section == "domain") {
    auto* row = makeRow(tr("Domains (Separated by commas)"), tr("Domains"),
                        login && login->domains() ? joinDomains(*login->domains()) : QString());
    row->setIconName(QStringLiteral("icon-domains"));
    return row;
  }
  if (section == "otp") {
    auto* row = createOTPField();
    const auto url = login ? login->otpURL() : std::nullopt;
    configureOTPField(row, url ? std::optional<QString>(QString::fromStdString(*url)) : std::nullopt);
    return row;
  }
  // Reached for the notes and any section not handled above.
  return VTOTPItemDetailEditViewController::createFieldForSection(section);
}

void VTMLoginItemDetailEditViewController::viewDidLoad() {
  VTOTPItemDetailEditViewController::viewDidLoad();
  miscOptionView_ = new VTMLoginItemMiscOptionsView(this);
  // As a child of this editor the view would otherwise appear on top of it; miscOption() shows it
  // inside the sheet.
  miscOptionView_->hide();
  actionButton2()->show();
  autoFillOptionButton()->show();
  if (auto login = std::dynamic_pointer_cast<VTLoginItem>(item_)) {
    miscOptionView_->disableOTPButton()->setChecked(login->disableAutoFillOTP());
    miscOptionView_->disableAutoFillButton()->setChecked(login->disableAutoFill());
    miscOptionView_->disableAutoSubmitButton()->setChecked(login->disableAutoSubmit());
  }
  // With automatic submitting off in the settings the box cannot be changed, but it keeps its
  // state and updateItem() still writes that back.
  if (!context().defaults()->browserAutoSubmit())
    miscOptionView_->disableAutoSubmitButton()->setEnabled(false);
}

bool VTMLoginItemDetailEditViewController::allowsToComplete() {
  // An untouched editor may close even if its stored domains would fail the check; the list for
  // saving is not renewed then.
  if (!isContentChanged()) return true;
  if (!checkOTPField()) return false;
  QString text = domainField() ? domainField()->contentTextField()->text() : QString();
  // The full-width comma of East Asian keyboards separates domains as well: "a.com，b.com" becomes
  // two parts.
  text.replace(QChar(0xFF0C), QLatin1Char(','));
  std::vector<std::string> accepted;
  for (const std::string& part : splitDomains(text)) {
    // A part that is already a host is kept as typed, port included.
    if (isHostnameWithOptionalPort(part)) {
      accepted.push_back(part);
      continue;
    }
    // Otherwise the part may be a pasted address, of which just the host and port are kept.
    if (auto url = URLWithStringAllowsNumberSign(part); url && url->host()) {
      std::string candidate = *url->host();
      const int port = url->port().value_or(0);
      if (port >= 1 && port != 80 && port != 443) candidate += ":" + std::to_string(port);
      if (isHostnameWithOptionalPort(candidate)) {
        accepted.push_back(candidate);
        continue;
      }
    }
    // The first part that fails ends the check; the row keeps its text for correction and the list
    // for saving is left as it was.
    VTMShowAlertMessage(window(), tr("Invalid Domain: %1").arg(QString::fromStdString(part)),
                        tr("Please input valid domains here."));
    return false;
  }
  // Replaced in one go after the last part has passed, so a half-checked list is never stored.
  domainSaveArray_ = std::move(accepted);
  return true;
}

void VTMLoginItemDetailEditViewController::updateItem(VTItem& item) {
  if (auto* login = dynamic_cast<VTLoginItem*>(&item)) {
    // The view exists once viewDidLoad() has run; before that the three switches in the item stay
    // as they are.
    if (miscOptionView_) {
      login->setDisableAutoFill(miscOptionView_->disableAutoFillButton()->isChecked());
      login->setDisableAutoFillOTP(miscOptionView_->disableOTPButton()->isChecked());
      login->setDisableAutoSubmit(miscOptionView_->disableAutoSubmitButton()->isChecked());
    }
    // Blank text is saved as nothing. Without a row the stored value is left alone; the password
    // below follows the same rule.
    if (auto* row = usernameField()) login->setUsername(trimmedStringAllowsNil(row->contentTextField()->text().toStdString()));
    if (auto* row = passwordField()) login->updatePassword(trimmedStringAllowsNil(row->contentTextField()->text().toStdString()));
    // Comes from the last successful allowsToComplete(), not from the row's present text; without
    // one the item's domains stay unchanged.
    if (domainSaveArray_) login->setDomains(*domainSaveArray_);
    login->setOtpURL(otpText());
  }
  VTOTPItemDetailEditViewController::updateItem(item);
}

// ---- Password generator ----

void VTMLoginItemDetailEditViewController::generatePassword() {
  // A second click while the sheet is open does nothing, so every path that closes the sheet has
  // to reset this member.
  if (passwordGeneratorModal_) return;
  passwordGenerator_ = new VTMPasswordGeneratorViewController(context().defaults());
  // The sheet's blocks can outlive the editor, so they hold a guarded pointer that turns null when
  // the editor is gone.
  QPointer<VTMLoginItemDetailEditViewController> self(this);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      tr("Generate New Password"), QString(), passwordGenerator_.data(), tr("Use"), [self](ZNMSheetModal&) {
        if (!self) return true;
        if (self->passwordGenerator_ && self->passwordField())
          self->passwordField()->setValue(self->passwordGenerator_->getValue());
        self->markChanged();
        self->passwordGeneratorModal_.reset();
        return true;
      });
  // Shared by Discard and cancelling: the password row is not touched and no change is marked.
  auto clear = [self](ZNMSheetModal&) {
    if (self) self->passwordGeneratorModal_.reset();
    return true;
  };
  sheet->addButtonWithTitle(tr("Discard"), clear, true);
  sheet->setCancelOperationBlock(clear);
  passwordGeneratorModal_ = sheet;
  // Captured weakly, because a strong pointer held by a connection on the sheet's own window could
  // keep the sheet alive.
  std::weak_ptr<ZNMSheetModal> weakSheet = sheet;
  QNAPresenters::sheets().presentSheet(window(), sheet);
  if (sheet->window())
    connect(sheet->window(), &QDialog::finished, this, [self, weakSheet] {
      // Covers closing the window without a button. The comparison keeps a late signal of an old
      // sheet from dropping the member of a newer one.
      if (self && self->passwordGeneratorModal_ == weakSheet.lock()) self->passwordGeneratorModal_.reset();
    });
}

// ---- Linking an application ----

void VTMLoginItemDetailEditViewController::linkWithApp() {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFile;
  options.title = tr("Link with App");
  options.directory = QStringLiteral("/usr/share/applications");
  options.nameFilters = {tr("Applications (*.desktop)")};
  QPointer<VTMLoginItemDetailEditViewController> self(this);
  QNAPresenters::fileChoosers().chooseFile(window(), options, [self](std::optional<std::string> path) {
    // No path means that nothing was chosen; the editor may also be gone by the time the chooser
    // answers.
    if (self && path) self->linkWithAppAtPath(*path);
  });
}

void VTMLoginItemDetailEditViewController::linkWithAppAtPath(const std::string& desktopFilePath) {
  const QFileInfo file(QString::fromStdString(desktopFilePath));
  const std::map<QString, QString> entries = ShellReadDesktopEntry(file.absoluteFilePath());
  // The desktop entry's id (its file name without ".desktop") stands for the bundle identifier.
  QString identifier = file.fileName();
  // ".desktop" has 8 characters: "org.example.App.desktop" leaves "org.example.App" to be turned
  // round.
  if (identifier.endsWith(QLatin1String(".desktop"))) identifier.chop(8);
  const std::string appName = VTReverseDotComponents(identifier.trimmed().toStdString());
  // Without a usable name or a domain row this ends without a message.
  if (appName.empty() || !domainField()) return;

  // Reads the row and not the item, so domains typed but not yet saved count too.
  std::vector<std::string> parts = splitDomains(domainField()->contentTextField()->text());
  bool linked = false;
  // A listed domain that is a suffix of the application's name already covers it. Empty parts are
  // passed over so that they cannot match as a suffix.
  for (const std::string& part : parts)
    if (!part.empty() && (appName == part || hasDomainSuffix(appName, part))) linked = true;
  if (linked) {
    VTMShowAlertMessage(window(), tr("This login item has aleady been linked with %1.")
                                      .arg(desktopDisplayName(entries, file)));
  } else {
    parts.push_back(appName);
    // The whole row is rewritten with ", " between the parts; the added name goes through
    // allowsToComplete() like typed text.
    domainField()->setValue(joinDomains(parts));
    markChanged();
  }
  // Shown whether the link is new or existed before, and it does not undo the link.
  if (builtWithWebTechnologies(entries))
    VTMShowAlertMessage(window(), tr("The application is built with web technologies. Orvalo may not be able to "
                                     "fill logins for it."));
}

// ---- AutoFill Option ----

void VTMLoginItemDetailEditViewController::reclaim(QWidget* view) {
  // The sheet takes the view into its own window, and Qt deletes children with their parent.
  // Bringing it back here lets the next miscOption() use the same check boxes; a view already at
  // home is left alone.
  if (view && view->parentWidget() != this) {
    view->hide();
    view->setParent(this);
  }
}

void VTMLoginItemDetailEditViewController::miscOption() {
  // viewDidLoad() creates the option view, which is needed below.
  loadViewIfNeeded();
  if (miscOptionModal_) return;
  QPointer<VTMLoginItemDetailEditViewController> self(this);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(tr("AutoFill Option"), QString(), miscOptionView_.data(), tr("OK"),
                                                  [self](ZNMSheetModal&) {
                                                    // There is nothing to copy on OK, as updateItem()
                                                    // reads the check boxes themselves.
                                                    if (self) self->markChanged();
                                                    return true;
                                                  });
  miscOptionModal_ = sheet;
  std::weak_ptr<ZNMSheetModal> weakSheet = sheet;
  QNAPresenters::sheets().presentSheet(window(), sheet);
  // The view was hidden explicitly, so it does not appear with its new parent until it is shown
  // itself.
  miscOptionView_->show();
  if (sheet->window())
    connect(sheet->window(), &QDialog::finished, this, [self, weakSheet] {
      if (!self) return;
      // The view is taken back before the member is reset, since dropping the last reference could
      // destroy the sheet with the view inside.
      self->reclaim(self->miscOptionView_);
      if (self->miscOptionModal_ == weakSheet.lock()) self->miscOptionModal_.reset();
    });
}

// ---- From a password item ----

void VTMLoginItemDetailEditViewController::configureEditingViewControllerWithPasswordItem(
    const std::shared_ptr<VTPasswordItem>& item) {
  // The rows to be filled must exist first, so the view is loaded before anything else, even for a
  // null item.
  loadViewIfNeeded();
  if (!item) return;
  if (auto* row = passwordField()) row->setValue(qs(item->password()));
  if (auto* row = domainField()) {
    // The loop does not stop at a match: with several fields titled "domain" or "URL" the last one
    // decides.
    for (const VTItemCustomField& field : item->customFields().value_or(std::vector<VTItemCustomField>{})) {
      if (field.title() == std::optional<std::string>("domain")) {
        row->setValue(qs(field.value()));
      } else if (field.title() == std::optional<std::string>("URL")) {
        const auto url = URLWithStringAllowsNumberSign(field.value().value_or(std::string()));
        // The address is reduced to host and port, the form the domain row expects; one that
        // cannot be parsed empties the row.
        row->setValue(url ? QString::fromStdString(hostWithPort(*url)) : QString());
      }
    }
    const std::string domain = row->contentTextField()->text().toStdString();
    // The title comes from the registered domain, so a subdomain such as "login.example.com"
    // counts as "example.com". If none is found, the title keeps its text.
    if (!domain.empty())
      if (auto registered = registeredDomain(std::string_view(domain)))
        titleField()->setText(QString::fromStdString(VTTitleFromDomain(*registered)));
  }
  // The values were set by code and not typed, so the change is reported here; without it
  // allowsToComplete() could return before checking the domains.
  markChanged();
}
