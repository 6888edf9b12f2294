/*
 * Shows one vault item in a scrollable pane, with a header, field rows, tags and attachments, and
 * hosts the editor that covers the pane while the item is changed. setItem leads to reloadData,
 * which recycles the old rows, builds new ones and places the action control under the last of
 * them. Store notifications about the shown item lead to the same reload. Reading sensitive data
 * or starting an edit of an item first goes through verify, whose answer may come later, so
 * callbacks check that the pane still exists. Decrypted attachment copies are tracked while
 * previewed and removed afterwards.
 */
#include "mainwindow/panes/VTItemDetailViewController.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "kit/QNDate.h"
#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "kitui/QNAViews.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMColors.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/VTMWindowHelpers.h"
#include "ui_VTItemDetailViewController.h"
#include "vault/VTItem.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTStore.h"

// Counts below two take the singular text, so 0 gives "0 item", 1 gives "1 item" and 2 gives "2
// items".
QString VTLocalizedItemCountString(std::int64_t count) {
  return (count < 2 ? QCoreApplication::translate("LocalizedString", "%1 item")
                    : QCoreApplication::translate("LocalizedString", "%1 items"))
      .arg(count);
}

// ---- VTMSegmentedControl ----

VTMSegmentedControl::VTMSegmentedControl(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  setAccessibleName(VTMLocalizedString("Actions"));
}

int VTMSegmentedControl::segmentCount() const { return static_cast<int>(buttons_.size()); }

// Buttons are removed and added only at the end, so the remaining ones keep their positions. This
// matters because each button's click handler holds a fixed index. Going from 3 segments to 1
// deletes indexes 2 and 1 and leaves button 0 with its label and handler.
void VTMSegmentedControl::setSegmentCount(int count) {
  while (segmentCount() > count) {
    delete buttons_.back();
    buttons_.pop_back();
  }
  while (segmentCount() < count) {
    auto* button = new QPushButton(this);
    button->setObjectName(QStringLiteral("segment%1").arg(segmentCount()));
    // Read before the button joins buttons_, so it equals the place the button is about to take:
    // with two segments present the new one gets index 2. Captured by value, since the loop
    // variable is gone when the click comes.
    const int index = segmentCount();
    connect(button, &QPushButton::clicked, this, [this, index] { Q_EMIT segmentClicked(index); });
    layout()->addWidget(button);
    buttons_.push_back(button);
  }
  adjustSize();
}

// A segment outside the current range is ignored, so setSegmentCount has to come before the labels
// are set. The text doubles as the accessible name, and the control is resized because a longer
// label needs a wider button.
void VTMSegmentedControl::setLabel(const QString& label, int segment) {
  if (QPushButton* button = segmentButton(segment)) {
    button->setText(label);
    button->setAccessibleName(label);
    adjustSize();
  }
}

// An index out of range gives an empty string, which a caller cannot tell from a segment that has
// no label yet.
QString VTMSegmentedControl::label(int segment) const {
  QPushButton* button = segmentButton(segment);
  return button ? button->text() : QString();
}

// Returns null outside the range: with three segments 0 to 2 are valid, while -1 and 3 give null.
// The negative test must precede the cast, which would turn -1 into a huge index.
QPushButton* VTMSegmentedControl::segmentButton(int segment) const {
  if (segment < 0 || segment >= segmentCount()) return nullptr;
  return buttons_[static_cast<std::size_t>(segment)];
}

// ---- VTItemDetailViewController ----

namespace {

// Looks the name up in the item's other fields; an item without such fields and a name that is not
// among them both give no value, and reloadFields then makes no row.
std::optional<std::string> otherField(const VTItem& item, const std::string& name) {
  const auto fields = item.otherFields();
  if (!fields) return std::nullopt;
  const orv::Value* value = fields->find(name);
  if (!value) return std::nullopt;
  return value->stringValue();
}

// A lone carriage return counts as a break too, so text with old-style line ends also gets a row
// of several lines. A missing value has no break.
bool hasLineBreak(const std::optional<std::string>& text) {
  return text && text->find_first_of("\n\r") != std::string::npos;
}

// A missing value becomes an empty string, so the result no longer tells absent from empty;
// callers that care test the optional first.
QString qs(const std::optional<std::string>& text) { return QString::fromStdString(text.value_or(std::string())); }

// The icon data of an image: PNG of at most 256 points a side; none for a null image.
std::optional<orv::Bytes> iconData(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  // Scaling keeps the proportions and only ever shrinks: 1024 x 512 becomes 256 x 128, while 100 x
  // 40 is stored at its own size. The limit applies to either side, so a 10 x 600 strip is scaled
  // as well.
  const QImage scaled = image.width() > 256 || image.height() > 256
                            ? image.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            : image;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!scaled.save(&buffer, "PNG") || bytes.isEmpty()) return std::nullopt;
  return orv::Bytes(bytes.begin(), bytes.end());
}

// Height in pixels kept free under the last row for the action control. mainAreaFooterHeight
// reports it and mainAreaDidMove centres the control in it, so both must use the same value.
constexpr int kFooterHeight = 40;

}  // namespace

