/*
 * Builds the subcells that show attachments and SSH keys, and the drop areas that collect new
 * ones. Each subcell comes from a static cell(), which constructs it and then adds its hover
 * strip; the strip reports hovering and clicks back to the subcell, which adjusts its margin or
 * passes the click to its delegate. The drop areas share painting and drag handling in
 * VTMDropAreaView, which sorts a drop into local paths and optional text for performDrop. Dropped
 * and chosen files reach the owner through the same block, and input whose block is unset is
 * ignored.
 */
#include "mainwindow/fields/VTMAttachmentCells.h"

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSet>
#include <QUrl>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "mainwindow/VTMColors.h"
#include "platform/foundation/Base64.h"
#include "shell/VTMWindowHelpers.h"
#include "ssh/VTSSHKey.h"

QString VTMSSHKeyFingerprint(const VTSSHKey* key) {
  // A key object without a public part also gives the empty string, and setDetailText then hides
  // the second line.
  if (!key || !key->publicKey()) return QString();
  // The digest is 32 bytes, so its base64 is 44 characters with one '=' at the end; 43 remain
  // after the loop below.
  std::string encoded = orv::base64Encode(QN_SHA256(*key->publicKey()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return QStringLiteral("SHA256:") + QString::fromStdString(encoded);
}

// ---- VTMAttachmentCell ----

VTMAttachmentCell::VTMAttachmentCell(QWidget* parent) : VTMListCellView(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  stackContainer_ = new QWidget(this);
  stackContainer_->setObjectName(QStringLiteral("stackContainer"));
  stackView_ = new QVBoxLayout(stackContainer_);
  stackView_->setObjectName(QStringLiteral("stackView"));
  stackView_->setContentsMargins(0, 0, 0, 0);
  stackView_->setSpacing(0);
  setTitle(VTMLocalizedString("Attachments"));
}

VTMAttachmentCell* VTMAttachmentCell::cell(QWidget* parent) { return new VTMAttachmentCell(parent); }

// The layout reparents the subcell to stackContainer_, which then owns it. The size hint has
// grown, so the parent layout is told, and layoutRow() places the container at once rather than at
// the next resize.
void VTMAttachmentCell::addSubcell(QWidget* subcell) {
  stackView_->addWidget(subcell);
  updateGeometry();
  layoutRow();
}

QSize VTMAttachmentCell::sizeHint() const {
  // 28 pixels above the stack and 8 below, the same 36 that layoutRow() takes off. Two plain
  // subcells of 35 give 28 + 70 + 8 = 106, and the container gets 106 - 36 = 70 back. Change the
  // numbers in both places together.
  return QSize(400, 28 + stackView_->sizeHint().height() + 8);
}

void VTMAttachmentCell::layoutRow() {
  VTMListCellView::layoutRow();
  stackContainer_->setGeometry(5, 28, std::max(0, width() - 10), std::max(0, height() - 36));
}

// ---- VTMAttachmentItemSubcellView ----

VTMAttachmentItemSubcellView::VTMAttachmentItemSubcellView(QWidget* parent) : QWidget(parent) {
  iconImageView_ = new QLabel(this);
  iconImageView_->setObjectName(QStringLiteral("iconImageView"));
  filenameLabel_ = new QLabel(this);
  filenameLabel_->setObjectName(QStringLiteral("filenameLabel"));
  filenameLabel_->setFont(VTMFieldFont(false));
  detailLabel_ = new QLabel(this);
  detailLabel_->setObjectName(QStringLiteral("detailLabel"));
  QFont small = VTMFieldFont(false);
  small.setPixelSize(10);
  detailLabel_->setFont(small);
  detailLabel_->setForegroundRole(QPalette::PlaceholderText);
  detailLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  detailLabel_->hide();
  setFixedHeight(35);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

VTMAttachmentItemSubcellView::~VTMAttachmentItemSubcellView() = default;

VTMAttachmentItemSubcellView* VTMAttachmentItemSubcellView::cell(QWidget* parent) {
  auto* cell = new VTMAttachmentItemSubcellView(parent);
  // The strip is added here and not in the constructor, because a virtual call made while the base
  // is being constructed would not reach a subclass's addSegmentedButton(). Each subclass
  // therefore has a cell() of its own with the same two steps.
  cell->addSegmentedButton();
  return cell;
}

// Can be called again: the first call creates the strip, later ones only change its titles. The
// strip becomes a child of this subcell, beside the file name label, so the label must already
// exist, and Qt deletes the strip with the subcell.
void VTMAttachmentItemSubcellView::makeButtons(const QStringList& titles) {
  if (segmentedButton_) {
    segmentedButton_->setButtonTitles(titles);
    return;
  }
  segmentedButton_ = VTMListCellViewSegmentedButton::addSegmentedButtonTo(filenameLabel_, titles);
  if (segmentedButton_) segmentedButton_->setDelegate(this);
}

void VTMAttachmentItemSubcellView::addSegmentedButton() {
  makeButtons({VTMLocalizedString("Preview"), VTMLocalizedString("Open"), VTMLocalizedString("Save as")});
}

void VTMAttachmentItemSubcellView::setDetailText(const QString& text) {
  detailLabel_->setText(text);
  detailLabel_->setVisible(!text.isEmpty());
  // The detail line starts at 29 and is 14 high, so it ends at 43 and needs the taller size;
  // without it 35 is enough. The layout is redone explicitly because a call that leaves the size
  // as it was brings no resize event.
  setFixedHeight(text.isEmpty() ? 35 : 48);
  layoutSubcell();
}

void VTMAttachmentItemSubcellView::setIconForFileName(const QString& fileName) {
  // Matches by the name alone and does not open a file, so the attachment need not exist on disk.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
  // Tries the theme's icon for the exact type, then the one for its general kind; the platform's
  // plain file icon is the last resort.
  QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
  if (icon.isNull()) icon = QFileIconProvider().icon(QFileIconProvider::File);
  iconImageView_->setPixmap(icon.pixmap(QSize(22, 22)));
  // Sets only the accessible name; the visible text is left to the caller, through
  // filenameLabel().
  filenameLabel_->setAccessibleName(fileName);
}

void VTMAttachmentItemSubcellView::segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton*,
                                                                        std::int64_t index) {
  // The index is the position in the titles given to makeButtons(), so reordering the titles
  // changes what the delegate is asked to do. A click on the name itself, without a drag, also
  // arrives as index 0.
  if (delegate_) delegate_->attachmentItemCellDidClickButtonAtIndex(this, index);
}

void VTMAttachmentItemSubcellView::segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton* button,
                                                                    bool entered) {
  // While hovered, the name gives up the width of the buttons plus 30. In a subcell 300 wide with
  // 120 of buttons, the margin is 150 and the name gets 300 - 40 - 150 = 110; at rest it gets 300
  // - 40 - 15 = 245. Resizing the label also makes the strip place itself again, since it watches
  // the label's geometry.
  rightMargin_ = entered ? button->buttonPartWidth() + 30 : 15;
  layoutSubcell();
}

void VTMAttachmentItemSubcellView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutSubcell();
}

