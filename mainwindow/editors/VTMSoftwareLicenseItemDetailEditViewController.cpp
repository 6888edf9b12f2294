/*
 * Builds the edit rows of a software licence and writes them back into the item. availableSections
 * gives the row names, createFieldForSection makes the "key" and "licensedTo" rows and leaves the
 * others to the base class, and updateItem reads those two back under the same names. When the
 * editor has no item yet, updateItem also searches desktop entries for an application matching the
 * title and leaves its icon in customIconWaitingToAdd_ before calling the base class.
 */
#include "mainwindow/editors/VTMSoftwareLicenseItemDetailEditViewController.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QStandardPaths>

#include "kit/QNString.h"
#include "mainwindow/editors/VTMEditorRows.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "shell/ShellDesktopEntry.h"
#include "vault/VTItemKinds.h"

namespace {

constexpr int kApplicationIconSize = 256;

// One list shared by the whole process; the reference lets the same function serve for reading and
// for replacing it.
QStringList& folderOverride() {
  static QStringList folders;
  return folders;
}

struct DesktopEntry {
  QString name;
  QString icon;
};

// The "Name" and "Icon" of a desktop entry's main group.
DesktopEntry readDesktopEntry(const QString& path) {
  const auto entries = ShellReadDesktopEntry(path);
  DesktopEntry entry;
  // A missing key leaves its string empty, which iconOf and the name match both accept.
  if (auto name = entries.find(QStringLiteral("Name")); name != entries.end()) entry.name = name->second;
  if (auto icon = entries.find(QStringLiteral("Icon")); icon != entries.end()) entry.icon = icon->second;
  return entry;
}

QIcon iconOf(const DesktopEntry& entry) {
  // An absolute path such as "/opt/paint/icon.png" is loaded as a file, a bare name such as
  // "paint" is looked up in the icon theme, and an empty entry gives a null icon.
  if (entry.icon.isEmpty()) return QIcon();
  if (QFileInfo(entry.icon).isAbsolute()) return QIcon(entry.icon);
  return QIcon::fromTheme(entry.icon);
}

}  // namespace

VTMSoftwareLicenseItemDetailEditViewController::VTMSoftwareLicenseItemDetailEditViewController(QWidget* parent)
    : VTItemDetailEditViewController(parent) {}

const VTItemClass* VTMSoftwareLicenseItemDetailEditViewController::itemClass() const {
  return &VTSoftwareLicenseItem::classInfo();
}

std::vector<std::string> VTMSoftwareLicenseItemDetailEditViewController::availableSections() const {
  std::vector<std::string> sections{"key", "licensedTo"};
  for (const std::string& name : VTSoftwareLicenseItem::possibleFieldNames().value_or(std::vector<std::string>{}))
    sections.push_back(name);
  sections.emplace_back("notes");
  return sections;
}

VTMListCellView* VTMSoftwareLicenseItemDetailEditViewController::createFieldForSection(const std::string& section) {
  // Null when there is no item yet, so the rows below start without a value.
  auto* license = dynamic_cast<VTSoftwareLicenseItem*>(item().get());
  if (section == "key") {
    auto* row = VTMLabeledCellWithTextView::editableCell(this);
    row->setTitle(VTMLocalizedString("License Key"));
    row->placeholderTextField()->setText(VTMLocalizedString("License Key"));
    const VTOptionalString key = license ? license->key() : std::nullopt;
    row->setValue(key ? std::optional<QString>(QString::fromStdString(*key)) : std::nullopt);
    watchTextView(row->contentTextView());
    return row;
  }
  if (section == "licensedTo") {
    auto* row = VTMEditorRows::textRow(this, VTMLocalizedString("Licensed to"), VTMLocalizedString("Licensed to"),
                                       license ? license->licensedTo() : std::nullopt);
    watchTextField(row->contentTextField());
    return row;
  }
  return VTItemDetailEditViewController::createFieldForSection(section);
}

void VTMSoftwareLicenseItemDetailEditViewController::updateItem(VTItem& item) {
  if (auto* license = dynamic_cast<VTSoftwareLicenseItem*>(&item)) {
    license->setKey(VTMEditorRows::trimmedValue(existingFieldForSection("key")));
    license->setLicensedTo(VTMEditorRows::trimmedValue(existingFieldForSection("licensedTo")));
  }
  // The parameter hides the method of the same name, hence this->. The icon has to be picked
  // before the base class call below.
  if (!this->item() && !customIconWaitingToAdd_) pickApplicationIcon();
  VTItemDetailEditViewController::updateItem(item);
}

void VTMSoftwareLicenseItemDetailEditViewController::pickApplicationIcon() {
  const std::optional<std::vector<std::string>> words =
      trimmedComponentsSeparatedByString(titleField()->text().toStdString(), " ", 0);
  if (!words || words->empty()) return;
  if (std::optional<QImage> icon = applicationIconForWord(QString::fromStdString(words->front())))
    customIconWaitingToAdd_ = std::move(icon);
}

QStringList VTMSoftwareLicenseItemDetailEditViewController::applicationFolders() {
  if (!folderOverride().isEmpty()) return folderOverride();
  return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
}

void VTMSoftwareLicenseItemDetailEditViewController::setApplicationFoldersForTesting(const QStringList& folders) {
  folderOverride() = folders;
}

std::optional<QImage> VTMSoftwareLicenseItemDetailEditViewController::applicationIconForWord(const QString& word) {
  // The length counts UTF-16 units: "ab" ends here, "abc" is searched.
  if (word.size() < 3) return std::nullopt;
  const QString wanted = word.toLower();
  for (const QString& folder : applicationFolders()) {
    QDir dir(folder);
    if (!dir.exists()) continue;
    // The folder's direct entries in the order of its listing.
    const QStringList entries = dir.entryList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable, QDir::Unsorted);
    for (const QString& fileName : entries) {
      const DesktopEntry entry = readDesktopEntry(dir.filePath(fileName));
      if (!fileName.toLower().contains(wanted) && !entry.name.toLower().contains(wanted)) continue;
      const QIcon icon = iconOf(entry);
      // The first matching entry decides: when it has no usable icon the search ends, and later
      // entries are not tried.
      if (icon.isNull()) return std::nullopt;
      // The pixmap may come out smaller than requested when the icon has no image that large.
      const QImage image = icon.pixmap(QSize(kApplicationIconSize, kApplicationIconSize)).toImage();
      if (image.isNull()) return std::nullopt;
      return image;
    }
  }
  return std::nullopt;
}
