/*
 * Shows one file at a time on one of three stacked pages: image, text or message. showItem clears
 * the old content, then tries image, text and PDF in that order; an attempt that fails falls
 * through to the next, and the message page is the last resort. The branch that succeeds also sets
 * kind_ and the window's size. Closing the window emits closed(), on which the file's owner can
 * act.
 */
#include "shell/tasks/VTMPreviewWindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStringDecoder>
#include <QUrl>

namespace {
const QSize kDefaultSize(640, 480);

bool isPDF(const QMimeType& type) { return type.inherits(QStringLiteral("application/pdf")); }
}  // namespace

VTMPreviewWindow::VTMPreviewWindow(std::function<void(const std::string&)> opener, QWidget* parent)
    : QWidget(parent, Qt::Window), opener_(std::move(opener)) {
  setObjectName(QStringLiteral("previewPanel"));
  setAccessibleName(tr("Preview"));
  setWindowTitle(tr("Preview"));
  // The pages are made without a parent. The stacked layout hands them to this window and the
  // scroll area takes the image label, so Qt deletes them all with the window.
  stack_ = new QStackedLayout(this);

  imageView_ = new QLabel;
  imageView_->setObjectName(QStringLiteral("previewImageView"));
  imageView_->setAlignment(Qt::AlignCenter);
  imageView_->setAccessibleName(tr("Image"));
  imageScroll_ = new QScrollArea;
  imageScroll_->setWidget(imageView_);
  imageScroll_->setWidgetResizable(true);
  imageScroll_->setFrameShape(QFrame::NoFrame);
  imageScroll_->setAccessibleName(tr("Image"));
  stack_->addWidget(imageScroll_);

  textView_ = new QPlainTextEdit;
  textView_->setObjectName(QStringLiteral("previewTextView"));
  textView_->setReadOnly(true);
  textView_->setAccessibleName(tr("Text"));
  textView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  stack_->addWidget(textView_);

  messageLabel_ = new QLabel;
  messageLabel_->setObjectName(QStringLiteral("previewMessageLabel"));
  messageLabel_->setAlignment(Qt::AlignCenter);
  messageLabel_->setWordWrap(true);
  messageLabel_->setMargin(24);
  messageLabel_->setAccessibleName(tr("Preview"));
  stack_->addWidget(messageLabel_);
  resize(kDefaultSize);
}

// Leaves kind_ alone; the caller sets it, as the same page serves both a PDF and a file without a
// preview.
void VTMPreviewWindow::showMessage(const QString& text) {
  messageLabel_->setText(text);
  stack_->setCurrentWidget(messageLabel_);
}

void VTMPreviewWindow::showItem(const std::string& path) {
  // Comes first so that nothing of the previous file remains, whichever branch is taken below.
  clear();
  const QString file = QString::fromStdString(path);
  const QFileInfo info(file);
  setWindowTitle(info.fileName());
  // The type is judged by the file's bytes, not its name: a PDF named "notes.txt" still counts as
  // a PDF.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchContent);

  QImageReader reader(file);
  if (info.size() <= kImageLimit && reader.canRead()) {
    const QImage image = reader.read();
    // canRead only looks at the start of the data, so decoding can still fail. The file then gets
    // its chance as text or PDF.
    if (!image.isNull()) {
      imageView_->setPixmap(QPixmap::fromImage(image));
      stack_->setCurrentWidget(imageScroll_);
      kind_ = Kind::Image;
      const QSize available = screen() ? screen()->availableGeometry().size() * 0.8 : kDefaultSize;
      // At most 80% of the screen's free area and at least 320x240, each side on its own. With
      // 1920x1080 free the bound is 1536x864: a 4000x100 image gives 1536x240, and a 100x100 one
      // gives 320x240. The image itself is not scaled; the scroll area reaches the rest.
      resize(image.size().boundedTo(available).expandedTo(QSize(320, 240)));
      return;
    }
  }
  // Types derived from plain text, such as source code, pass this test too.
  if (type.inherits(QStringLiteral("text/plain")) && info.size() <= kTextLimit) {
    QFile input(file);
    if (input.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = input.readAll();
      QStringDecoder decoder(QStringDecoder::Utf8);
      const QString text = decoder(bytes);
      // Text in another encoding is turned away rather than shown garbled. A zero byte is valid
      // UTF-8 but suggests binary data, so it is tested separately.
      if (!decoder.hasError() && !bytes.contains('\0')) {
        textView_->setPlainText(text);
        stack_->setCurrentWidget(textView_);
        kind_ = Kind::Text;
        resize(kDefaultSize);
        return;
      }
    }
  }
  if (isPDF(type)) {
    if (opener_) opener_(QUrl::fromLocalFile(file).toString().toStdString());
    showMessage(tr("“%1” was opened in the default viewer.\nIts decrypted copy is removed when this window closes.")
                    .arg(info.fileName()));
    kind_ = Kind::HandedToViewer;
    resize(kDefaultSize);
    return;
  }
  showMessage(tr("No preview available for “%1”.").arg(info.fileName()));
  kind_ = Kind::NoPreview;
  resize(kDefaultSize);
}

// Empties all three pages but leaves the current page, the title and the size as they are.
void VTMPreviewWindow::clear() {
  imageView_->clear();
  textView_->clear();
  messageLabel_->clear();
  kind_ = Kind::Empty;
}

void VTMPreviewWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // Sent only if the close went through, so a listener may take it that the window is no longer
  // showing the file.
  if (event->isAccepted()) Q_EMIT closed();
}
