#pragma once
// Small pieces the kinds' editors share: an editable one-line row with a title, a placeholder and a value,
// reading a row back trimmed (nothing when empty), and the editors' images.
//
// Main thread only.
#include <QIcon>
#include <QString>

#include <optional>
#include <string>

#include "mainwindow/fields/VTMListCellView.h"

namespace VTMEditorRows {

// A VTMLabeledTextFieldCellViewEditable with the title, the placeholder and the value (none: empty).
VTMLabeledTextFieldCellViewEditable* textRow(QWidget* parent, const QString& title, const QString& placeholder,
                                             const std::optional<std::string>& value);
// The row's value with white space and line breaks removed at both ends; nothing when that leaves it empty
// or there is no row.
std::optional<std::string> trimmedValue(const VTMListCellView* row);
// The same for a text field.
std::optional<std::string> trimmedText(const QString& text);
// A bundled image of the item views; the theme's icon of that name when none is bundled.
QIcon image(const QString& name, const QString& themeFallback, const QWidget* view);

}  // namespace VTMEditorRows
