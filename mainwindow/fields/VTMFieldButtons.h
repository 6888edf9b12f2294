#pragma once
// The small controls the item views share: the strip of hover buttons behind a field row's value
// (VTMListCellViewSegmentedButton), a filled rounded button with light and dark colours (VTMRoundButton), a
// button whose title colour comes from a colour name (VTMButton), a transparent button that only draws a
// highlight frame under the pointer (VTMHoverButton) and the outline of the main window's add button
// (VTMMainAddButtonCell).
//
// Main thread only. The strip watches the application's mouse events through an event filter on the
// application object (the local monitor), so clicks that land on the value above it still reach it.
#include <QColor>
#include <QFont>
#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QPainter;
class VTMListCellViewSegmentedButton;

// The texts of the strings table "LocalizedString" (English is both key and value).
QString VTMLocalizedString(const char* english);
// A bundled image of the item views (":/fields/<name>.svg"), its "-dark" form when the view is dark and one
// exists; a null icon for an unknown name.
class QIcon;
QIcon VTMFieldImage(const QString& name, const QWidget* view = nullptr);
bool VTMHasFieldImage(const QString& name);

class VTMListCellViewSegmentedButtonDelegate {
 public:
  virtual ~VTMListCellViewSegmentedButtonDelegate() = default;
  virtual void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button, std::int64_t index) = 0;
  // entered: the pointer came over the strip (true) or left it (false).
  virtual void segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton* button, bool entered) = 0;
};

class VTMListCellViewSegmentedButton : public QWidget {
  Q_OBJECT
 public:
  // Makes a strip behind the value view (in the value's parent, below every other child) and keeps it placed:
  // 5 before the value's leading edge, 5 plus the button part after its trailing edge, 1 above, 2 below.
  static VTMListCellViewSegmentedButton* addSegmentedButtonTo(QWidget* valueView, const QStringList& titles);
  ~VTMListCellViewSegmentedButton() override;

  const QStringList& buttonTitles() const { return buttonTitles_; }
  void setButtonTitles(const QStringList& titles);
  // The owner hides the strip (a row without a value offers no Copy); it stays hidden until allowed again.
  void setSuppressed(bool suppressed);
  bool isSuppressed() const { return suppressed_; }
  // While held, the strip stays shown where it would be hidden (its row is being given a new value); let go,
  // it is placed as its state asks, and a strip still shown looks again where the pointer rests.
  void setVisibilityHeld(bool held);
  // Sum of each title's width in the strip's font plus 16, rounded up to a whole point.
  double buttonPartWidth() const;
  static QFont font();
  VTMListCellViewSegmentedButtonDelegate* delegate() const { return delegate_; }
  void setDelegate(VTMListCellViewSegmentedButtonDelegate* delegate) { delegate_ = delegate; }

  // -1 pointer outside, 0 over the value part, k >= 1 over button k - 1.
  int mouseRegion() const { return mouseRegion_; }
  int mouseRegionWithPoint(const QPointF& localPoint) const;
  bool isMouseDown() const { return mouseDown_; }
  // Where each button starts, as recorded by the last drawing (or by a title change).
  const std::vector<double>& regionXOffset() const { return regionXOffset_; }
  // Reads the pointer's position again and redraws when the region changed. Where the window system tracks the
  // pointer, it is asked once per turn of the event loop for all strips (a mouse event asks anew).
  void recomputeRegion();
  // Stands in for a window system that tracks the pointer: the strips ask this function where the pointer
  // is (global coordinates) as they would ask the display. An empty function restores the platform's way.
  static void setPointerQueryForTesting(std::function<QPoint()> query);
  QWidget* valueView() const { return valueView_; }
  // The trailing offset past the value's trailing edge: 5 + button part.
  double trailingExtension() const { return 5 + buttonPartWidth(); }