void VTMAttachmentItemSubcellView::layoutSubcell() {
  iconImageView_->setGeometry(10, 6, 22, 22);
  const int left = 40;
  const int width = std::max(0, static_cast<int>(this->width() - left - rightMargin_));
  filenameLabel_->setGeometry(left, 8, width, 20);
  // Keeps a fixed right margin of 15: the buttons appear beside the name, so hovering does not
  // shorten this line.
  detailLabel_->setGeometry(left, 29, std::max(0, this->width() - left - 15), 14);
}

// ---- Editable subcells ----

VTMAttachmentItemSubcellViewEditable::VTMAttachmentItemSubcellViewEditable(QWidget* parent)
    : VTMAttachmentItemSubcellView(parent) {
  setAttribute(Qt::WA_ShowWithoutActivating);
}

VTMAttachmentItemSubcellViewEditable* VTMAttachmentItemSubcellViewEditable::cell(QWidget* parent) {
  auto* cell = new VTMAttachmentItemSubcellViewEditable(parent);
  cell->addSegmentedButton();
  return cell;
}

void VTMAttachmentItemSubcellViewEditable::addSegmentedButton() {
  makeButtons({VTMLocalizedString("Rename"), VTMLocalizedString("Delete")});
}

VTMSSHKeyItemSubcellViewEditable::VTMSSHKeyItemSubcellViewEditable(QWidget* parent)
    : VTMAttachmentItemSubcellViewEditable(parent) {}

VTMSSHKeyItemSubcellViewEditable* VTMSSHKeyItemSubcellViewEditable::cell(QWidget* parent) {
  auto* cell = new VTMSSHKeyItemSubcellViewEditable(parent);
  cell->addSegmentedButton();
  return cell;
}

void VTMSSHKeyItemSubcellViewEditable::addSegmentedButton() { makeButtons({VTMLocalizedString("Delete")}); }

// Reads the key once and does not keep it. A null key clears the name and hides the detail line.
void VTMSSHKeyItemSubcellViewEditable::setKey(const std::shared_ptr<VTSSHKey>& key) {
  filenameLabel_->setText(key ? QString::fromStdString(key->description()) : QString());
  setDetailText(VTMSSHKeyFingerprint(key.get()));
  iconImageView_->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-password")).pixmap(QSize(22, 22)));
}

