#pragma once
// The kit's small widgets that the windows use instead of the plain ones: a view with light and dark
// background colours that can drag its window and reports double clicks (QNAView); a label and an image view
// that can let clicks pass through (QNALabel, QNAImageView); a one-line separator (QNALineView); a button
// with its own title colours (QNAButtonCell); and a table view that hands right clicks, context menus and
// the delete key to its delegate (QNATableView).
//
// Main thread only.
#include <QColor>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <optional>

class QMenu;

class QNAView : public QWidget {
  Q_OBJECT
 public:
  explicit QNAView(QWidget* parent = nullptr);

  bool mouseDownCanMoveWindow() const { return mouseDownCanMoveWindow_; }
  void setMouseDownCanMoveWindow(bool can) { mouseDownCanMoveWindow_ = can; }
  bool useSameColorForDarkMode() const { return useSameColorForDarkMode_; }
  void setUseSameColorForDarkMode(bool same) { useSameColorForDarkMode_ = same; }
  std::optional<QColor> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<QColor> color);
  std::optional<QColor> darkModeBackgroundColor() const { return darkModeBackgroundColor_; }
  void setDarkModeBackgroundColor(std::optional<QColor> color);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  using DoubleClickAction = std::function<void(QMouseEvent* event, QNAView* view)>;
  void setDoubleClickAction(DoubleClickAction action) { doubleClickAction_ = std::move(action); }

  // The colour the background is painted in now (none: nothing is painted).
  std::optional<QColor> effectiveBackgroundColor() const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool mouseDownCanMoveWindow_ = true;
  bool useSameColorForDarkMode_ = true;
  std::optional<QColor> backgroundColor_;
  std::optional<QColor> darkModeBackgroundColor_;
  double cornerRadius_ = 0;
  DoubleClickAction doubleClickAction_;
  int clickCount_ = 0;
  QElapsedTimer lastPress_;
  bool afterDoubleClick_ = false;  // a double-click event came and its release has not
};

// A label that lets clicks through to what lies behind while user interaction is disabled.
class QNALabel : public QLabel {
  Q_OBJECT
 public:
  explicit QNALabel(QWidget* parent = nullptr);
  bool isUserInteractionDisabled() const { return userInteractionDisabled_; }
  void setUserInteractionDisabled(bool disabled);
  // Stored for the callers; the label does not read it.
  bool disallowHighlighted() const { return disallowHighlighted_; }
  void setDisallowHighlighted(bool disallow) { disallowHighlighted_ = disallow; }
  bool isHighlighted() const { return highlighted_; }
  // Ignored while user interaction is disabled.
  void setHighlighted(bool highlighted);

 private:
  bool userInteractionDisabled_ = false;
  bool disallowHighlighted_ = false;
  bool highlighted_ = false;
};

// An image view (a label showing a pixmap) that can let clicks through.
class QNAImageView : public QLabel {
  Q_OBJECT
 public:
  explicit QNAImageView(QWidget* parent = nullptr);
  bool isUserInteractionDisabled() const { return userInteractionDisabled_; }
  void setUserInteractionDisabled(bool disabled);
  bool mouseDownCanMoveWindow() const { return mouseDownCanMoveWindow_; }
  void setMouseDownCanMoveWindow(bool can) { mouseDownCanMoveWindow_ = can; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool userInteractionDisabled_ = false;
  bool mouseDownCanMoveWindow_ = false;
};

// A one-pixel separator: horizontal through the middle when wider than high, else vertical.
class QNALineView : public QWidget {
  Q_OBJECT
 public:
  explicit QNALineView(QWidget* parent = nullptr);
  // The setters only store; they do not ask for a redraw.
  std::optional<QColor> lineColor() const { return lineColor_; }
  void setLineColor(std::optional<QColor> color) { lineColor_ = std::move(color); }
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double width) { lineWidth_ = width; }
  double lineDashPhase() const { return lineDashPhase_; }
  void setLineDashPhase(double phase) { lineDashPhase_ = phase; }
  std::optional<QString> lineDashPattern() const { return lineDashPattern_; }
  void setLineDashPattern(std::optional<QString> pattern) { lineDashPattern_ = std::move(pattern); }

  // What a paint uses: the colour, the width, the dash lengths (empty: solid) and the line itself.
  QColor effectiveLineColor() const;
  double effectiveLineWidth() const;
  QList<qreal> dashLengths() const;
  QLineF line() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QColor> lineColor_;
  double lineWidth_ = 0;
  double lineDashPhase_ = 0;
  std::optional<QString> lineDashPattern_;
};

// A push button whose title takes its own colours, enabled and disabled.
class QNAButtonCell : public QPushButton {
  Q_OBJECT
 public:
  explicit QNAButtonCell(QWidget* parent = nullptr);
  std::optional<QColor> titleColor() const { return titleColor_; }
  void setTitleColor(std::optional<QColor> color);
  std::optional<QColor> disabledTitleColor() const { return disabledTitleColor_; }
  void setDisabledTitleColor(std::optional<QColor> color);
  // The colour the title is drawn in now; none: the style's own.
  std::optional<QColor> effectiveTitleColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QColor> titleColor_;
  std::optional<QColor> disabledTitleColor_;
};

class QNATableView;

// What a QNATableView asks of its delegate. Every operation is optional; the defaults say "not handled".
class QNATableViewDelegate {
 public:
  virtual ~QNATableViewDelegate() = default;
  // The context menu for the row, or none. Answering at all means the delegate implements it.
  virtual std::optional<QMenu*> rightClickContextMenuForRow(QNATableView* table, int row) { return std::nullopt; }
  virtual bool implementsDidRightClick() const { return false; }
  virtual void didRightClickWithEvent(QNATableView* table, QMouseEvent* event, int row) {}
  virtual bool implementsShouldSelectRow() const { return false; }
  virtual bool shouldSelectRow(QNATableView* table, int row) { return true; }
  virtual bool implementsDidPressDeleteKey() const { return false; }
  // row: the selected row, -1 for none.
  virtual void didPressDeleteKeyWithEvent(QNATableView* table, QKeyEvent* event, int row) {}
};

class QNATableView : public QTableView {
  Q_OBJECT
 public:
  explicit QNATableView(QWidget* parent = nullptr);
  QNATableViewDelegate* tableDelegate() const { return delegate_; }
  // Not owned: the delegate outlives the table or is cleared first.
  void setTableDelegate(QNATableViewDelegate* delegate) { delegate_ = delegate; }
  // The first selected row, -1 for none.
  int selectedRow() const;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QNATableViewDelegate* delegate_ = nullptr;
};
