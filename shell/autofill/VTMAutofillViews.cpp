/*
 * Supplies plain stand-alone views for the autofill windows: an empty 48 by 48 icon widget, a
 * configuring step that does nothing and 50-pixel rows painted by Qt's standard delegate.
 */
#include "shell/autofill/VTMAutofillViews.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <QWidget>

#include "vault/VTItem.h"

namespace {
// The plain row: title over the item's kind, for the shell's own tests.
class PlainPickerCell : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return QSize(option.rect.width(), 50);
  }
};
}  // namespace

VTMAutofillViews VTMPlainAutofillViews() {
  VTMAutofillViews v;
  v.makeItemIconView = [](QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setFixedSize(48, 48);
    return view;
  };
  v.configureLoginIcon = [](QWidget*, const std::optional<std::string>&, const std::string&) {};
  // The click callback is dropped, since these rows have no extend button to report.
  v.makePickerCell = [](QObject* parent, std::function<void(int)>) -> QAbstractItemDelegate* {
    return new PlainPickerCell(parent);
  };
  return v;
}
