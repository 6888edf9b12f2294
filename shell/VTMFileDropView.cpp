/*
 * Receives a file or an image by drop, paste or file chooser and passes it to one delegate. The
 * inner frame widget paints itself, tests drags against its list of MIME types, and on a drop
 * climbs its parents to the surrounding view, whose performDrop() decides the outcome. The view
 * learns whether the delegate takes images by calling it: the base class implementation sets a
 * flag that offerImage() clears beforehand and reads afterwards. Paste and the select button
 * bypass the MIME list.
 */
#include "shell/VTMFileDropView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QUrl>

#include <algorithm>

#include "kit/QNLogger.h"
#include "ui_VTMFileDropView.h"

namespace {
constexpr const char* kModule = "VTMFileDropView";
constexpr double kFrameInset = 60.0;
constexpr double kFrameBottomMargin = 30.0;
constexpr double kFrameCornerRadius = 10.0;
constexpr double kFrameLineWidth = 2.0;

// The first local file the data names, or the empty string.
std::string firstFileName(const QMimeData* data) {
  // Web links and other non-local URLs are skipped, so a later local file in the list can still be
  // found.
  if (!data || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls())
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) return url.toLocalFile().toStdString();
  return {};
}

// The image the data carries: image data itself, else the first named file when it reads as an image.
QImage imageFrom(const QMimeData* data) {
  if (!data) return {};
  if (data->hasImage()) {
    QImage image = qvariant_cast<QImage>(data->imageData());
    if (!image.isNull()) return image;
  }
  const std::string file = firstFileName(data);
  if (file.empty()) return {};
  QImageReader reader(QString::fromStdString(file));
  if (!reader.canRead()) return {};
  return reader.read();
}

QString joined(const QStringList& list) { return list.join(QStringLiteral(", ")); }
}  // namespace

// ---- The drop frame ----

VTMFileDropTopView::VTMFileDropTopView(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  setAccessibleName(tr("Drop Area"));
}

// In a 300 by 200 widget the smaller side is 200, so the square is 200 - 60 = 140 wide and starts
// at x = 50 + 30 = 80 and y = 200 - 30 - 140 = 30. Below 60 the side stays at 0 instead of going
// negative.
QRectF VTMFileDropTopView::frameRect() const {
  const double w = width();
  const double h = height();
  const double smaller = std::min(w, h);
  const double side = std::max(0.0, smaller - kFrameInset);
  // Widgets count y downwards: 30 above the bottom edge is a top edge at h - 30 - side.
  return QRectF((w - smaller) / 2 + kFrameInset / 2, h - kFrameBottomMargin - side, side, side);
}

void VTMFileDropTopView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen{QColor(Qt::lightGray)};
  pen.setWidthF(kFrameLineWidth);
  pen.setDashPattern({6.0 / kFrameLineWidth, 3.0 / kFrameLineWidth});  // Qt counts dashes in line widths
  pen.setDashOffset(0);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  QPainterPath path;
  const QRectF frame = frameRect();
  path.addRoundedRect(frame, kFrameCornerRadius, kFrameCornerRadius);
  painter.drawPath(path);
  if (frame.width() < 40) return;
  // A tray with an arrow into it, in the middle of the frame.
  const QPointF c = frame.center();
  // The glyph scales with the frame and stops growing at 48: a 140 wide frame gives 39.2, and the
  // cap applies from about 172.
  const double g = std::min(48.0, frame.width() * 0.28);
  QPen glyph{QColor(Qt::lightGray)};
  glyph.setWidthF(2.5);
  glyph.setCapStyle(Qt::RoundCap);
  glyph.setJoinStyle(Qt::RoundJoin);
  painter.setPen(glyph);
  painter.drawPolyline(QPolygonF({QPointF(c.x() - g / 2, c.y() + g * 0.1), QPointF(c.x() - g / 2, c.y() + g / 2),
                                  QPointF(c.x() + g / 2, c.y() + g / 2), QPointF(c.x() + g / 2, c.y() + g * 0.1)}));
  painter.drawLine(QPointF(c.x(), c.y() - g / 2), QPointF(c.x(), c.y() + g * 0.25));
  painter.drawPolyline(QPolygonF({QPointF(c.x() - g * 0.22, c.y() + g * 0.03), QPointF(c.x(), c.y() + g * 0.25),
                                  QPointF(c.x() + g * 0.22, c.y() + g * 0.03)}));
}

// An empty type list accepts nothing, so drags are refused until types are registered.
bool VTMFileDropTopView::acceptsMimeData(const QMimeData* mime) const {
  if (!mime) return false;
  const QStringList formats = mime->formats();
  for (const QString& type : draggedTypes_) {
    if (type.endsWith(QLatin1String("/*"))) {
      const QString prefix = type.left(type.size() - 1);
      if (std::any_of(formats.begin(), formats.end(), [&](const QString& f) { return f.startsWith(prefix); }) ||
          (prefix == QLatin1String("image/") && mime->hasImage()))
        return true;
    } else if (formats.contains(type)) {
      return true;
    }
  }
  return false;
}

void VTMFileDropTopView::dragEnterEvent(QDragEnterEvent* event) {
  QN_log(kModule, "draggingEntered: %s", qPrintable(joined(event->mimeData()->formats())));
  if (!acceptsMimeData(event->mimeData())) {
    event->ignore();
    return;
  }
  // Copy where the source allows it, else link; nothing else.
  const Qt::DropActions possible = event->possibleActions();
  if (possible & Qt::CopyAction) {
    event->setDropAction(Qt::CopyAction);
  } else if (possible & Qt::LinkAction) {
    event->setDropAction(Qt::LinkAction);
  } else {
    event->ignore();
    return;
  }
  event->accept();
}