// Builds the fixed parts of the pane once; everything that depends on an item is filled in by
// reloadData. A null paneServices is replaced by a default one, so the pointer can be used without
// a test, but the single functions inside it may still be empty and are tested before each call.
VTItemDetailViewController::VTItemDetailViewController(std::shared_ptr<VTMPaneServices> paneServices, QWidget* parent)
    : VTMFieldListViewController(parent), ui_(std::make_unique<Ui::VTItemDetailViewController>()) {
  ui_->setupUi(this);
  paneServices_ = paneServices ? std::move(paneServices) : std::make_shared<VTMPaneServices>();
  auto& services = *paneServices_;

  QFont titleFont = ui_->titleLabel->font();
  titleFont.setPixelSize(20);
  titleFont.setBold(true);
  ui_->titleLabel->setFont(titleFont);
  for (QLabel* label : {ui_->createdDateLabel, ui_->updatedDateLabel}) {
    QFont small = label->font();
    small.setPixelSize(11);
    label->setFont(small);
    // A palette role rather than a fixed color, so the dates stay dimmer than the title and follow
    // a change between light and dark.
    label->setForegroundRole(QPalette::PlaceholderText);
  }

  // The icon view comes from the services and may be null, which is why later uses test
  // itemIconView_ first.
  itemIconView_ = services.makeItemIconView ? services.makeItemIconView(ui_->itemIconFrame) : nullptr;
  if (itemIconView_) {
    ui_->itemIconLayout->addWidget(itemIconView_);
    itemIconView_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(itemIconView_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
      // The menu is created by the first reloadData, so a request that comes before any item was
      // set finds none and does nothing.
      if (iconMenu_) iconMenu_->popup(itemIconView_->mapToGlobal(at));
    });
  }

  ui_->scrollContents->setBackgroundRole(QPalette::Base);
  ui_->scrollContents->setAutoFillBackground(true);
  mainArea_ = VTMMakeMainAreaView(ui_->stackContainer);
  setFieldListOutlets(ui_->stackView, ui_->titleLabel, mainArea_);

  // The control is a child of the container but is in no layout; mainAreaDidMove positions it by
  // hand whenever the rows or the pane size change.
  mainAreaActionSegmentedControl_ = new VTMSegmentedControl(ui_->stackContainer);
  mainAreaActionSegmentedControl_->setObjectName(QStringLiteral("mainAreaActionSegmentedControl"));
  connect(mainAreaActionSegmentedControl_, &VTMSegmentedControl::segmentClicked, this,
          [this](int segment) { mainAreaActionDidClick(segment); });

  // A Qt::Popup window closes by itself on a click outside it, so no code here has to watch for
  // that.
  securityPopover_ = new QFrame(this, Qt::Popup);
  securityPopover_->setObjectName(QStringLiteral("securityPopover"));
  securityPopover_->setFrameShape(QFrame::StyledPanel);
  auto* popoverLayout = new QVBoxLayout(securityPopover_);
  securityTextLabel_ = new QLabel(securityPopover_);
  securityTextLabel_->setObjectName(QStringLiteral("securityTextLabel"));
  securityTextLabel_->setTextFormat(Qt::RichText);
  securityTextLabel_->setWordWrap(true);
  securityTextLabel_->setFixedWidth(300);
  popoverLayout->addWidget(securityTextLabel_);
  auto* settingsButton = new QPushButton(tr("Security Settings…"), securityPopover_);
  settingsButton->setObjectName(QStringLiteral("securitySettingsButton"));
  connect(settingsButton, &QPushButton::clicked, this, [this] { goToSecuritySettings(); });
  popoverLayout->addWidget(settingsButton, 0, Qt::AlignRight);

  ui_->securityHelpButton->setIcon(VTMFieldImage(QStringLiteral("button-help"), this));
  connect(ui_->favoriteButton, &QToolButton::clicked, this, [this] { toggleFavorited(); });
  connect(ui_->archiveButton, &QToolButton::clicked, this, [this] { archiveItem(); });
  connect(ui_->deleteButton, &QPushButton::clicked, this, [this] { deleteItem(); });
  connect(ui_->editButton, &QPushButton::clicked, this, [this] { editItem(); });
  connect(ui_->securityHelpButton, &QToolButton::clicked, this, [this] { securityHelpButton(ui_->securityHelpButton); });

  // The observer also holds a token of this pane's lifetime, because a notification may arrive
  // while the pane is being destroyed; once the destructor has ended the token the handler does
  // nothing.
  const auto alive = lifetime_.weak();
  updateObservation_ = paneServices_->context->notifications().addObserver(
      kVTStoreDidUpdateItemsNotification, {}, [this, alive](const orv::Notification& notification) {
        if (alive) didUpdateItems(notification);
      });
}

void VTItemDetailViewController::viewDidLoad() { configureMainAreaActions(); }

// The editor view lies over the pane outside any layout, so its size has to be set here to keep
// covering it. The action control is placed by hand as well and moves with the new width.
void VTItemDetailViewController::resizeEvent(QResizeEvent* event) {
  VTMFieldListViewController::resizeEvent(event);
  if (editViewController_ && editViewController_->editorView()) editViewController_->editorView()->setGeometry(rect());
  mainAreaDidMove();
}

// The lifetime ends first: QPointers to this pane are cleared only later, in the base class
// destructors, so until then the token is what stops a late callback from touching members. The
// copy of a previewed attachment is deleted with the pane.
VTItemDetailViewController::~VTItemDetailViewController() {
  lifetime_.end();
  if (updateObservation_) updateObservation_->remove();
  if (spinner_) spinner_->hide();
  removePreviewCopy();
}

// A store set on the pane wins over the one of the shown item. The result is null when there is
// neither, as in an empty pane, so callers test it before acting.
std::shared_ptr<VTStore> VTItemDetailViewController::store() const {
  if (auto own = VTMFieldListViewController::store()) return own;
  return item_ ? item_->store() : nullptr;
}

