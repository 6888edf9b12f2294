#pragma once
// The last row of the item list: the count of the items shown ("%ld Items", "%ld Items Matched").
// Main thread only.
#include <QLabel>
#include <QPointer>
#include <QWidget>

class VTMMainTableFooterView : public QWidget {
  Q_OBJECT
 public:
  explicit VTMMainTableFooterView(QWidget* parent = nullptr);
  QLabel* label() const { return label_; }
  void setLabel(QLabel* label);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyColors();
  QPointer<QLabel> label_;
};
