/*
 * Edits a server item mostly from one table, which supplies the section names, builds the text
 * rows and writes them back, so the three steps cannot drift apart. The SSH key is handled by
 * keys_, which reports its changes to the editor, and the one-time password by the base class.
 * allowsToComplete holds the checks on the port and the one-time password; updateItem only copies
 * values and does not check them again.
 */
#include "mainwindow/editors/VTMServerItemDetailEditViewController.h"

#include <QLineEdit>
#include <QPointer>

#include "kit/QNString.h"
#include "kitui/QNAPresenters.h"
#include "mainwindow/editors/VTMEditorRows.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "vault/VTItemKinds.h"

namespace {

// One text row: its section name, the texts shown, and the getter and setter of the field behind
// it. Both member pointers must name the same field, or the row would show one value and save it
// into another.
struct TextRow {
  const char* section;
  const char* title;
  const char* placeholder;
  VTOptionalString (VTServerItem::*get)() const;
  void (VTServerItem::*set)(VTOptionalString);
};

// The order here is the order of the sections; a plain text field is added with one more entry.
const TextRow kTextRows[] = {
    {"serverHostname", "Server Address", "Domain/IP/Hostname", &VTServerItem::serverHostname,
     &VTServerItem::setServerHostname},
    {"sshHost", "SSH Host Alias", "Alias for SSH command", &VTServerItem::sshHost, &VTServerItem::setSshHost},
    {"sshPort", "SSH Port", "SSH Port", &VTServerItem::sshPort, &VTServerItem::setSshPort},
    {"sshUsername", "SSH Username", "SSH Username", &VTServerItem::sshUsername, &VTServerItem::setSshUsername},
    {"sshPassword", "SSH Password", "SSH Password", &VTServerItem::sshPassword, &VTServerItem::setSshPassword},
};

void showAlert(QWidget* window, const char* message, const char* informativeText) {
  QNAAlert alert;
  alert.messageText = VTMLocalizedString(message);
  alert.informativeText = VTMLocalizedString(informativeText);
  alert.buttonTitles = {VTMLocalizedString("OK")};
  QNAPresenters::alerts().presentAlert(window, alert, [](int) {});
}

}  // namespace

VTMServerItemDetailEditViewController::VTMServerItemDetailEditViewController(QWidget* parent)
    : VTOTPItemDetailEditViewController(parent), keys_(this) {
  // Capturing this is fine for lifetime, since keys_ is a member and is destroyed with the editor.
  keys_.setDidChangeHandler([this] { markChanged(); });
}

VTMServerItemDetailEditViewController::~VTMServerItemDetailEditViewController() = default;

const VTItemClass* VTMServerItemDetailEditViewController::itemClass() const { return &VTServerItem::classInfo(); }

std::vector<std::string> VTMServerItemDetailEditViewController::availableSections() const {
  std::vector<std::string> sections;
  for (const TextRow& row : kTextRows) sections.emplace_back(row.section);
  sections.emplace_back("sshKey");
  sections.emplace_back("otp");
  // These names have no branch in createFieldForSection, so their rows come from the base class;
  // when there is no list, nothing is added.
  for (const std::string& name : VTServerItem::possibleFieldNames().value_or(std::vector<std::string>{}))
    sections.push_back(name);
  sections.emplace_back("notes");
  return sections;
}

VTMListCellView* VTMServerItemDetailEditViewController::createFieldForSection(const std::string& section) {
  auto* server = dynamic_cast<VTServerItem*>(item().get());
  for (const TextRow& row : kTextRows) {
    if (section != row.section) continue;
    // The getter is called through its member pointer; without a server item the row starts empty.
    auto* cell = VTMEditorRows::textRow(this, VTMLocalizedString(row.title), VTMLocalizedString(row.placeholder),
                                        server ? (server->*row.get)() : std::nullopt);
    watchTextField(cell->contentTextField());
    return cell;
  }
  if (section == "sshKey") return keys_.keyCell(server ? server->sshKey() : std::nullopt);
  if (section == "otp") {
    auto* row = createOTPField();
    row->setTitle(VTMLocalizedString("SSH Login OTP"));
    row->setIconName(QString());
    // The row is the shared one-time-password field, but filled from the server's own sshOTPURL,
    // to which updateItem writes it back.
    const VTOptionalString url = server ? server->sshOTPURL() : std::nullopt;
    configureOTPField(row, url ? std::optional<QString>(QString::fromStdString(*url)) : std::nullopt);
    return row;
  }
  return VTOTPItemDetailEditViewController::createFieldForSection(section);
}

// An empty port passes because the port is optional. "22" and "65535" pass, while "0" and "65536"
// fail.
bool VTMServerItemDetailEditViewController::isValidPortText(const QString& text) {
  const std::optional<std::string> port = VTMEditorRows::trimmedText(text);
  if (!port) return true;
  const int number = QNIntValue(*port);
  return number >= 1 && number <= 65535;
}

// An unchanged editor passes without any check, so an item already stored with a bad port can
// still be closed. Otherwise the one-time password is checked first, and the port is not looked at
// until that is valid.
bool VTMServerItemDetailEditViewController::allowsToComplete() {
  if (!isContentChanged()) return true;
  if (!checkOTPField()) return false;
  const VTMListCellView* port = existingFieldForSection("sshPort");
  // A port row that does not exist, or has no value, counts as empty and passes.
  if (!isValidPortText(port ? port->value().value_or(QString()) : QString())) {
    showAlert(window(), "Invalid SSH Port", "Please correct the SSH port.");
    return false;
  }
  return true;
}

// Writes the table's rows through their setters, then the one-time password and, if it changed,
// the key. The base runs last, whatever the kind of item.
void VTMServerItemDetailEditViewController::updateItem(VTItem& item) {
  if (auto* server = dynamic_cast<VTServerItem*>(&item)) {
    for (const TextRow& row : kTextRows)
      (server->*row.set)(VTMEditorRows::trimmedValue(existingFieldForSection(row.section)));
    server->setSshOTPURL(otpText());
    // A key never touched here keeps its stored text, even one that no longer parses.
    if (keys_.keyChanged()) server->setSshKey(keys_.keyTextToStore());
  }
  VTOTPItemDetailEditViewController::updateItem(item);
}
