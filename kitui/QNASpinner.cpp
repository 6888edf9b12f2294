/*
 * Builds and drives two kinds of busy cover, both child widgets of the view they block. A timer in
 * the shared indicator advances a step counter and asks for a repaint, and painting turns that
 * counter into the brightness of each spoke. Both covers learn of size changes through an event
 * filter on the covered view, because Qt does not resize a plain child with its parent. The
 * spinner object belongs to its caller while its widgets belong to the covered view, so it holds
 * them through guarded pointers that turn null when the widgets die.
 */
#include "kitui/QNASpinner.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QtMath>

#include "kitui/QNAViews.h"

namespace {
constexpr int kSpokes = 12;
constexpr int kHUDSize = 80;
constexpr int kHUDIndicatorSize = 32;
}  // namespace

// ---- QNAProgressIndicator ----

QNAProgressIndicator::QNAProgressIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  // In milliseconds: 12 spokes at 80 each make one turn in 960.
  timer_->setInterval(80);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    // The remainder keeps the step within 0 to 11, which the age calculation in paintEvent relies
    // on.
    step_ = (step_ + 1) % kSpokes;
    update();
  });
  setAccessibleName(tr("Progress"));
  setAttribute(Qt::WA_TranslucentBackground);
}

void QNAProgressIndicator::startAnimation() { timer_->start(); }
void QNAProgressIndicator::stopAnimation() { timer_->stop(); }
bool QNAProgressIndicator::isAnimating() const { return timer_->isActive(); }

void QNAProgressIndicator::setColor(const QColor& color) {
  color_ = color;
  // From here on the fixed colour wins, and the indicator no longer follows the palette.
  hasColor_ = true;
  update();
}

void QNAProgressIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor base = hasColor_ ? color_ : palette().color(QPalette::WindowText);
  const double side = std::min(width(), height());
  // With the origin in the middle, each spoke needs just an angle and two radii.
  painter.translate(width() / 2.0, height() / 2.0);
  const double outer = side / 2.0, inner = outer * 0.45;
  for (int i = 0; i < kSpokes; ++i) {
    QColor c = base;
    // The spoke at the current step is the brightest; the ones behind it fade.
    const int age = (step_ - i + kSpokes) % kSpokes;
    // Age 0 gives full opacity and age 11 gives 1 - 0.75 * 11 / 12 = 0.3125, so no spoke vanishes.
    // At step 2, spoke 11 has age 3 and opacity 0.8125. The product with 0.75 comes first, which
    // keeps the division from being an integer one.
    c.setAlphaF(1.0 - 0.75 * age / kSpokes);
    QPen pen(c, std::max(1.5, side / 10.0), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const double angle = 2 * M_PI * i / kSpokes;
    // Screen y grows downwards, so the negated cosine puts spoke 0 at the top and runs the others
    // clockwise. Stopping at 0.9 of the radius leaves side / 20, exactly what the round cap of a
    // side / 10 pen needs.
    painter.drawLine(QPointF(inner * std::sin(angle), -inner * std::cos(angle)),
                     QPointF(outer * 0.9 * std::sin(angle), -outer * 0.9 * std::cos(angle)));
  }
}

// ---- _QNASpinnerBackgroundView ----

_QNASpinnerBackgroundView::_QNASpinnerBackgroundView(QWidget* target) : QWidget(target) {
  setGeometry(target->rect());
  target->installEventFilter(this);
}

// Passing the event on to the base class leaves the covered view to handle its own resize as
// usual.
bool _QNASpinnerBackgroundView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

// An ignored mouse event would travel on to the parent, which here is the covered view; accepting
// it ends the trip.
void _QNASpinnerBackgroundView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void _QNASpinnerBackgroundView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void _QNASpinnerBackgroundView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

// ---- QNASpinner ----

std::shared_ptr<QNASpinner> QNASpinner::showSpinnerForView(QWidget* view) { return showSpinnerForView(view, true); }

std::shared_ptr<QNASpinner> QNASpinner::showSpinnerForView(QWidget* view, bool withEffectView) {
  return std::make_shared<QNASpinner>(view, withEffectView);
}

