#pragma once
// The item views the autofill windows borrow from the window layer above the shell: the item icon and the
// fill picker's row painter (the item cell's picker variant). The application hands the window layer's
// (VTMInstallApplicationWindows) to the bridge's windows; tests of the shell alone use the plain forms.
//
// Main thread only.
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractItemDelegate;
class QObject;
class QWidget;
class VTItem;

// The model role that carries a row's item (std::shared_ptr<VTItem>) in the autofill windows' lists.
inline constexpr int kVTMAutofillItemRole = 0x0100 + 40;  // Qt::UserRole + 40

struct VTMAutofillViews {
  // An icon view for an item, and configuring it for a domain, a title and the login kind (no item yet).
  std::function<QWidget*(QWidget* parent)> makeItemIconView;
  std::function<void(QWidget* view, const std::optional<std::string>& domain, const std::string& title)>
      configureLoginIcon;
  // The row painter of the fill picker; it reads kVTMAutofillItemRole and reports a click on a row's
  // extend button through the callback (the row).
  std::function<QAbstractItemDelegate*(QObject* parent, std::function<void(int row)> extendClicked)> makePickerCell;
};
// A plain square for the icon and a plain row.
VTMAutofillViews VTMPlainAutofillViews();

Q_DECLARE_METATYPE(std::shared_ptr<VTItem>)