QLabel* VTItemDetailViewController::slevelLabel() const { return ui_->slevelLabel; }
QLabel* VTItemDetailViewController::createdDateLabel() const { return ui_->createdDateLabel; }
QLabel* VTItemDetailViewController::updatedDateLabel() const { return ui_->updatedDateLabel; }
QLabel* VTItemDetailViewController::titleLabel() const { return ui_->titleLabel; }
QToolButton* VTItemDetailViewController::favoriteButton() const { return ui_->favoriteButton; }
QToolButton* VTItemDetailViewController::archiveButton() const { return ui_->archiveButton; }
QPushButton* VTItemDetailViewController::editButton() const { return ui_->editButton; }
QPushButton* VTItemDetailViewController::deleteButton() const { return ui_->deleteButton; }
QWidget* VTItemDetailViewController::actionButtonFrame() const { return ui_->actionButtonFrame; }
QScrollArea* VTItemDetailViewController::scrollView() const { return ui_->scrollView; }

// The policy is worked out at each call and not kept, so a security level changed while the item
// is shown counts for the next action.
VTItemSecurityPolicy VTItemDetailViewController::policy() const {
  if (!item_) return VTItemSecurityPolicy(false, VTVerificationMethod::none, false);
  return VTMPolicyForItem(paneServices_.get(), *item_);
}

// The completion may run after the pane has closed or moved on to another item, so callers capture
// a QPointer and test it before using the pane.
void VTItemDetailViewController::verify(VTVerificationMethod method, std::function<void(bool)> completion) {
  VTMVerify(paneServices().verify, method, window(), std::move(completion));
}

// The policy is read when the user asks to reveal the value, not when the row is made. If the pane
// is gone by then, the completion is not called.
VTMRevealSensitiveValueBlock VTItemDetailViewController::revealBlock() {
  QPointer<VTItemDetailViewController> self(this);
  return [self](std::function<void(bool)> completion) {
    if (!self) return;
    self->verify(self->policy().sensitiveFieldsVerification(), std::move(completion));
  };
}

// ---- Showing ----

void VTItemDetailViewController::configureMainAreaActions() {
  if (!mainAreaActionSegmentedControl_) return;
  mainAreaActionSegmentedControl_->setSegmentCount(1);
  mainAreaActionSegmentedControl_->setLabel(tr("Input Helper"), 0);
}

// The order matters: ending an edit records the use of item_, so it must run while item_ is still
// the old item. Revealed custom fields are forgotten because their indexes would point at fields
// of the new item. The previewed attachment's copy is dropped only on a change to another item;
// setting the same one again keeps it. A null item empties the pane.
void VTItemDetailViewController::setItem(const std::shared_ptr<VTItem>& item) {
  if (isEditing()) discardEditing();
  revealedCustomFieldIndexes_.clear();
  if (item_ != item) removePreviewCopy();
  item_ = item;
  ui_->scrollView->verticalScrollBar()->setValue(0);
  reloadData();
}

// Builds rows ahead of time, so that the first real item can reuse them. The sample is drawn into
// an image that is thrown away, which forces the styling, layout and first paint to happen now;
// recycleRows then puts the rows aside for reuse. It runs only while the pane has no item, no
// editor and is not visible, so the sample does not reach the screen.
void VTItemDetailViewController::prepareRowsWithSample(const std::shared_ptr<VTItem>& sample, QSize size) {
  if (item_ || isEditing() || isVisible()) return;
  setItem(sample);
  resize(size);
  ensurePolished();
  if (layout()) layout()->activate();
  QImage scratch(size, QImage::Format_ARGB32_Premultiplied);
  render(&scratch);
  recycleRows();
  // Cleared directly and not through setItem, which would reload the pane; the next setItem fills
  // the header anew.
  item_ = nullptr;
}

// An item is a favorite when its index is anything but 0; no item shows the empty image.
QString VTItemDetailViewController::favoriteImageName() const {
  return item_ && item_->favIdx() != 0 ? QStringLiteral("icon-favorites") : QStringLiteral("icon-favorites-empty");
}

QString VTItemDetailViewController::archiveImageName() const {
  return item_ && item_->archived() ? QStringLiteral("button-restore") : QStringLiteral("button-archive");
}

// Minimum width of the frame around the action buttons: 90 for an archived item, 40 for any other
// and for none.
int VTItemDetailViewController::actionButtonFrameWidth() const { return item_ && item_->archived() ? 90 : 40; }

void VTItemDetailViewController::refreshHeaderImages() {
  ui_->archiveButton->setToolTip(item_ && item_->archived() ? tr("Restore") : tr("Archive"));
  ui_->archiveButton->setAccessibleName(ui_->archiveButton->toolTip());
  // A button given an icon lays out and paints anew: the icons are set only when they change.
  const QString images = favoriteImageName() + u'|' + archiveImageName() + (inDarkMode(this) ? u'D' : u'L');
  if (images == headerImages_) return;
  headerImages_ = images;
  ui_->favoriteButton->setIcon(VTMFieldImage(favoriteImageName(), this));
  ui_->archiveButton->setIcon(VTMFieldImage(archiveImageName(), this));
  ui_->securityHelpButton->setIcon(VTMFieldImage(QStringLiteral("button-help"), this));
}

void VTItemDetailViewController::changeEvent(QEvent* event) {
  VTMFieldListViewController::changeEvent(event);
  // Switching between light and dark changes the palette, and the theme letter in the key then
  // makes the icons load again.
  if (event->type() == QEvent::PaletteChange) refreshHeaderImages();
}

