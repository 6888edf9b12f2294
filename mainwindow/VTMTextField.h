#pragma once
// A text field whose colour is chosen by name in its form: the property textColorString names a colour of
// VTM_namedColor ("labelColor", "secondaryLabelColor", "controlAccentColor", ...), which is applied when the
// name is set and again whenever the palette changes, so the field follows the appearance. An unknown name
// leaves the colour the form set, without a log line. avoidLabelColor makes the field hold the plain sRGB copy
// of the named colour (taken anew for each appearance). Main thread only.
#include <QLineEdit>
#include <QString>

class VTMTextField : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(QString textColorString READ textColorString WRITE setTextColorString)
  Q_PROPERTY(bool avoidLabelColor READ avoidLabelColor WRITE setAvoidLabelColor)

 public:
  explicit VTMTextField(QWidget* parent = nullptr);
  explicit VTMTextField(const QString& text, QWidget* parent = nullptr);

  QString textColorString() const { return textColorString_; }
  void setTextColorString(const QString& name);
  bool avoidLabelColor() const { return avoidLabelColor_; }
  void setAvoidLabelColor(bool avoid);

  // The colour applied from the name, if any (tests).
  QColor appliedTextColor() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyColorSettings();

  QString textColorString_;
  bool avoidLabelColor_ = false;
  bool applying_ = false;
};