// Qt asks again as the drag moves, so the checks and the action choice of dragEnterEvent are
// repeated and must stay the same as there.
void VTMFileDropTopView::dragMoveEvent(QDragMoveEvent* event) {
  if (!acceptsMimeData(event->mimeData())) {
    event->ignore();
    return;
  }
  const Qt::DropActions possible = event->possibleActions();
  if (possible & Qt::CopyAction)
    event->setDropAction(Qt::CopyAction);
  else if (possible & Qt::LinkAction)
    event->setDropAction(Qt::LinkAction);
  else {
    event->ignore();
    return;
  }
  event->accept();
}

void VTMFileDropTopView::dropEvent(QDropEvent* event) {
  // The drop view around the frame (its superview, or further up when the form nests it).
  QWidget* ancestor = parentWidget();
  while (ancestor && !qobject_cast<VTMFileDropView*>(ancestor)) ancestor = ancestor->parentWidget();
  auto* dropView = qobject_cast<VTMFileDropView*>(ancestor);
  if (!dropView || !acceptsMimeData(event->mimeData())) {
    event->ignore();
    return;
  }
  // Once the delegate has run, just the event and this saved action are used, no member of the
  // widget.
  const Qt::DropAction action = event->dropAction();
  if (dropView->performDrop(event->mimeData())) {
    event->setDropAction(action);
    event->accept();
  } else {
    event->ignore();
  }
}

// ---- The drop view ----

VTMFileDropView::VTMFileDropView(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::VTMFileDropView>()) {
  ui_->setupUi(this);
  selectButton_ = ui_->selectButton;
  topView_ = ui_->topView;
  // A click on the frame puts the view in the focus chain, where Ctrl+V pastes.
  topView_->setFocusPolicy(Qt::ClickFocus);
  connect(selectButton_, &QPushButton::clicked, this, [this] { selectButtonClick(); });
  auto* pasteAction = new QAction(tr("Paste"), this);
  pasteAction->setShortcut(QKeySequence::Paste);
  // The default window-wide context would take Ctrl+V from other fields in the same window.
  pasteAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(pasteAction, &QAction::triggered, this, [this] { paste(); });
  addAction(pasteAction);
}

VTMFileDropView::~VTMFileDropView() = default;

void VTMFileDropView::setShowSelectButton(bool show) { selectButton_->setHidden(!show); }

// isHidden() reflects the explicit setting, while isVisible() would also be false as long as the
// window is not shown.
bool VTMFileDropView::showSelectButton() const { return !selectButton_->isHidden(); }

void VTMFileDropView::registerForDraggedTypes(const QStringList& types) {
  draggedTypes_ = types;
  topView_->setDraggedTypes(types);
}

void VTMFileDropView::unregisterDraggedTypes() {
  draggedTypes_.clear();
  topView_->setDraggedTypes({});
}

// No value means the delegate has no image method, while false means it has one and refused the
// image.
std::optional<bool> VTMFileDropView::offerImage(const QImage& image) {
  if (!delegate_) return std::nullopt;
  delegate_->imageMethodMissing_ = false;
  const bool taken = delegate_->fileDropViewDidReceiveImage(*this, image);
  if (delegate_->imageMethodMissing_) return std::nullopt;
  return taken;
}

bool VTMFileDropView::performDrop(const QMimeData* mime) {
  if (!delegate_) return false;
  QPointer<VTMFileDropView> self(this);
  // Reading a dropped file as an image is only worth it for a delegate that takes images.
  if (delegate_->imageMethodMissing_ == false) {
    // The flag starts false, so the first image drop is decoded and offered even to a delegate
    // without an image method; that call sets the flag and later drops skip the decoding.
    const QImage image = imageFrom(mime);
    if (!image.isNull()) {
      QN_log(kModule, "readObjectsForClasses image: %dx%d", image.width(), image.height());
      // A refusal ends the drop too: the file path is tried just when the delegate has no image
      // method or no image was read.
      if (std::optional<bool> taken = offerImage(image)) return *taken;
      if (!self || !delegate_) return false;
    }
  }
  const std::string file = firstFileName(mime);
  QN_log(kModule, "NSFilenamesPboardType: %s", file.c_str());
  return delegate_->fileDropViewDidReceiveFile(*this, file);
}

// Unlike a drop, one paste can deliver both an image and a file. An image file is passed as a path
// without being decoded, and an empty path is never sent.
void VTMFileDropView::paste() {
  const QMimeData* mime = QApplication::clipboard()->mimeData();
  if (!mime || !delegate_) return;
  QPointer<VTMFileDropView> self(this);
  if (mime->hasImage()) {
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    if (!image.isNull()) (void)offerImage(image);
    if (!self || !delegate_) return;
  }
  const std::string file = firstFileName(mime);
  if (!file.empty()) delegate_->fileDropViewDidReceiveFile(*this, file);
}

void VTMFileDropView::selectButtonClick() {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFile;
  if (openPanelConfigureBlock_) openPanelConfigureBlock_(options);
  QNAFileChooserPresenter& chooser = fileChooser_ ? *fileChooser_ : QNAPresenters::fileChoosers();
  // The chooser may answer after the view is gone, so the callback holds a QPointer instead of
  // this. Without a path the delegate hears nothing.
  QPointer<VTMFileDropView> self(this);
  chooser.chooseFile(window(), options, [self](std::optional<std::string> path) {
    if (!self || !path || !self->delegate_) return;
    self->delegate_->fileDropViewDidReceiveFile(*self, *path);
  });
}