// Rebuilds the whole pane from item_ and can be called at any time, also with no item, when the
// header is hidden and the list is empty. Rows come in a fixed order: the fields of the item
// class, notes, custom fields, tags, attachments. Row pointers from before the call must not be
// kept, since the rows are recycled.
void VTItemDetailViewController::reloadData() {
  refreshHeaderImages();
  const std::int32_t level = item_ ? item_->securityLevel() : 0;
  const auto levelName = VTSecurityLevelDisplayName(level);
  ui_->slevelLabel->setText(item_ ? qs(levelName) : QString());
  // A style sheet is set only when it changes: setting one polishes the label anew.
  const auto color = VTSecurityLevelColor(level);
  const QString levelSheet = color ? QStringLiteral("QLabel { color: %1; }").arg(color->name()) : QString();
  if (ui_->slevelLabel->styleSheet() != levelSheet) ui_->slevelLabel->setStyleSheet(levelSheet);
  ui_->securityHelpButton->setVisible(item_ != nullptr);
  ui_->actionButtonFrame->setMinimumWidth(actionButtonFrameWidth());
  ui_->titleLabel->setText(item_ ? qs(item_->title()) : QString());
  auto& services = paneServices();
  if (itemIconView_ && services.configureItemIconView) services.configureItemIconView(itemIconView_, item_);

  // The menu is made once; an item shows its removal only while it has a custom icon.
  if (!iconMenu_) {
    iconMenu_ = new QMenu(tr("Icon"), this);
    iconMenu_->setObjectName(QStringLiteral("iconMenu"));
    iconMenu_->addAction(tr("Select Custom Icon…"), this, [this] { selectCustomIcon(); });
    removeCustomIconAction_ = iconMenu_->addAction(tr("Remove Custom Icon"), this, [this] { removeCustomIcon(); });
  }
  // Set on each reload, as the same menu serves item after item.
  removeCustomIconAction_->setVisible(item_ && item_->iconUUID());

  if (item_) {
    // The stored times are whole seconds since the system clock's epoch, so they are wrapped as
    // seconds before becoming a time point.
    ui_->createdDateLabel->setText(tr("Created: %1").arg(QString::fromStdString(QN_dateAndTimeStringWithStyle(
        std::chrono::system_clock::time_point(std::chrono::seconds(item_->createdAt())), 2))));
    ui_->updatedDateLabel->setText(tr("Modified: %1").arg(QString::fromStdString(QN_dateAndTimeStringWithStyle(
        std::chrono::system_clock::time_point(std::chrono::seconds(item_->updatedAt())), 2))));
  } else {
    ui_->createdDateLabel->clear();
    ui_->updatedDateLabel->clear();
  }
  ui_->headerView->setVisible(item_ != nullptr);

  // The rows shown so far are made again from the same ones where they are of the same kind.
  recycleRows();
  // Must follow the recycling above, because reloadFields takes its rows from those just put
  // aside.
  std::vector<VTMListCellView*> rows = item_ ? reloadFields() : std::vector<VTMListCellView*>{};
  if (item_) {
    const auto fields = item_->customFields().value_or(std::vector<VTItemCustomField>{});
    // The position in this list is the field's identity: it is stored in the row's tag and in
    // revealedCustomFieldIndexes_, so the loop must count fields without skipping one.
    for (std::size_t i = 0; i < fields.size(); ++i)
      rows.push_back(makeCustomFieldCellWithData(fields[i], static_cast<std::int64_t>(i)));
    const auto tags = item_->tags().value_or(std::vector<std::string>{});
    if (!tags.empty()) {
      auto* tagRow = dequeueReusableRow<VTMTagCellView>(QStringLiteral("tags"));
      QStringList tokens;
      for (const auto& tag : tags) tokens << QString::fromStdString(tag);
      // Tags are only displayed here; a change goes through the editor.
      tagRow->tokenField()->setEditable(false);
      tagRow->tokenField()->setSelectable(false);
      tagRow->tokenField()->setTokens(tokens);
      rows.push_back(tagRow);
    }
    const auto attachments = item_->attachments().value_or(std::vector<VTAttachment>{});
    if (!attachments.empty()) {
      auto* attachmentRow = VTMAttachmentCell::cell();
      for (const VTAttachment& attachment : attachments) {
        auto* subcell = VTMAttachmentItemSubcellView::cell();
        subcell->setAttachment(attachment);
        subcell->filenameLabel()->setText(qs(attachment.fileName()));
        subcell->setIconForFileName(qs(attachment.fileName()));
        // Clicks on the buttons of an attachment come back to this pane through
        // attachmentItemCellDidClickButtonAtIndex.
        subcell->setDelegate(this);
        attachmentRow->addSubcell(subcell);
      }
      rows.push_back(attachmentRow);
    }
  }
  reloadStackViewWithFields(rows);
  // Only now, with the new rows in place, is there a last row to put the action control under.
  mainAreaDidMove();
}

