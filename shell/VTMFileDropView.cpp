#include "shell/VTMFileDropView.h"

#include <QPushButton>
#include <QVBoxLayout>

VTMFileDropView::VTMFileDropView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VTMFileDropView"));
  auto* layout = new QVBoxLayout(this);
  selectButton_ = new QPushButton(tr("Select…"), this);
  selectButton_->setObjectName(QStringLiteral("selectButton"));
  layout->addWidget(selectButton_);
}

VTMFileDropView::~VTMFileDropView() = default;

void VTMFileDropView::setShowSelectButton(bool show) { selectButton_->setVisible(show); }

bool VTMFileDropView::showSelectButton() const { return !selectButton_->isHidden(); }
