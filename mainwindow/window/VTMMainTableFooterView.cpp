/*
 * Shows one centred line of text in the palette's placeholder colour, at nine tenths of the usual
 * size, and colours it again when the palette changes.
 */
#include "mainwindow/window/VTMMainTableFooterView.h"

#include <QEvent>
#include <QHBoxLayout>

VTMMainTableFooterView::VTMMainTableFooterView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("footerView"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  auto* label = new QLabel(this);
  label->setObjectName(QStringLiteral("label"));
  label->setAlignment(Qt::AlignCenter);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.9);
  label->setFont(font);
  layout->addWidget(label);
  setLabel(label);
}

void VTMMainTableFooterView::setLabel(QLabel* label) {
  label_ = label;
  if (label_) label_->setAccessibleName(tr("Item Count"));
  applyColors();
}

void VTMMainTableFooterView::applyColors() {
  if (!label_) return;
  // Starts from the widget's own palette: the label's copy already has WindowText replaced and
  // would keep the colours of the former appearance.
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label_->setPalette(palette);
}

void VTMMainTableFooterView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyColors();
}
