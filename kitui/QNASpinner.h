#pragma once
// Two busy indicators that cover a view while work runs. QNASpinner lays a click-swallowing cover over a view
// with a small dark box in its middle showing a spinning indicator and a text ("Loading…" unless changed);
// QNAHUDView is a dark rounded square with a white spinner in the middle of a view.
//
// Main thread only. The caller keeps the spinner and calls hide() when the work ends.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QTimer;

// A spinning indicator, drawn in the widget's text colour.
class QNAProgressIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit QNAProgressIndicator(QWidget* parent = nullptr);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const;
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer* timer_;
  int step_ = 0;
  QColor color_;
  bool hasColor_ = false;
};

// The full-size cover: swallows every click on the covered view and follows its size.
class _QNASpinnerBackgroundView : public QWidget {
  Q_OBJECT
 public:
  explicit _QNASpinnerBackgroundView(QWidget* target);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class QNASpinner {
 public:
  // A new spinner, already shown over the view.
  static std::shared_ptr<QNASpinner> showSpinnerForView(QWidget* view);
  // The same; the flag has no effect (the box is always the dark box).
  static std::shared_ptr<QNASpinner> showSpinnerForView(QWidget* view, bool withEffectView);

  QNASpinner(QWidget* superview, bool withEffectView);
  ~QNASpinner();
  QNASpinner(const QNASpinner&) = delete;
  QNASpinner& operator=(const QNASpinner&) = delete;

  // Removes the cover and stops the indicator. Hiding twice is harmless.
  void hide();
  QString text() const;
  void setText(const QString& text);

  // The parts, for tests and screenshots (null once hidden or once the covered view is gone).
  QWidget* backgroundView() const { return backgroundView_; }
  QWidget* view() const { return box_; }
  QNAProgressIndicator* progressIndicator() const { return progressIndicator_; }
  QLabel* label() const { return label_; }

 private:
  QPointer<_QNASpinnerBackgroundView> backgroundView_;
  QPointer<QWidget> box_;
  QPointer<QNAProgressIndicator> progressIndicator_;
  QPointer<QLabel> label_;
};

class QNAHUDContentView : public QWidget {
  Q_OBJECT
 public:
  explicit QNAHUDContentView(QWidget* parent = nullptr);
  QNAProgressIndicator* progressIndicator() const { return progressIndicator_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QNAProgressIndicator* progressIndicator_;
};

class QNAHUDView : public QWidget {
  Q_OBJECT
 public:
  // A new HUD covering the view, resizing with it, added as its child. With no view: a HUD of zero size,
  // added nowhere (the caller owns it).
  static QNAHUDView* showHUDInView(QWidget* view);
  // Removes (and deletes) the first HUD child of the view, if any; one per call.
  static void hideHUDInView(QWidget* view);

  explicit QNAHUDView(QWidget* parent = nullptr);
  QNAHUDContentView* contentView() const { return contentView_; }
  void makeCenter();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QNAHUDContentView* contentView_;
};