// The view must not be null, since the cover reads its rectangle at once. The cover becomes the
// view's child and owns the box, which in turn owns the indicator and the label.
QNASpinner::QNASpinner(QWidget* superview, bool) {
  backgroundView_ = new _QNASpinnerBackgroundView(superview);
  backgroundView_->setObjectName(QStringLiteral("spinnerBackgroundView"));

  auto* box = new QNAView(backgroundView_);
  box->setObjectName(QStringLiteral("spinnerView"));
  // QNAView drags its window on a left press by default; a press on the box must not do that.
  box->setMouseDownCanMoveWindow(false);
  box->setBackgroundColor(QColor(30, 30, 30, 235));
  box->setCornerRadius(5);
  box->setFixedHeight(36);
  box_ = box;

  progressIndicator_ = new QNAProgressIndicator(box);
  progressIndicator_->setObjectName(QStringLiteral("progressIndicator"));
  progressIndicator_->setFixedSize(16, 16);
  progressIndicator_->setColor(Qt::white);
  progressIndicator_->startAnimation();

  label_ = new QLabel(QObject::tr("Loading…"), box);
  label_->setObjectName(QStringLiteral("label"));
  QFont font = label_->font();
  font.setPixelSize(15);
  label_->setFont(font);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  label_->setPalette(palette);
  label_->setTextInteractionFlags(Qt::NoTextInteraction);
  label_->setAccessibleName(label_->text());

  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(10, 0, 10, 0);
  row->setSpacing(10);
  row->addWidget(progressIndicator_, 0, Qt::AlignVCenter);
  row->addWidget(label_, 0, Qt::AlignVCenter);

  // The centred cell keeps the box at its own size and recentres it whenever the cover changes
  // size or the text changes width.
  auto* centre = new QGridLayout(backgroundView_);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(box, 0, 0, Qt::AlignCenter);

  // A child added to a view that is already visible stays hidden until shown, and raising it puts
  // it above its siblings.
  backgroundView_->show();
  backgroundView_->raise();
}

// The guarded pointers own nothing, so dropping the spinner leaves the cover on screen; only
// hide() takes it down.
QNASpinner::~QNASpinner() = default;

void QNASpinner::hide() {
  if (progressIndicator_) progressIndicator_->stopAnimation();
  if (backgroundView_) {
    // Deleting the cover deletes the box, indicator and label with it, and all four pointers turn
    // null. That is why a second hide() does nothing and text() then returns an empty string.
    delete backgroundView_.data();
  }
}

QString QNASpinner::text() const { return label_ ? label_->text() : QString(); }

void QNASpinner::setText(const QString& text) {
  if (!label_) return;
  label_->setText(text);
  // The accessible name was copied from the first text, so it has to be renewed with every change.
  label_->setAccessibleName(text);
}

// ---- HUD ----

QNAHUDContentView::QNAHUDContentView(QWidget* parent) : QWidget(parent) {
  resize(kHUDSize, kHUDSize);
  progressIndicator_ = new QNAProgressIndicator(this);
  progressIndicator_->setObjectName(QStringLiteral("progressIndicator"));
  // (80 - 32) / 2 = 24 pixels of margin on each side.
  progressIndicator_->setGeometry((kHUDSize - kHUDIndicatorSize) / 2, (kHUDSize - kHUDIndicatorSize) / 2,
                                  kHUDIndicatorSize, kHUDIndicatorSize);
  progressIndicator_->setColor(Qt::white);
  progressIndicator_->startAnimation();
}

void QNAHUDContentView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 5, 5);
  painter.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.9f));
}

QNAHUDView::QNAHUDView(QWidget* parent) : QWidget(parent) {
  contentView_ = new QNAHUDContentView(this);
  contentView_->setObjectName(QStringLiteral("contentView"));
  setAccessibleName(tr("Busy"));
  makeCenter();
}

QNAHUDView* QNAHUDView::showHUDInView(QWidget* view) {
  if (!view) {
    auto* hud = new QNAHUDView();
    hud->setGeometry(0, 0, 0, 0);
    return hud;
  }
  auto* hud = new QNAHUDView(view);
  hud->setGeometry(view->rect());
  // A hidden widget gets its resize event only once it is shown, so the content is centred by hand
  // here.
  hud->makeCenter();
  view->installEventFilter(hud);
  hud->show();
  hud->raise();
  return hud;
}

void QNAHUDView::hideHUDInView(QWidget* view) {
  if (!view) return;
  const auto children = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    // Comparing meta-objects matches this exact class, so a subclass of the HUD is left alone.
    if (child->metaObject() == &QNAHUDView::staticMetaObject) {
      delete child;
      return;
    }
  }
}

void QNAHUDView::makeCenter() {
  // In a 400 by 300 view the square lands at 160, 110. In a view smaller than 80 pixels the offset
  // is negative and the square is cut off evenly on both sides.
  contentView_->setGeometry((width() - kHUDSize) / 2, (height() - kHUDSize) / 2, kHUDSize, kHUDSize);
}

bool QNAHUDView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    makeCenter();
  }
  return QWidget::eventFilter(watched, event);
}

void QNAHUDView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  makeCenter();
}

void QNAHUDView::mousePressEvent(QMouseEvent* event) { event->accept(); }