// Rows follow the order of the class's possible field names, not the order in which the item
// stores them. A field the item does not have is skipped, and one without a localized title is
// shown under its own name. Without an item class only the notes can appear.
std::vector<VTMListCellView*> VTItemDetailViewController::reloadFields() {
  std::vector<VTMListCellView*> rows;
  if (!item_) return rows;
  if (const VTItemClass* itemClass = editedItemClass()) {
    const auto names = itemClass->possibleFieldNames().value_or(std::vector<std::string>{});
    const auto titles = itemClass->localizedFieldNameMap().value_or(std::map<std::string, std::string>{});
    for (const std::string& name : names) {
      const auto value = otherField(*item_, name);
      if (!value) continue;
      const auto title = titles.count(name) ? titles.at(name) : name;
      // A field takes the tall row either because its class says so or because this value holds a
      // line break, so the same field may look different from item to item.
      if (itemClass->isFieldAlwaysMultipleLines(name) || hasLineBreak(value))
        rows.push_back(makeTextViewRow(QString::fromStdString(title), value));
      else
        rows.push_back(makeTextRow(QString::fromStdString(title), value));
    }
  }
  const auto notes = item_->notes();
  if (notes && !notes->empty()) {
    auto* row = makeTextViewRow(tr("Notes"), notes);
    row->setIconName(QStringLiteral("icon-notes"));
    rows.push_back(row);
  }
  return rows;
}

VTMLabeledTextFieldCellView* VTItemDetailViewController::makeTextRow(const QString& title,
                                                                   const std::optional<std::string>& value) {
  // A recycled row still holds the title and value of its former field, so both have to be set
  // each time.
  auto* row = dequeueReusableRow<VTMLabeledTextFieldCellView>(QStringLiteral("text"));
  row->setTitle(title);
  row->setValue(qs(value));
  return row;
}

VTMLabeledCellWithTextView* VTItemDetailViewController::makeTextViewRow(const QString& title,
                                                                       const std::optional<std::string>& value) {
  auto* row = dequeueReusableRow<VTMLabeledCellWithTextView>(QStringLiteral("textView"));
  row->setTitle(title);
  row->setValue(qs(value));
  return row;
}

VTMMaskedLabeledTextFieldCellView* VTItemDetailViewController::makeMaskedRow(const QString& title,
                                                                           const std::optional<std::string>& value,
                                                                           bool realLength) {
  auto* row = dequeueReusableRow<VTMMaskedLabeledTextFieldCellView>(QStringLiteral("masked"));
  row->setTitle(title);
  row->setMaskedStringWithRealLength(realLength);
  row->setSensitiveValue(qs(value));
  const VTItemSecurityPolicy current = policy();
  if (current.sensitiveFieldsVerification() != VTVerificationMethod::none)
    row->setRevealSensitiveValueBlock(revealBlock());
  if (current.revealedByDefault()) row->setRevealed(true);
  return row;
}

// A sensitive field is masked until its index is in revealedCustomFieldIndexes_; after that it is
// built as a plain row, on one line or several as its value needs.
VTMListCellView* VTItemDetailViewController::makeCustomFieldCellWithData(const VTItemCustomField& field,
                                                                        std::int64_t index) {
  const QString title = field.title() && !field.title()->empty() ? QString::fromStdString(*field.title())
                                                                 : tr("Custom Field");
  VTMListCellView* row = nullptr;
  if (field.sensitive() && !revealedCustomFieldIndexes_.count(index)) {
    auto* masked = VTMMaskedLabeledTextFieldCellView::cell();
    masked->setTitle(title);
    masked->setMaskedStringWithRealLength(false);
    masked->setSensitiveValue(qs(field.value()));
    if (policy().revealedByDefault()) masked->setRevealed(true);
    const bool multiline = hasLineBreak(field.value());
    QPointer<VTItemDetailViewController> self(this);
    masked->setRevealSensitiveValueBlock([self, index, multiline](std::function<void(bool)> completion) {
      if (!self) return;
      // The custom fields verify whatever the method, so a revealed index always follows a verification.
      self->verify(self->policy().sensitiveFieldsVerification(), [self, index, multiline, completion](bool ok) {
        if (!self || !ok) return;
        self->revealedCustomFieldIndexes_.insert(index);
        if (multiline) {
          self->reloadData();  // comes back as a plain row of several lines
          return;
        }
        completion(true);
      });
    });
    row = masked;
  } else {
    // A value that is not a string (a number in an imported record) shows its text; anything else nothing.
    const auto value = field.value();
    if (hasLineBreak(value))
      row = makeTextViewRow(title, value);
    else
      row = makeTextRow(title, value);
  }
  // The offset gives custom fields a number range of their own: index 2 gets tag 1000002, and
  // subtracting 1000000 gives the index back.
  row->setTag(1000000 + index);
  return row;
}

// ---- Store notifications ----

void VTItemDetailViewController::didUpdateItems(const orv::Notification& notification) {
  if (!item_) return;
  bool mine = false;
  for (const auto& changed : VTStoreNotificationItems(notification))
    if (changed && changed->isEqual(item_.get())) mine = true;
  if (!mine) return;
  // Set by the editor's completion handler, which has reloaded the pane itself. It works once: the
  // first notification about this item clears it, and the next one reloads as usual.
  if (ignoreUpdateEventNextTime_) {
    ignoreUpdateEventNextTime_ = false;
    return;
  }
  // The update may have added, removed or reordered custom fields, so a remembered index could now
  // stand for a different field; all of them are masked again.
  revealedCustomFieldIndexes_.clear();
  reloadData();
}

// ---- Header actions ----

void VTItemDetailViewController::toggleFavorited() {
  if (inReadonlyModeAndShowAlert() || !item_) return;
  auto vault = store();
  if (!vault) return;
  if (item_->favIdx() != 0)
    vault->unmarkItemFavorited(item_);
  else
    vault->markItemFavorited(item_);
}

void VTItemDetailViewController::archiveItem() {
  if (inReadonlyModeAndShowAlert() || !item_) return;
  auto vault = store();
  if (!vault) return;
  if (item_->archived())
    vault->unarchiveItem(item_);
  else
    vault->archiveItem(item_);
}