VTSSHKeyItemSubcellView::VTSSHKeyItemSubcellView(QWidget* parent) : VTMAttachmentItemSubcellView(parent) {}

VTSSHKeyItemSubcellView* VTSSHKeyItemSubcellView::cell(QWidget* parent) {
  auto* cell = new VTSSHKeyItemSubcellView(parent);
  cell->addSegmentedButton();
  return cell;
}

void VTSSHKeyItemSubcellView::addSegmentedButton() {
  makeButtons({VTMLocalizedString("Copy Public Key"), VTMLocalizedString("Copy Private Key")});
}

void VTSSHKeyItemSubcellView::setKey(const std::shared_ptr<VTSSHKey>& key) {
  // Kept, unlike in the editable subcell, because a later click copies from it.
  key_ = key;
  filenameLabel_->setText(key ? QString::fromStdString(key->description()) : QString());
  setDetailText(VTMSSHKeyFingerprint(key.get()));
  iconImageView_->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-password")).pixmap(QSize(22, 22)));
  // Without a key there is nothing to copy, so the strip is hidden. If the pointer was over it,
  // suppressing it also ends the hover, which restores the normal right margin.
  if (segmentedButton_) segmentedButton_->setSuppressed(!key);
}

void VTSSHKeyItemSubcellView::segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button,
                                                                   std::int64_t index) {
  // A delegate takes over every button, including the public key. With none set, index 0 is
  // handled here and index 1 does nothing.
  if (delegate_) {
    VTMAttachmentItemSubcellView::segmentedButtonDidClickButtonAtIndex(button, index);
    return;
  }
  if (index == 0 && key_) VTMCopyConcealedStringToPasteboard(QString::fromStdString(key_->genericPublicKeyString()));
}

// ---- Drop areas ----

VTMDropAreaView::VTMDropAreaView(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("label"));
  label_->setFont(VTMFieldFont(false));
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  setMinimumHeight(80);
}

void VTMDropAreaView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(VTM_separatorColor(this), 1);
  // Dash lengths count in pen widths; with a pen 1 wide this is 3 on, 3 off.
  pen.setDashPattern({3, 3});
  pen.setDashOffset(0);
  painter.setPen(pen);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(5, 5, -5, -5), 10, 10);
  painter.drawPath(path);
}

