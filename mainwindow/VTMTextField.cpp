/*
 * Keeps the text colour equal to a named colour looked up against the parent's palette. Both
 * setters and the palette and parent change events lead to applyColorSettings(), which does
 * nothing until a name is set.
 */
#include "mainwindow/VTMTextField.h"

#include <QEvent>

#include "mainwindow/VTMColors.h"

VTMTextField::VTMTextField(QWidget* parent) : QLineEdit(parent) {}

VTMTextField::VTMTextField(const QString& text, QWidget* parent) : QLineEdit(text, parent) {}

void VTMTextField::setTextColorString(const QString& name) {
  textColorString_ = name;
  applyColorSettings();
}

void VTMTextField::setAvoidLabelColor(bool avoid) {
  avoidLabelColor_ = avoid;
  applyColorSettings();
}

QColor VTMTextField::appliedTextColor() const { return palette().color(QPalette::Text); }

void VTMTextField::applyColorSettings() {
  // setPalette() below sends this field a PaletteChange, which leads back here through
  // changeEvent(); applying_ stops that second pass.
  if (textColorString_.isEmpty() || applying_) return;
  // The colour of the surroundings: the field's own palette carries the colour it was given.
  const QWidget* source = parentWidget();
  auto color = VTM_namedColor(textColorString_, source);
  if (!color) return;
  if (avoidLabelColor_) color = copyWithSRGBColorSpace(*color);
  QPalette colors = palette();
  // Skips a palette that already has both colours, which spares a needless change event and
  // repaint.
  if (colors.color(QPalette::Text) == *color && colors.color(QPalette::WindowText) == *color) return;
  applying_ = true;
  colors.setColor(QPalette::Text, *color);
  colors.setColor(QPalette::WindowText, *color);
  setPalette(colors);
  applying_ = false;
}

void VTMTextField::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  // A new parent matters as much as a new palette, because the colour is looked up against the
  // parent.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) applyColorSettings();
}