void VTItemDetailViewController::deleteItem() {
  if (inReadonlyModeAndShowAlert() || !item_) return;
  QNAAlert alert;
  alert.messageText = tr("Do you want to delete %1 permanently?").arg(qs(item_->title()));
  alert.informativeText = tr("This item will be deleted immediately. You can't undo this action.");
  alert.buttonTitles = {tr("Delete"), tr("Cancel")};
  alert.defaultButton = QNAAlert::kSafeDefault;
  alert.style = QNAAlert::Style::Warning;
  // The question is about the item shown now. The pane may show another one by the time the user
  // answers, so the callback deletes this captured item and not item_; the weak pointer does not
  // keep it alive if it goes away meanwhile.
  std::weak_ptr<VTItem> weakItem = item_;
  QPointer<VTItemDetailViewController> self(this);
  QNAPresenters::alerts().presentAlert(window(), alert, [self, weakItem](int button) {
    auto item = weakItem.lock();
    // Button numbers follow buttonTitles, so 0 is Delete and any other answer leaves the item
    // alone.
    if (button != 0 || !self || !item) return;
    if (auto vault = self->store()) vault->deleteItem(item);
  });
}

void VTItemDetailViewController::passwordHistoryButtonClicked() {
  if (!item_) return;
  QPointer<VTItemDetailViewController> self(this);
  verify(policy().sensitiveFieldsVerification(), [self](bool ok) {
    if (!self || !ok) return;
    auto& services = self->paneServices();
    if (services.showPasswordHistory) services.showPasswordHistory(self->item_, self->window());
  });
}

// Builds the explanation as HTML from the current policy at each click. The label shows rich text,
// so each translated text and level name is escaped before it goes between the tags; new text
// added here needs the same.
void VTItemDetailViewController::securityHelpButton(QWidget* sender) {
  if (!item_) return;
  const std::int32_t level = item_->securityLevel();
  const VTItemSecurityPolicy current = policy();
  // A level without a color of its own uses the normal text color, so the style attribute is never
  // left empty.
  const QString levelColor = VTSecurityLevelColor(level).value_or(palette().color(QPalette::WindowText)).name();
  auto plain = [](const QString& text) { return text.toHtmlEscaped(); };
  auto bold = [](const QString& text) { return QStringLiteral("<b>%1</b>").arg(text.toHtmlEscaped()); };
  QString html = QStringLiteral("<div style=\"font-size:12px\">");
  html += plain(tr("You may specify the security level for every item.")) + QStringLiteral("<br>");
  html += plain(tr("The current security settings for "));
  if (auto name = VTSecurityLevelDisplayName(level))
    html += QStringLiteral("<b style=\"color:%1\">%2</b>").arg(levelColor, QString::fromStdString(*name).toHtmlEscaped());
  html += plain(tr(" are:")) + QStringLiteral("<br>");
  html += plain(tr("· AutoFill without interaction: ")) + bold(current.allowsAutoFill() ? tr("Yes") : tr("No")) +
          QStringLiteral("<br>");
  html += plain(tr("· Mask sensitive fields: ")) +
          bold(current.revealedByDefault() ? tr("Revealed by default") : tr("Yes")) + QStringLiteral("<br>");
  html += plain(tr("· Read or modify sensitive fields: "));
  switch (current.sensitiveFieldsVerification()) {
    case VTVerificationMethod::none: html += bold(tr("No Verification")); break;
    case VTVerificationMethod::masterPassword: html += bold(tr("Master Password")); break;
    case VTVerificationMethod::biometrics: html += bold(tr("Touch ID")); break;
    case VTVerificationMethod::watch: html += bold(tr("Apple Watch")); break;
  }
  html += QStringLiteral("</div>");
  securityTextLabel_->setText(html);
  securityPopover_->adjustSize();
  const QWidget* anchor = sender ? sender : ui_->securityHelpButton;
  // Sized first, then placed with its top left corner at the top right corner of the button, in
  // screen coordinates because the popover is a window of its own.
  securityPopover_->move(anchor->mapToGlobal(QPoint(anchor->width(), 0)));
  securityPopover_->show();
}

void VTItemDetailViewController::goToSecuritySettings() {
  // An open popup takes the mouse and keyboard input, so it is closed before the settings are
  // shown.
  securityPopover_->hide();
  auto& services = paneServices();
  if (services.showSecuritySettings) services.showSecuritySettings();
}

// Segment 0 is the one that configureMainAreaActions creates; other numbers do nothing.
void VTItemDetailViewController::mainAreaActionDidClick(int segment) {
  if (segment == 0) showInputHelper();
}

void VTItemDetailViewController::executeReturnAction() { showInputHelper(); }

void VTItemDetailViewController::showInputHelper() {
  auto& services = paneServices();
  if (item_ && services.showInputHelper) services.showInputHelper(item_, window());
}

// ---- Custom icon ----

bool VTItemDetailViewController::itemIconViewWillAcceptDropImage(const QImage& image) {
  if (inReadonlyModeAndShowAlert() || !item_) return true;
  // An image that cannot be turned into icon data, or a pane without a store, ends here without a
  // message; an error is shown only when the store refuses the icon.
  if (auto icon = iconData(image))
    if (auto vault = store())
      if (auto stored = vault->setIconForItem(item_, *icon); !stored) VTMShowError(window(), stored.error());
  return true;
}