  // Draws the strip as it looks now (also used by tests through grab()).
  void drawStrip(QPainter& painter);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  explicit VTMListCellViewSegmentedButton(QWidget* valueView);
  void place();
  void setRegion(int region);
  void computeOffsets();
  void handleRelease(const QPointF& globalPoint);
  // Each title's width in the strip's font. Widths once measured are kept while the application's font stays
  // (a reused row is placed several times as it is filled, and its titles change back and forth).
  const std::vector<double>& titleWidths() const;
  void enterOrLeave(bool entered);
  // Looks again where the pointer rests once the current work is done (rows moved or given a new value).
  void recomputeRegionSoon();

  QPointer<QWidget> valueView_;
  int mouseRegion_ = -1;
  bool dragging_ = false;
  bool mouseDown_ = false;
  bool inside_ = false;
  bool suppressed_ = false;
  bool visibilityHeld_ = false;
  std::vector<double> regionXOffset_;
  QStringList buttonTitles_;
  mutable std::vector<double> titleWidths_;
  mutable QStringList measuredTitles_;
  mutable QHash<QString, double> widthByTitle_;
  mutable QFont measuredFont_;
  VTMListCellViewSegmentedButtonDelegate* delegate_ = nullptr;
  struct SeenEvent {
    int type = 0;
    unsigned long timestamp = 0;
    QPointF global;
    bool operator==(const SeenEvent&) const = default;
  };
  SeenEvent lastSeen_;
};

// A filled rounded button; colours for light and dark, set by name in forms.
class VTMRoundButton : public QPushButton {
  Q_OBJECT
 public:
  explicit VTMRoundButton(QWidget* parent = nullptr);
  QColor textColor() const { return textColor_; }
  void setTextColor(const QColor& color) { textColor_ = color; update(); }
  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color) { backgroundColor_ = color; update(); }
  QColor darkBackgroundColor() const { return darkBackgroundColor_; }
  void setDarkBackgroundColor(const QColor& color) { darkBackgroundColor_ = color; update(); }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius) { cornerRadius_ = radius; update(); }
  std::optional<QString> backgroundColorString() const { return backgroundColorString_; }
  void setBackgroundColorString(std::optional<QString> name) { backgroundColorString_ = std::move(name); }
  std::optional<QString> textColorString() const { return textColorString_; }
  void setTextColorString(std::optional<QString> name) { textColorString_ = std::move(name); }
  // Applies the colour names (what loading from a form does).
  void awakeFromNib();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor textColor_;
  QColor backgroundColor_;
  QColor darkBackgroundColor_;
  double cornerRadius_ = 8;
  std::optional<QString> backgroundColorString_;
  std::optional<QString> textColorString_;
};

// A standard button whose title takes the colour of a name.
class VTMButton : public QPushButton {
  Q_OBJECT
 public:
  explicit VTMButton(QWidget* parent = nullptr);
  bool avoidLabelColor() const { return avoidLabelColor_; }
  void setAvoidLabelColor(bool avoid) { avoidLabelColor_ = avoid; }
  std::optional<QString> textColorString() const { return textColorString_; }
  void setTextColorString(std::optional<QString> name) { textColorString_ = std::move(name); }
  void awakeFromNib();
  QColor titleColor() const { return titleColor_; }

 private:
  bool avoidLabelColor_ = false;
  std::optional<QString> textColorString_;
  QColor titleColor_;
};

// A transparent button: a highlight frame while the pointer is over it; the action on release inside.
class VTMHoverButton : public QPushButton {
  Q_OBJECT
 public:
  explicit VTMHoverButton(QWidget* parent = nullptr);
  bool isMouseDown() const { return mouseDown_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool mouseEntered_ = false;
  bool mouseDown_ = false;
};

// The outline of the main window's add button.
class VTMMainAddButtonCell {
 public:
  static void drawBezelWithFrame(QPainter& painter, const QRectF& frame, const QWidget* view, bool highlighted);
};

// A push button drawn with that outline.
class VTMMainAddButton : public QPushButton {
  Q_OBJECT
 public:
  explicit VTMMainAddButton(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