void VTMDropAreaView::dragEnterEvent(QDragEnterEvent* event) {
  QN_log("VTMDropAreaView", "draggingEntered: %s", event->mimeData()->formats().join(QStringLiteral(", ")).toUtf8().constData());
  // Any URL is enough to let the drag in, even a remote one; dropEvent() later keeps only the
  // local files. Text counts only where the subclass accepts it.
  const bool wanted = event->mimeData()->hasUrls() || (acceptsText() && event->mimeData()->hasText());
  if (!wanted) {
    event->ignore();
    return;
  }
  // Copy is preferred to link whatever the source proposes, and a source that offers neither, such
  // as one that only moves, is turned away.
  if (event->possibleActions() & Qt::CopyAction) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else if (event->possibleActions() & Qt::LinkAction) {
    event->setDropAction(Qt::LinkAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void VTMDropAreaView::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  // Plain text comes after the files; file managers also write the dropped files' names as text, which is
  // not text of its own.
  std::optional<QString> text;
  if (event->mimeData()->hasText()) {
    QSet<QString> names;
    for (const QUrl& url : event->mimeData()->urls()) {
      names.insert(url.toString());
      names.insert(url.toLocalFile());
    }
    bool onlyNames = !names.isEmpty();
    for (const QString& line : event->mimeData()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      if (!names.contains(line.trimmed())) onlyNames = false;
    if (!onlyNames) text = event->mimeData()->text();
  }
  // Called even when there are no paths and no text, as with a remote link whose text is only its
  // own URL, so overrides must accept both being empty.
  performDrop(paths, text);
  event->acceptProposedAction();
}

VTMAddAttachmentView::VTMAddAttachmentView(QWidget* parent) : VTMDropAreaView(parent) {
  setObjectName(QStringLiteral("VTMAddAttachmentView"));
  selectButton_ = new QPushButton(VTMLocalizedString("Select Files…"), this);
  selectButton_->setObjectName(QStringLiteral("selectButton"));
  selectButton_->setAccessibleName(VTMLocalizedString("Select Files…"));
  connect(selectButton_, &QPushButton::clicked, this, [this] { selectFiles(); });
  setAccessibleName(VTMLocalizedString("Attachments"));
}

// Constructs the view in code; no interface file is loaded, despite the name.
VTMAddAttachmentView* VTMAddAttachmentView::loadFromNib(QWidget* parent) { return new VTMAddAttachmentView(parent); }

// Calls the block once per path, in drop order. The text is ignored, as this view does not accept
// text drags either.
void VTMAddAttachmentView::performDrop(const QStringList& paths, const std::optional<QString>&) {
  if (!addBlock_) return;
  for (const QString& path : paths) addBlock_(path.toStdString());
}

void VTMAddAttachmentView::selectFiles() {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFile;
  // The answer comes through a callback, and the view may be gone by then; the QPointer turns null
  // in that case and the path is dropped. An answer without a path adds nothing.
  QPointer<VTMAddAttachmentView> self(this);
  QNAPresenters::fileChoosers().chooseFile(window(), options, [self](std::optional<std::string> path) {
    if (self && path && self->addBlock_) self->addBlock_(*path);
  });
}

void VTMAddAttachmentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int buttonWidth = selectButton_->sizeHint().width();
  label_->setGeometry(15, 12, std::max(0, width() - 30), height() / 2 - 8);
  selectButton_->setGeometry((width() - buttonWidth) / 2, height() / 2 + 2, buttonWidth, 26);
}

VTMAddSSHKeyView::VTMAddSSHKeyView(QWidget* parent) : VTMDropAreaView(parent) {
  setObjectName(QStringLiteral("VTMAddSSHKeyView"));
  selectButton_ = new QPushButton(VTMLocalizedString("Select Files…"), this);
  selectButton_->setObjectName(QStringLiteral("selectButton"));
  selectButton_->setAccessibleName(VTMLocalizedString("Select Files…"));
  generateButton_ = new QPushButton(VTMLocalizedString("Generate Key Pair"), this);
  generateButton_->setObjectName(QStringLiteral("generateButton"));
  generateButton_->setAccessibleName(VTMLocalizedString("Generate Key Pair"));
  connect(selectButton_, &QPushButton::clicked, this, [this] { selectFiles(); });
  connect(generateButton_, &QPushButton::clicked, this, [this] { generateKeyPair(); });
  setAccessibleName(VTMLocalizedString("SSH Key"));
}

VTMAddSSHKeyView* VTMAddSSHKeyView::loadFromNib(QWidget* parent) { return new VTMAddSSHKeyView(parent); }

// Files go first, then the text. The two blocks are independent, so one drop can call both, and
// either may be unset.
void VTMAddSSHKeyView::performDrop(const QStringList& paths, const std::optional<QString>& text) {
  if (addBlock_)
    for (const QString& path : paths) addBlock_(path.toStdString());
  if (textBlock_ && text) textBlock_(text->toStdString());
}

void VTMAddSSHKeyView::selectFiles() {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFile;
  // Runs after the mode is set, so the owner's block can add to the options or override them
  // before the chooser opens.
  if (panelConfigureBlock_) panelConfigureBlock_(options);
  QPointer<VTMAddSSHKeyView> self(this);
  QNAPresenters::fileChoosers().chooseFile(window(), options, [self](std::optional<std::string> path) {
    if (self && path && self->addBlock_) self->addBlock_(*path);
  });
}

// An empty clipboard, or one without text, is ignored rather than handed on as an empty key.
void VTMAddSSHKeyView::paste() {
  const QString text = QApplication::clipboard()->text();
  if (!text.isEmpty() && textBlock_) textBlock_(text.toStdString());
}

void VTMAddSSHKeyView::generateKeyPair() {
  if (generateKeyPairBlock_) generateKeyPairBlock_();
}

QMenu* VTMAddSSHKeyView::makeContextMenu() {
  if (!textBlock_) return nullptr;
  // Parented to this view, so a menu that the caller does not delete lives until the view is
  // destroyed.
  auto* menu = new QMenu(this);
  QAction* action = menu->addAction(VTMLocalizedString("Paste Private Key"), this, [this] { paste(); });
  action->setShortcut(QKeySequence::Paste);
  return menu;
}

void VTMAddSSHKeyView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  if (QMenu* menu = makeContextMenu()) {
    // Every right click builds a new menu, which would otherwise pile up under the view. popup()
    // returns while the menu is still open, so it cannot simply be deleted after the call.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPosition().toPoint());
  }
}

void VTMAddSSHKeyView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  label_->setGeometry(15, 10, std::max(0, width() - 30), height() / 2 - 8);
  const int w1 = selectButton_->sizeHint().width(), w2 = generateButton_->sizeHint().width();
  // Centres the two buttons as a pair with a gap of 10. With a width of 300 and buttons of 90 and
  // 120, x is (300 - 90 - 120 - 10) / 2 = 40; the second starts at 140 and ends at 260, leaving 40
  // on the right too.
  const int x = (width() - w1 - w2 - 10) / 2;
  selectButton_->setGeometry(x, height() / 2 + 2, w1, 26);
  generateButton_->setGeometry(x + w1 + 10, height() / 2 + 2, w2, 26);
}