void VTItemDetailViewController::selectCustomIcon() {
  if (inReadonlyModeAndShowAlert() || !item_) return;
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFile;
  options.title = tr("Select Custom Icon…");
  options.nameFilters = {tr("Images (*.png *.jpg *.jpeg *.gif *.bmp *.svg *.webp *.ico)")};
  QPointer<VTItemDetailViewController> self(this);
  // The chosen file goes to the item for which the chooser was opened, even if the pane has moved
  // on to another by then. A cancelled chooser gives no path, and a file that does not load as an
  // image gives no icon data; both leave the icon unchanged.
  std::weak_ptr<VTItem> weakItem = item_;
  QNAPresenters::fileChoosers().chooseFile(window(), options, [self, weakItem](std::optional<std::string> path) {
    auto item = weakItem.lock();
    if (!self || !path || !item) return;
    if (auto icon = iconData(QImage(QString::fromStdString(*path))))
      if (auto vault = self->store())
        if (auto stored = vault->setIconForItem(item, *icon); !stored) VTMShowError(self->window(), stored.error());
  });
}

void VTItemDetailViewController::removeCustomIcon() {
  if (inReadonlyModeAndShowAlert() || !item_) return;
  if (auto vault = store()) vault->removeIconForItem(item_);
}

// ---- Attachments ----

void VTItemDetailViewController::removePreviewCopy() {
  if (!attachmentInPreviewPath_) return;
  std::error_code ignored;
  std::filesystem::remove(*attachmentInPreviewPath_, ignored);
  attachmentInPreviewPath_.reset();
  attachmentInPreview_.reset();
}

// Runs in three steps that may each finish later: verification, decryption by the store, then the
// action for the button on the main thread. The index selects it: 0 previews, 1 opens, 2 saves.
// The decrypted file belongs to this pane from the moment the path arrives, so each new branch
// must decide who removes it.
void VTItemDetailViewController::attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView* cell,
                                                                       std::int64_t index) {
  if (!cell || !cell->attachment()) return;
  // Copied, because a reload during the verification may delete the cell. The cell itself is held
  // by a QPointer and is passed to the preview as null if it has gone.
  const VTAttachment attachment = *cell->attachment();
  QPointer<VTItemDetailViewController> self(this);
  QPointer<VTMAttachmentItemSubcellView> source(cell);
  verify(policy().sensitiveFieldsVerification(), [self, source, attachment, index](bool ok) {
    if (!self || !ok) return;
    auto vault = self->store();
    if (!vault) return;
    self->spinner_ = QNASpinner::showSpinnerForView(self);
    self->spinner_->setText(tr("Decrypting…"));
    const auto alive = self->lifetime_.weak();
    vault->decryptAttachment(attachment, [self, alive, source, attachment, index](
                                             const std::optional<orv::Error>& error,
                                             const std::optional<std::string>& path) {
      // The decryption may answer on another thread, and widgets may be touched only on the main
      // one; so even the test whether the pane is alive waits until then.
      orv::runOnMain([self, alive, source, attachment, index, error, path] {
        const bool paneAlive = alive && self;
        if (!paneAlive) {
          // Nobody wants the copy any more.
          std::error_code ignored;
          if (path) std::filesystem::remove(*path, ignored);
          return;
        }
        if (self->spinner_) {
          self->spinner_->hide();
          self->spinner_.reset();
        }
        // An answer with neither an error nor a path counts as a failure too and gets a
        // replacement error, so the user always sees a message.
        if (error || !path) {
          VTMShowError(self->window(), error.value_or(VTStoreError(20, "The attachment was lost.")));
          return;
        }
        auto& services = self->paneServices();
        switch (index) {
          case 0:
            // Must come before the new path is stored: the member holds one path only, and
            // overwriting it would leave the former copy on disk with nothing to remove it. The
            // new copy stays until the next preview, another item or the end of the pane.
            self->removePreviewCopy();
            self->attachmentInPreview_ = attachment;
            self->attachmentInPreviewPath_ = *path;
            if (services.previewFile) services.previewFile(*path, source.data());
            break;
          case 1:
            if (services.openFile) services.openFile(*path);
            break;
          case 2:
            self->saveDecryptedFile(*path, attachment);
            break;
          default: {
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
            break;
          }
        }
      });
    });
  });
}

// Takes over the decrypted file: the chooser's callback moves it to the chosen place or deletes
// it. The callback does this work even when the pane has closed meanwhile, and uses the pane only
// to show an error.
void VTItemDetailViewController::saveDecryptedFile(const std::string& decryptedPath, const VTAttachment& attachment) {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::SaveFile;
  options.title = tr("Save as");
  options.suggestedName = qs(attachment.fileName());
  QPointer<VTItemDetailViewController> self(this);
  QNAPresenters::fileChoosers().chooseFile(window(), options, [self, decryptedPath](std::optional<std::string> target) {
    std::error_code error;
    if (target) {
      // An existing file is not overwritten: the error set here skips the copy below and is shown
      // to the user. Otherwise a rename is tried first, which needs no second copy of the data.
      if (std::filesystem::exists(*target, error))
        error = std::make_error_code(std::errc::file_exists);
      else
        std::filesystem::rename(decryptedPath, *target, error);
      if (error && error != std::errc::file_exists) {
        // Another file system: copy, then drop the decrypted file.
        std::error_code copyError;
        // The rename's error is cleared only when the copy succeeds; if the copy fails too, that
        // first error is the one shown.
        if (std::filesystem::copy_file(decryptedPath, *target, copyError)) error.clear();
      }
      // The saved file holds decrypted data, so only its owner may read and write it (mode 0600),
      // whatever permissions the move or copy gave it.
      if (!error)
        std::filesystem::permissions(*target,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, error);
      if (error && self) {
        VTMShowError(self->window(), orv::Error{"NSCocoaErrorDomain", error.value(), error.message()});
      }
    }
    // The decrypted copy never outlives the save (nor a cancelled or failed one).
    std::error_code ignored;
    std::filesystem::remove(decryptedPath, ignored);
  });
}

