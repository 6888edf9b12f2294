#pragma once
// The editor of a software licence: the licence key (several lines), the licensee, then the kind's extra
// field (version) and the notes. A new licence without a custom icon takes the icon of the first installed
// application whose name contains the first word of its title (at least 3 characters).
//
// Installed applications are the desktop entries ("*.desktop") of the XDG application folders
// ($XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS/applications), each folder's entries in the order its
// listing gives; an entry's name is its file name and its "Name", its icon its "Icon" (a theme icon name or
// a file).
//
// Main thread only; the folders are listed synchronously while saving.
#include <QIcon>
#include <QStringList>

#include <optional>
#include <string>

#include "mainwindow/editors/VTItemDetailEditViewController.h"

class VTMSoftwareLicenseItemDetailEditViewController : public VTItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMSoftwareLicenseItemDetailEditViewController(QWidget* parent = nullptr);

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override;
  VTMListCellView* createFieldForSection(const std::string& section) override;
  void updateItem(VTItem& item) override;
  std::int64_t mainAreaIndex() override { return 1; }

  // The icon of the first installed application whose lower-cased name contains the lower-cased word; none
  // when the word is shorter than 3 characters, no folder can be listed or nothing matches.
  static std::optional<QImage> applicationIconForWord(const QString& word);
  // The folders searched, in order (tests point them elsewhere; an empty list restores the XDG folders).
  static QStringList applicationFolders();
  static void setApplicationFoldersForTesting(const QStringList& folders);

 private:
  // For a new licence without a custom icon chosen here: the icon of an application named like the title.
  void pickApplicationIcon();
};
