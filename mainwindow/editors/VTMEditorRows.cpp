/*
 * Builds text rows and reads them back, converting between the vault's std::string and Qt's
 * QString while a missing value stays nothing in both directions.
 */
#include "mainwindow/editors/VTMEditorRows.h"

#include <QLineEdit>

#include "kit/QNString.h"
#include "mainwindow/fields/VTMFieldButtons.h"

namespace VTMEditorRows {

VTMLabeledTextFieldCellViewEditable* textRow(QWidget* parent, const QString& title, const QString& placeholder,
                                             const std::optional<std::string>& value) {
  auto* row = VTMLabeledTextFieldCellViewEditable::cell(parent);
  row->setTitle(title);
  row->contentTextField()->setPlaceholderText(placeholder);
  // The title is a label beside the field, so assistive tools need it as the field's own name.
  row->contentTextField()->setAccessibleName(title);
  row->setValue(value ? std::optional<QString>(QString::fromStdString(*value)) : std::nullopt);
  return row;
}

std::optional<std::string> trimmedText(const QString& text) { return trimmedStringAllowsNil(text.toStdString()); }

std::optional<std::string> trimmedValue(const VTMListCellView* row) {
  if (!row) return std::nullopt;
  const std::optional<QString> value = row->value();
  return value ? trimmedText(*value) : std::nullopt;
}

QIcon image(const QString& name, const QString& themeFallback, const QWidget* view) {
  // The view matters for bundled images alone. The theme lookup yields a null icon when the theme
  // has no such name.
  if (VTMHasFieldImage(name)) return VTMFieldImage(name, view);
  return QIcon::fromTheme(themeFallback);
}

}  // namespace VTMEditorRows