// ---- Editing ----

bool VTItemDetailViewController::isContentChanged() const {
  return editViewController_ && editViewController_->isContentChanged();
}

void VTItemDetailViewController::discardEditing() { completeEditing(); }

void VTItemDetailViewController::discardEditingByAsking() {
  if (editViewController_) editViewController_->discard();
}

// Clearing the item first also ends a running edit, and it is what tells the editor's completion
// handler that a new item is being added.
void VTItemDetailViewController::startAdding() {
  setItem(nullptr);
  startEditing();
}

// The same command opens the editor and, while it is open, finishes the edit.
void VTItemDetailViewController::editItem() {
  if (!isEditing())
    startEditing();
  else
    editViewController_->done();
}

// Opens the editor over the pane once the user is verified. With an item set the edit changes that
// item; without one it adds a new item, which has no stored values to protect and so needs no
// verification.
void VTItemDetailViewController::startEditing() {
  if (inReadonlyModeAndShowAlert() || isEditing()) return;
  const VTVerificationMethod method = item_ ? policy().sensitiveFieldsVerification() : VTVerificationMethod::none;
  QPointer<VTItemDetailViewController> self(this);
  verify(method, [self](bool ok) {
    // Tested again because the verification may take a while, and a second request could have
    // opened an editor in the meantime.
    if (!self || !ok || self->isEditing()) return;
    VTMItemEditing* editor = VTMMakeItemEditor(self->editingViewControllerClass(), self);
    if (!editor) {
      QN_log("VTItemDetailViewController", "no editor for %s", self->editingViewControllerClass().c_str());
      return;
    }
    editor->setItemIcons(self->paneServices().itemIcons);
    editor->setItem(self->item_);
    editor->setContext(self->paneServices().context);
    self->configureEditViewController(editor);
    editor->setCompletionHandler([self](bool changed, const std::shared_ptr<VTItem>& item) {
      if (!self) return;
      // Whether item_ is set separates a changed item from a new one. A change reloads the pane at
      // once and marks the coming store notification to be skipped.
      if (self->item_) {
        if (changed) {
          self->ignoreUpdateEventNextTime_ = true;
          self->reloadData();
        }
        self->completeEditing();
      } else {
        // Set before completeEditing, which records the use of item_; in the other order the new
        // item would not be counted as used. The handler for additions runs last, when the pane
        // already shows the item.
        self->item_ = item;
        self->reloadData();
        self->completeEditing();
        if (self->addNewCompletionHandler_) self->addNewCompletionHandler_(item);
      }
    });
    self->editViewController_ = editor;
    QWidget* view = editor->editorView();
    // Changing the parent hides a widget, so show must come after it. The view is in no layout: it
    // gets the pane's size here and follows it in resizeEvent.
    view->setParent(self);
    view->setGeometry(self->rect());
    view->show();
    view->raise();
    // The editor may need more width than the pane: the main window makes room through the layout; a pane
    // that is its own window grows its minimum.
    self->updateGeometry();
    // The larger of the two widths is taken, so a minimum that is already wide enough stays as it
    // is.
    if (self->isWindow()) self->setMinimumWidth(std::max(self->minimumWidth(), self->requiredWidth()));
  });
}

// Closes the editor, whether the edit was finished or discarded, and counts the item as used in
// both cases. Without an editor it only records the use.
void VTItemDetailViewController::completeEditing() {
  if (editViewController_) {
    QWidget* view = editViewController_->editorView();
    // Forgotten before the view is taken down, so that code reached from here finds no editor. The
    // view is deleted later and not at once, because this call can come from the editor's own
    // completion handler, which is still running.
    editViewController_ = nullptr;
    if (view) {
      view->hide();
      view->deleteLater();
    }
    updateGeometry();
  }
  if (item_) paneServices().context->recentlyUsed()->usedItem(item_);
}

// ---- Main area footer ----

int VTItemDetailViewController::mainAreaFooterHeight() const {
  return mainAreaActionSegmentedControl_ && mainAreaActionSegmentedControl_->segmentCount() > 0 ? kFooterHeight : 0;
}

// Places the action control right below the last row, so it must run after each change of the rows
// or of the pane's size. With no row there is nothing to place it under, and it is hidden.
void VTItemDetailViewController::mainAreaDidMove() {
  if (!mainAreaActionSegmentedControl_) return;
  VTMListCellView* last = mainAreaBottomRow();
  if (!last) {
    mainAreaActionSegmentedControl_->hide();
    return;
  }
  mainAreaActionSegmentedControl_->adjustSize();
  const QSize size = mainAreaActionSegmentedControl_->sizeHint();
  // QRect::bottom is the last pixel inside the row, hence the + 1. For a row ending at 199 and a
  // control 24 high, y is 200 + (40 - 24) / 2 = 208, which centres it in the footer.
  const int y = last->geometry().bottom() + 1 + (kFooterHeight - size.height()) / 2;
  // Aligned to the right with a margin of 15: in a container 400 wide a control 120 wide starts at
  // 265.
  mainAreaActionSegmentedControl_->setGeometry(ui_->stackContainer->width() - size.width() - 15, y, size.width(),
                                               size.height());
  mainAreaActionSegmentedControl_->show();
  mainAreaActionSegmentedControl_->raise();
}
