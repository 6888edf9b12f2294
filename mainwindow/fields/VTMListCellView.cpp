/*
 * Draws the rows of an item pane or editor, each with a title above a value and, where wanted, an
 * icon, a separator and a strip of buttons over the value. The base row owns the shared parts; its
 * subclasses add a value control and extend layoutRow(), which places everything by hand after a
 * change of size, icon or margin. Clicks on a strip return to the row, which hands them to its
 * delegate or copies, reveals or hides the value itself. Masked values live outside the text
 * field, which gets only a mask until the row is revealed. Rows are reused for other items, so
 * prepareForReuse() must clear everything the former item set.
 */
#include "mainwindow/fields/VTMListCellView.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QIcon>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMColors.h"
#include "shell/VTMWindowHelpers.h"
#include "vault/VTItemDisplay.h"

// ---- Shared helpers ----

void VTMSetNextKeyView(QWidget* view, QWidget* next) {
  if (!view) return;
  // The link is also kept as a property because Qt's own order cannot hold all of them, such as
  // the way back from the last view to the first. The QPointer turns null when the next widget is
  // deleted.
  view->setProperty("nextKeyView", QVariant::fromValue(QPointer<QWidget>(next)));
  // Qt can order only widgets of the same window that accept focus. For other pairs the link is
  // recorded but Qt's order stays as it was.
  if (next && view->focusPolicy() != Qt::NoFocus && next->focusPolicy() != Qt::NoFocus &&
      view->window() == next->window())
    QWidget::setTabOrder(view, next);
}

void VTMSetKeyViewLoop(const std::vector<QWidget*>& views) {
  std::vector<QWidget*> chain;
  // Nulls and repeats are dropped and the first place counts: A, B, A becomes A, B. A repeat would
  // overwrite the link already recorded for that view.
  for (QWidget* view : views)
    if (view && std::find(chain.begin(), chain.end(), view) == chain.end()) chain.push_back(view);
  // A view left alone may still carry a link from an earlier, longer chain.
  if (chain.size() == 1) chain.front()->setProperty("nextKeyView", QVariant::fromValue(QPointer<QWidget>()));
  if (chain.size() < 2) return;
  // Qt's chain is ordered pair by pair; the way back from the last to the first is only recorded (ordering it
  // in Qt's ring would take the first out from before the second).
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) VTMSetNextKeyView(chain[i], chain[i + 1]);
  chain.back()->setProperty("nextKeyView", QVariant::fromValue(QPointer<QWidget>(chain.front())));
}

// Null when no link was ever set and also when the linked widget has since been deleted, so
// callers need one check for both.
QWidget* VTMNextKeyView(const QWidget* view) {
  if (!view) return nullptr;
  return view->property("nextKeyView").value<QPointer<QWidget>>().data();
}

// Finds the row's Tab stops by searching its children instead of keeping a list, so a button shown
// or hidden since the last call is taken into account. The owner has to build the chain again
// after such a change.
std::vector<QWidget*> VTMListCellView::keyViews() const {
  std::vector<QWidget*> views;
  for (QWidget* child : findChildren<QWidget*>()) {
    // isVisibleTo(this) asks whether the control would show if the row did, so the order can be
    // worked out before the row is on screen. A widget with a focus proxy is passed over, since
    // the focus lands on the proxy.
    if (!(child->focusPolicy() & Qt::TabFocus) || child->focusProxy() || !child->isVisibleTo(this)) continue;
    // A control inside another that takes the focus (a spin box's line edit) is reached through it.
    bool inner = false;
    for (QWidget* up = child->parentWidget(); up && up != this; up = up->parentWidget())
      if (up->focusPolicy() & Qt::TabFocus) inner = true;
    if (!inner) views.push_back(child);
  }
  // Where the row placed them; the named first and last key views lead and close the run.
  std::stable_sort(views.begin(), views.end(), [this](const QWidget* a, const QWidget* b) {
    // Positions are mapped to the row because controls may sit in nested containers, where their
    // own coordinates cannot be compared.
    const QPoint pa = a->mapTo(this, QPoint(0, 0)), pb = b->mapTo(this, QPoint(0, 0));
    const int rowA = pa.y() + a->height() / 2, rowB = pb.y() + b->height() / 2;
    // Two controls share a line when their vertical centres differ by no more than half the
    // smaller height, and then go left to right. A button 24 high and a field 20 high share a line
    // while their centres are up to 10 apart.
    if (std::abs(rowA - rowB) > std::min(a->height(), b->height()) / 2) return rowA < rowB;
    return pa.x() < pb.x();
  });
  if (QWidget* first = firstKeyView()) {
    // Removed before it is inserted, so that it cannot appear twice. It goes in even when the
    // search left it out.
    views.erase(std::remove(views.begin(), views.end(), first), views.end());
    views.insert(views.begin(), first);
  }
  // A row that names the same control as first and last keeps it at the front.
  if (QWidget* last = lastKeyView(); last && last != firstKeyView()) {
    views.erase(std::remove(views.begin(), views.end(), last), views.end());
    views.push_back(last);
  }
  return views;
}

QFont VTMFieldFont(bool medium) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Set in pixels, like the fixed pixel geometry the rows use for their values.
  font.setPixelSize(13);
  font.setWeight(medium ? QFont::Medium : QFont::Normal);
  return font;
}

namespace {

QFont titleFont() {
  QFont font = QApplication::font();
  font.setPixelSize(11);
  return font;
}

// For values that are shown but not edited. Read-only rather than disabled, so the text can still
// be selected.
void makeTransparentField(QLineEdit* field) {
  field->setFrame(false);
  field->setReadOnly(true);
  field->setAutoFillBackground(false);
  field->setAttribute(Qt::WA_TranslucentBackground);
  field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
}

// Stores a fixed colour worked out for the field's present appearance, so rows call it again on
// PaletteChange. That does not loop: the new palette goes to the child, while the handler listens
// on the row.
void colourField(QWidget* field) {
  QPalette p = field->palette();
  const QColor color = VTM_detailListViewTextColor().effectiveColor(field);
  p.setColor(QPalette::Text, color);
  p.setColor(QPalette::WindowText, color);
  field->setPalette(p);
}

// A placeholder reads as a hint, never as a value: it takes the palette's placeholder colour as its text
// colour (set as a colour, so no style sheet of a parent draws it in the text colour).
void colourPlaceholder(QLabel* label, const QWidget* from) {
  QPalette p = label->palette();
  const QColor hint = from->palette().color(QPalette::PlaceholderText);
  p.setColor(QPalette::WindowText, hint);
  p.setColor(QPalette::Text, hint);
  label->setPalette(p);
  label->setForegroundRole(QPalette::WindowText);
}

// A missing or empty value gives no mask at all. The length is counted in UTF-16 units, so a
// character outside the basic plane counts as two.
QString bullets(const std::optional<QString>& value) {
  if (!value || value->isEmpty()) return QString();
  return QString::fromStdString(VTMaskedStringOfLength(value->size()));
}

}  // namespace

// ---- VTMListCellView ----

VTMListCellView::VTMListCellView(QWidget* parent) : QWidget(parent) {
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  titleLabel_->setFont(titleFont());
  titleLabel_->setForegroundRole(QPalette::PlaceholderText);
  iconView_ = new QLabel(this);
  iconView_->setObjectName(QStringLiteral("iconView"));
  iconView_->hide();
  actionButton_ = new QPushButton(this);
  actionButton_->setObjectName(QStringLiteral("actionButton"));
  actionButton_->setFlat(true);
  actionButton_->setFixedSize(24, 24);
  actionButton_->hide();
  // Stops the stack from stretching a row vertically. Rows whose text wraps replace this with
  // Preferred in their own constructors.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

VTMListCellView::~VTMListCellView() = default;

// The fixed height is set here and not in the constructor, because the text and tag rows run the
// same constructor but must be free to grow.
VTMListCellView* VTMListCellView::cell(QWidget* parent) {
  auto* cell = new VTMListCellView(parent);
  cell->addDefaultHeightConstraint();
  return cell;
}

void VTMListCellView::addDefaultHeightConstraint() {
  heightConstraint_ = kDefaultHeight;
  setFixedHeight(kDefaultHeight);
}

// The title is also the row's accessible name. The setValue() methods copy it to their controls,
// so set the title before the value.
void VTMListCellView::setTitle(const QString& title) {
  titleLabel_->setText(title);
  setAccessibleName(title);
}

QString VTMListCellView::title() const { return titleLabel_->text(); }

void VTMListCellView::setIconName(const QString& name) {
  iconName_ = name;
  refreshIcon();
  // Showing or hiding the icon moves the title and value sideways, so the row is laid out again.
  layoutRow();
}

void VTMListCellView::refreshIcon() {
  if (iconName_.isEmpty()) {
    // While parts are held a cleared icon stays on screen; holdShownParts(false) hides it if no
    // new name has come by then.
    if (!partsHeld_) iconView_->hide();
    return;
  }
  // The image is loaded again only for another name or after changeEvent() has dropped it.
  // Clearing the name keeps the cached image, so a reused row given the same icon does not load it
  // twice.
  if (iconPixmap_.isNull() || iconPixmapName_ != iconName_) {
    iconPixmap_ = VTMFieldImage(iconName_, this).pixmap(QSize(18, 18));
    iconPixmapName_ = iconName_;
  }
  iconView_->setPixmap(iconPixmap_);
  iconView_->show();
}

// The icon starts at 15 and is 18 wide; a gap of 7 gives 40. Visibility decides, not the name, so
// a held icon keeps its room.
int VTMListCellView::contentLeft() const { return iconView_->isVisibleTo(this) ? 40 : 15; }

// The title ends at 24 and the value starts at 28. A row 400 wide without an icon and with a right
// margin of 15 gets 400 - 15 - 15 = 370 for its value. A row too narrow for its margins gets 0,
// never a negative width.
QRect VTMListCellView::standardValueRect() const {
  const int left = contentLeft();
  const int width = std::max(0, static_cast<int>(std::lround(this->width() - left - rightMargin_)));
  return QRect(left, 28, width, 20);
}

// The first call makes the strip over the row's value view, and a row without a value view gets
// none. Later calls only change the titles, so the strip and its delegate stay the same.
void VTMListCellView::setSegmentedButtonTitles(const QStringList& titles) {
  if (!segmentedButton_) {
    QWidget* value = valueView();
    if (!value) return;
    segmentedButton_ = VTMListCellViewSegmentedButton::addSegmentedButtonTo(value, titles);
    if (segmentedButton_) segmentedButton_->setDelegate(this);
    return;
  }
  segmentedButton_->setButtonTitles(titles);
}

// Null means there is no strip, which differs from a strip with an empty list of titles.
std::optional<QStringList> VTMListCellView::segmentedButtonTitles() const {
  if (!segmentedButton_) return std::nullopt;
  return segmentedButton_->buttonTitles();
}

void VTMListCellView::setActionButtonHidden(bool hidden) {
  actionButton_->setHidden(hidden);
  // The button is 24 wide, so showing it leaves 24 + 15 = 39 free on the right. This resting
  // margin is what the value returns to when the strip closes.
  restingRightMargin_ = hidden ? 15 : actionButton_->width() + 15;
  setContentTextFieldRightMargin(restingRightMargin_);
}

// Changes the present margin only. restingRightMargin_ is kept apart, so that the value can widen
// again after the strip has narrowed it.
void VTMListCellView::setContentTextFieldRightMargin(double margin) {
  rightMargin_ = margin;
  layoutRow();
}

void VTMListCellView::useMainAreaStyle(bool mainArea) {
  mainAreaStyle_ = mainArea;
  setFieldFont(VTMFieldFont(mainArea));
}

// The row becomes the parent and so the owner of the separator. Null removes the present one, and
// passing the same widget again only puts it back in place.
void VTMListCellView::setSeparatorView(QWidget* separator) {
  if (separator_ && separator_ != separator) {
    // Out of sight at once: it would be drawn, and read over accessibility, until it is deleted.
    separator_->hide();
    separator_->deleteLater();
  }
  separator_ = separator;
  if (separator) {
    separator->setParent(this);
    // The last pixel line of the row; layoutRow() keeps it there when the size changes.
    separator->setGeometry(0, height() - 1, width(), 1);
    separator->show();
  }
}

void VTMListCellView::prepareForReuse() {
  setTitle(QString());
  setToolTip(QString());
  setAccessibleDescription(QString());
  tag_ = 0;
  // A delegate left in place would receive the next item's clicks on behalf of the former owner.
  delegate_ = nullptr;
  if (!iconName_.isEmpty()) {
    iconName_.clear();
    refreshIcon();
  }
  // Leaves the hover state the pointer left it in (the strip is allowed again by the row's value).
  if (segmentedButton_) segmentedButton_->setSuppressed(true);
  layoutRow();
}

// Brackets the reuse of a row that stays on screen. Between true and false, parts of the old
// content remain visible even though they were cleared, so a part the new content also wants does
// not blink. On release the parts nobody asked for again are hidden, and the layout follows
// because a lost icon moves the content from 40 back to 15.
void VTMListCellView::holdShownParts(bool held) {
  if (held == partsHeld_) return;
  partsHeld_ = held;
  if (segmentedButton_) segmentedButton_->setVisibilityHeld(held);
  if (held) return;
  if (iconName_.isEmpty()) iconView_->hide();
  hideUnusedHeldParts();
  layoutRow();
}

void VTMListCellView::segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton*, std::int64_t index) {
  if (delegate_) delegate_->listCellDidClickButtonAtIndex(this, index);
}

// With a button part 100 wide the value's right margin becomes 125 while the strip is entered.
// Leaving goes back to the resting margin, not to a fixed 15, because an action or history button
// may need its room.
void VTMListCellView::segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton* button, bool entered) {
  // The value makes room for the buttons: the button part plus the strip's 5 and the resting 15 and 5.
  if (entered)
    setContentTextFieldRightMargin(button->buttonPartWidth() + 25);
  else
    setContentTextFieldRightMargin(restingRightMargin_);
}

void VTMListCellView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutRow();
}

void VTMListCellView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    iconPixmap_ = QPixmap();  // the light or dark image anew
    refreshIcon();
  }
}

// Works from the row's present size, icon and margin, with no Qt layout behind it. Overrides call
// this first and then place their own controls, so they may also move a shared part, as the bank
// card row does with the title.
void VTMListCellView::layoutRow() {
  const int left = contentLeft();
  iconView_->setGeometry(15, 8, 18, 18);
  titleLabel_->setGeometry(left, 8, std::max(0, width() - left - 15), 16);
  actionButton_->move(width() - actionButton_->width() - 8, 26);
  if (separator_) separator_->setGeometry(0, height() - 1, width(), 1);
}

// ---- VTMLabeledTextFieldCellView ----

VTMLabeledTextFieldCellView::VTMLabeledTextFieldCellView(QWidget* parent) : VTMListCellView(parent) {
  contentTextField_ = new QLineEdit(this);
  contentTextField_->setObjectName(QStringLiteral("contentTextField"));
  makeTransparentField(contentTextField_);
  contentTextField_->setFont(VTMFieldFont(false));
  applyTextColor();
}

// The strip is added here because the masked and one-time-code rows share the constructor but
// choose their strip in their own cell(). The last call suppresses the strip while the field is
// empty.
VTMLabeledTextFieldCellView* VTMLabeledTextFieldCellView::cell(QWidget* parent) {
  auto* cell = new VTMLabeledTextFieldCellView(parent);
  cell->addDefaultHeightConstraint();
  cell->setSegmentedButtonTitles({VTMLocalizedString("Copy")});
  cell->updateButtonVisibility();
  return cell;
}

void VTMLabeledTextFieldCellView::applyTextColor() { colourField(contentTextField_); }

void VTMLabeledTextFieldCellView::changeEvent(QEvent* event) {
  VTMListCellView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyTextColor();
}

void VTMLabeledTextFieldCellView::setValue(const std::optional<QString>& value) {
  contentTextField_->setText(value.value_or(QString()));
  // setText() leaves the cursor at the end, which would scroll a long value so that its beginning
  // is out of sight.
  contentTextField_->setCursorPosition(0);
  contentTextField_->setAccessibleName(title());
  updateButtonVisibility();
}

// Null does not survive the round trip: after setValue(std::nullopt) this returns an empty string.
std::optional<QString> VTMLabeledTextFieldCellView::value() const { return contentTextField_->text(); }

void VTMLabeledTextFieldCellView::updateButtonVisibility() {
  if (segmentedButton_) segmentedButton_->setSuppressed(contentTextField_->text().isEmpty());
}

void VTMLabeledTextFieldCellView::setFieldFont(const QFont& font) { contentTextField_->setFont(font); }

void VTMLabeledTextFieldCellView::layoutRow() {
  VTMListCellView::layoutRow();
  contentTextField_->setGeometry(standardValueRect());
}

void VTMLabeledTextFieldCellView::prepareForReuse() {
  VTMListCellView::prepareForReuse();
  pasteboardValue_.reset();
  contentTextField_->setToolTip(QString());
  // The owner may have given the strip other buttons, so the next one starts from Copy alone.
  setSegmentedButtonTitles({VTMLocalizedString("Copy")});
  // The base has already emptied the title, so this clears the field's accessible name together
  // with its text.
  setValue(std::nullopt);
}

void VTMLabeledTextFieldCellView::segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton*,
                                                                       std::int64_t index) {
  // With a delegate the row does nothing itself, not even for Copy.
  if (delegate_) {
    delegate_->listCellDidClickButtonAtIndex(this, index);
    return;
  }
  // pasteboardValue_ takes precedence over the shown text, for rows that copy something other than
  // what they draw.
  VTMCopyConcealedStringToPasteboard(pasteboardValue_.value_or(contentTextField_->text()));
}

// ---- VTMMaskedLabeledTextFieldCellView ----

VTMMaskedLabeledTextFieldCellView::VTMMaskedLabeledTextFieldCellView(QWidget* parent)
    : VTMLabeledTextFieldCellView(parent) {
  historyButton_ = new QPushButton(this);
  historyButton_->setObjectName(QStringLiteral("historyButton"));
  historyButton_->setFlat(true);
  historyButton_->setFixedSize(24, 24);
  historyButton_->setIcon(VTMFieldImage(QStringLiteral("button-history"), this));
  historyButton_->setToolTip(VTMLocalizedString("Password History"));
  historyButton_->setAccessibleName(VTMLocalizedString("Password History"));
  historyButton_->hide();
  // The row listens for its own button being shown or hidden, so the value's margin follows.
  historyButton_->installEventFilter(this);
  // Installed on the application because Alt has to be noticed wherever the keyboard focus is; the
  // row itself need not have it.
  qApp->installEventFilter(this);
}

VTMMaskedLabeledTextFieldCellView::~VTMMaskedLabeledTextFieldCellView() {
  // qApp is null once the application object is gone, and a row may be destroyed later than that.
  if (qApp) qApp->removeEventFilter(this);
}

VTMMaskedLabeledTextFieldCellView* VTMMaskedLabeledTextFieldCellView::cell(QWidget* parent) {
  auto* cell = new VTMMaskedLabeledTextFieldCellView(parent);
  cell->addDefaultHeightConstraint();
  cell->setSegmentedButtonTitles({VTMLocalizedString("Copy"), VTMLocalizedString("Reveal")});
  // Needs the strip made just before: configureField() sets its titles and lifts its suppression
  // but does not create it.
  cell->configureField();
  return cell;
}

void VTMMaskedLabeledTextFieldCellView::prepareForReuse() {
  // The secret goes first, before anything redraws.
  sensitiveValue_.reset();
  revealed_ = false;
  maskedStringWithRealLength_ = true;
  revealBlock_ = nullptr;
  VTMLabeledTextFieldCellView::prepareForReuse();
  // Drops every receiver of the click. Otherwise the next item's history button would also run the
  // handler connected for the former one.
  QObject::disconnect(historyButton_, &QPushButton::clicked, nullptr, nullptr);
  historyButtonWanted_ = false;
  // A button with the keyboard focus goes at once (the focus moves on as it always did).
  if (!partsHeld_ || historyButton_->hasFocus()) historyButton_->hide();
  // Set outright because a held button stays visible here, so no Hide event arrives to make the
  // event filter reset the margin.
  restingRightMargin_ = 15;
  setContentTextFieldRightMargin(restingRightMargin_);
  // The base call has cut the titles to Copy, which also dropped extra buttons of the former
  // owner. configureField() would have kept those from the third on.
  setSegmentedButtonTitles({VTMLocalizedString("Copy"), VTMLocalizedString("Reveal")});
  configureField();
}

void VTMMaskedLabeledTextFieldCellView::setHistoryButtonShown(bool shown) {
  // Remembers the wish as well as showing the button. When a hold ends, hideUnusedHeldParts() can
  // then tell a button the new item asked for from one left over from the old item.
  historyButtonWanted_ = shown;
  historyButton_->setVisible(shown);
}

void VTMMaskedLabeledTextFieldCellView::hideUnusedHeldParts() {
  if (!historyButtonWanted_) historyButton_->hide();
}

// Leaves revealed_ alone, so a value set on a revealed row is drawn in the clear at once.
// prepareForReuse() returns the row to masked between items.
void VTMMaskedLabeledTextFieldCellView::setSensitiveValue(std::optional<QString> value) {
  sensitiveValue_ = std::move(value);
  configureField();
}

void VTMMaskedLabeledTextFieldCellView::setRevealed(bool revealed) {
  revealed_ = revealed;
  configureField();
}

// The one place that turns the secret and the revealed state into text and titles. Change those
// members and then call this instead of writing to the text field, whose content may be a mask and
// is replaced on the next call.
void VTMMaskedLabeledTextFieldCellView::configureField() {
  QStringList titles;
  if (revealed_) {
    contentTextField_->setText(sensitiveValue_.value_or(QString()));
    titles = {VTMLocalizedString("Copy"), VTMLocalizedString("Hide")};
  } else {
    // An empty secret shows nothing in either mask mode. Otherwise a value of 10 units gets a mask
    // of length 10 when maskedStringWithRealLength_ is set, and the default mask, which does not
    // depend on its length, when it is not.
    if (!sensitiveValue_ || sensitiveValue_->isEmpty())
      contentTextField_->setText(QString());
    else if (maskedStringWithRealLength_)
      contentTextField_->setText(bullets(sensitiveValue_));
    else
      contentTextField_->setText(QString::fromStdString(VTDefaultMaskString()));
    titles = {VTMLocalizedString("Copy"), VTMLocalizedString("Reveal")};
  }
  contentTextField_->setCursorPosition(0);
  contentTextField_->setAccessibleName(title());
  // Buttons the owner added after the first two stay.
  if (auto current = segmentedButtonTitles())
    for (int i = 2; i < current->size(); ++i) titles << current->at(i);
  if (segmentedButton_) {
    segmentedButton_->setButtonTitles(titles);
    segmentedButton_->setSuppressed(false);
  }
}

void VTMMaskedLabeledTextFieldCellView::segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton*,
                                                                             std::int64_t index) {
  // The check may answer after the row has been deleted. The pointer is null by then and the
  // callbacks do nothing.
  QPointer<VTMMaskedLabeledTextFieldCellView> self(this);
  if (index == 0) {
    // A value already on screen is copied without another check, while a masked one goes through
    // revealBlock_ first. The text is read when the callback runs, and from the stored secret,
    // since the field may hold only the mask.
    VTMCopyConcealedAfterVerification(revealed_ ? nullptr : revealBlock_, [self]() -> std::optional<QString> {
      if (!self) return std::nullopt;
      return self->pasteboardValue_.value_or(self->sensitiveValue_.value_or(QString()));
    });
  } else if (index == 1) {
    // Hiding needs no permission; revealing does when a revealBlock_ is set, and the row then
    // changes only if the answer is yes.
    if (revealed_) {
      setRevealed(false);
    } else if (revealBlock_) {
      revealBlock_([self](bool allowed) {
        if (self && allowed) self->setRevealed(true);
      });
    } else {
      setRevealed(true);
    }
  } else if (delegate_) {
    // Unlike in the plain text row, a delegate does not take over Copy and Reveal. It hears only
    // of the other buttons, those the owner added from index 2 on.
    delegate_->listCellDidClickButtonAtIndex(this, index);
  }
}

bool VTMMaskedLabeledTextFieldCellView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == historyButton_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    // With the button, 24 wide, the margin is 15 + 24 + 6 = 45; without it, 15.
    restingRightMargin_ = historyButton_->isVisibleTo(this) ? 15 + historyButton_->width() + 6 : 15;
    // While mouseRegion() is 0 or more the present margin is left to the strip. The new resting
    // margin then takes effect when the strip reports that it was left.
    if (!segmentedButton_ || segmentedButton_->mouseRegion() < 0) setContentTextFieldRightMargin(restingRightMargin_);
  }
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    bool down = key->modifiers().testFlag(Qt::AltModifier);
    // For the Alt key's own event the modifier flags may still show the state before it, so press
    // or release decides. For other keys the flags are used, which also catches an Alt change
    // whose own event never came.
    if (key->key() == Qt::Key_Alt) down = event->type() == QEvent::KeyPress;
    // The application filter can see one key press several times as it travels from window to
    // widget, so only a change of state is acted on.
    if (down != optionDown_) optionStateChanged(down);
  }
  // The row only watches; the event must go on to the widget it was meant for.
  return false;
}

void VTMMaskedLabeledTextFieldCellView::optionStateChanged(bool down) {
  // Recorded before the early return, so the key state stays right even if revealBlock_ is set or
  // cleared while Alt is down.
  optionDown_ = down;
  if (revealBlock_) return;  // protected values never show this way
  if (down && !revealed_)
    setRevealed(true);
  else if (!down && revealed_)
    setRevealed(false);
}

void VTMMaskedLabeledTextFieldCellView::layoutRow() {
  VTMLabeledTextFieldCellView::layoutRow();
  // The same spot as the base's action button, which is also 24 wide, so there is room for one of
  // the two.
  if (historyButton_) historyButton_->move(width() - historyButton_->width() - 8, 26);
}

// ---- VTMLabeledTextFieldCellViewOTP ----

VTMLabeledTextFieldCellViewOTP::VTMLabeledTextFieldCellViewOTP(QWidget* parent)
    : VTMLabeledTextFieldCellView(parent) {
  containerView_ = new QWidget(this);
  containerView_->setObjectName(QStringLiteral("containerView"));
  // From here on the field's geometry counts from the container and no longer from the row.
  contentTextField_->setParent(containerView_);
  progressIndicator_ = new QProgressBar(containerView_);
  progressIndicator_->setObjectName(QStringLiteral("progressIndicator"));
  progressIndicator_->setTextVisible(false);
  progressIndicator_->setFixedHeight(6);
  // The bar counts in hundredths of the progress value, since setProgressValue() multiplies by
  // 100. A value of 30 fills it.
  progressIndicator_->setRange(0, 3000);
  progressIndicator_->setAccessibleName(VTMLocalizedString("One-Time Password"));
}

VTMLabeledTextFieldCellViewOTP* VTMLabeledTextFieldCellViewOTP::cell(QWidget* parent) {
  auto* cell = new VTMLabeledTextFieldCellViewOTP(parent);
  cell->addDefaultHeightConstraint();
  cell->setSegmentedButtonTitles({VTMLocalizedString("Copy")});
  cell->updateButtonVisibility();
  return cell;
}

// Keeps the code as given in code_ and shows it with a gap in the middle: 123456 becomes 123 456,
// and 12345678 becomes 1234 5678. A code of another length is shown unchanged.
void VTMLabeledTextFieldCellViewOTP::setValue(const std::optional<QString>& value) {
  code_ = value;
  QString shown = value.value_or(QString());
  if (shown.size() == 6 || shown.size() == 8) shown.insert(shown.size() / 2, QLatin1Char(' '));
  VTMLabeledTextFieldCellView::setValue(shown);
}

// An animated change takes one second, so a call each second with a steadily falling value gives
// an even movement. A value of 12.5 moves the bar to 1250.
void VTMLabeledTextFieldCellViewOTP::setProgressValue(double value, bool animated) {
  progressValue_ = value;
  const int target = static_cast<int>(std::lround(value * 100));
  auto* old = progressIndicator_->findChild<QVariantAnimation*>(QStringLiteral("progressAnimation"));
  if (old) {
    // Two running animations would pull the bar in turn. Stopping the old one first also means the
    // new one starts from where the bar stands now, so it does not jump.
    old->stop();
    // The animation was started with DeleteWhenStopped, so its deletion may be requested twice; Qt
    // carries it out once.
    old->deleteLater();
  }
  if (!animated) {
    progressIndicator_->setValue(target);
    return;
  }
  auto* animation = new QVariantAnimation(progressIndicator_);
  animation->setObjectName(QStringLiteral("progressAnimation"));
  animation->setStartValue(progressIndicator_->value());
  animation->setEndValue(target);
  animation->setDuration(1000);
  QPointer<QProgressBar> bar(progressIndicator_);
  QObject::connect(animation, &QVariantAnimation::valueChanged, progressIndicator_, [bar](const QVariant& v) {
    if (bar) bar->setValue(v.toInt());
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VTMLabeledTextFieldCellViewOTP::layoutRow() {
  // Calls the base row's layout and skips that of the plain text row, which would place the field
  // by row coordinates although it now lives in the container.
  VTMListCellView::layoutRow();
  const QRect value = standardValueRect();
  containerView_->setGeometry(value);
  // The code gets up to 110 and the bar the rest after a gap of 6, at most 80. A value area 250
  // wide gives 110 and 80; one 150 wide gives 110 and 150 - 110 - 6 = 34.
  const int codeWidth = std::min(value.width(), 110);
  contentTextField_->setGeometry(0, 0, codeWidth, value.height());
  progressIndicator_->setGeometry(codeWidth + 6, (value.height() - 6) / 2,
                                  std::max(0, std::min(80, value.width() - codeWidth - 6)), 6);
}

// ---- VTMBankCardCodeLabeledTextField ----

VTMBankCardCodeLabeledTextField::VTMBankCardCodeLabeledTextField(QWidget* parent, bool editable)
    : VTMListCellView(parent), editable_(editable) {
  QWidget* expiry = new QWidget(this);
  expiry->setObjectName(editable ? QStringLiteral("expiryContainer") : QStringLiteral("expiryView"));
  // Set only in the read-only row. resetButtons() returns at once without it, so the editable row
  // has no strips.
  if (!editable) expiryView_ = expiry;
  monthTextField_ = new QLineEdit(expiry);
  monthTextField_->setObjectName(QStringLiteral("monthTextField"));
  slashLabel_ = new QLabel(QStringLiteral("/"), expiry);
  yearTextField_ = new QLineEdit(expiry);
  yearTextField_->setObjectName(QStringLiteral("yearTextField"));
  cvvTitleLabel_ = new QLabel(VTMLocalizedString("CVV"), this);
  cvvTitleLabel_->setObjectName(QStringLiteral("cvvTitleLabel"));
  cvvTitleLabel_->setFont(titleFont());
  cvvTitleLabel_->setForegroundRole(QPalette::PlaceholderText);
  cvvTextField_ = new QLineEdit(this);
  cvvTextField_->setObjectName(QStringLiteral("cvvTextField"));
  monthTextField_->setAccessibleName(VTMLocalizedString("Month"));
  yearTextField_->setAccessibleName(VTMLocalizedString("Year"));
  cvvTextField_->setAccessibleName(VTMLocalizedString("CVV"));
  for (QLineEdit* field : {monthTextField_, yearTextField_, cvvTextField_}) {
    if (editable) {
      field->setFrame(true);
    } else {
      makeTransparentField(field);
    }
    field->setFont(VTMFieldFont(false));
    colourField(field);
  }
  setTitle(VTMLocalizedString("Expiry Date"));
  // Otherwise redrawCvv() would write a mask into the field the user types in.
  if (editable) cvvRevealed_ = true;
}

VTMBankCardCodeLabeledTextField* VTMBankCardCodeLabeledTextField::cell(QWidget* parent) {
  auto* cell = new VTMBankCardCodeLabeledTextField(parent, false);
  cell->addDefaultHeightConstraint();
  cell->resetButtons();
  return cell;
}

VTMBankCardCodeLabeledTextField* VTMBankCardCodeLabeledTextField::editableCell(QWidget* parent) {
  auto* cell = new VTMBankCardCodeLabeledTextField(parent, true);
  cell->addDefaultHeightConstraint();
  cell->resetButtons();
  return cell;
}

// Replaces both strips, each lying over its own value. The members must point to the new ones,
// because the click handler tells expiry from CVV by comparing pointers.
void VTMBankCardCodeLabeledTextField::resetButtons() {
  if (!expiryView_) return;
  delete expiryButtons_;
  delete cvvButtons_;
  cvvButtons_ = VTMListCellViewSegmentedButton::addSegmentedButtonTo(
      cvvTextField_, {VTMLocalizedString("Copy"), cvvRevealed_ ? VTMLocalizedString("Hide") : VTMLocalizedString("Reveal")});
  expiryButtons_ = VTMListCellViewSegmentedButton::addSegmentedButtonTo(
      expiryView_, {VTMLocalizedString("Copy Month"), VTMLocalizedString("Copy Year")});
  cvvButtons_->setDelegate(this);
  expiryButtons_->setDelegate(this);
}

void VTMBankCardCodeLabeledTextField::setCvv(std::optional<QString> cvv) {
  cvv_ = std::move(cvv);
  redrawCvv();
}

void VTMBankCardCodeLabeledTextField::setCvvRevealed(bool revealed) {
  cvvRevealed_ = revealed;
  redrawCvv();
}

void VTMBankCardCodeLabeledTextField::redrawCvv() {
  // The field may hold only a mask, so cvv_ is what the copy action reads.
  cvvTextField_->setText(cvvRevealed_ ? cvv_.value_or(QString()) : bullets(cvv_));
  if (cvvButtons_)
    cvvButtons_->setButtonTitles(
        {VTMLocalizedString("Copy"), cvvRevealed_ ? VTMLocalizedString("Hide") : VTMLocalizedString("Reveal")});
}

void VTMBankCardCodeLabeledTextField::segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button,
                                                                           std::int64_t index) {
  QPointer<VTMBankCardCodeLabeledTextField> self(this);
  // Month and year are not masked in this row, so they are copied straight from their fields and
  // without a check.
  if (button == expiryButtons_) {
    if (index == 0) VTMCopyConcealedStringToPasteboard(monthTextField_->text());
    if (index == 1) VTMCopyConcealedStringToPasteboard(yearTextField_->text());
    return;
  }
  // A click from a strip that is neither of the present two is dropped.
  if (button != cvvButtons_) return;
  if (index == 0) {
    // Follows the masked row: a CVV on screen is copied without asking, a hidden one only by way
    // of revealBlock_, and the callback copes with a row deleted meanwhile.
    VTMCopyConcealedAfterVerification(cvvRevealed_ ? nullptr : revealBlock_, [self]() -> std::optional<QString> {
      if (!self) return std::nullopt;
      return self->cvv_.value_or(QString());
    });
  } else if (index == 1) {
    if (cvvRevealed_)
      setCvvRevealed(false);
    else if (revealBlock_)
      revealBlock_([self](bool allowed) {
        if (self && allowed) self->setCvvRevealed(true);
      });
    else
      setCvvRevealed(true);
  }
}

// The base would change the value's right margin here. This row's layout does not use that margin,
// so there is nothing to make room for.
void VTMBankCardCodeLabeledTextField::segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton*, bool) {}

void VTMBankCardCodeLabeledTextField::setFieldFont(const QFont& font) {
  for (QLineEdit* field : {monthTextField_, yearTextField_, cvvTextField_}) field->setFont(font);
  slashLabel_->setFont(font);
}

void VTMBankCardCodeLabeledTextField::changeEvent(QEvent* event) {
  VTMListCellView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange)
    for (QLineEdit* field : {monthTextField_, yearTextField_, cvvTextField_}) colourField(field);
}

void VTMBankCardCodeLabeledTextField::layoutRow() {
  VTMListCellView::layoutRow();
  const int left = contentLeft();
  // Splits the row into two equal columns. At 400 wide without an icon each is (400 - 15 - 15) / 2
  // = 185, so expiry starts at 15 and CVV at 200.
  const int half = std::max(0, (width() - left - 15) / 2);
  titleLabel_->setGeometry(left, 8, half, 16);
  cvvTitleLabel_->setGeometry(left + half, 8, half, 16);
  QWidget* expiry = monthTextField_->parentWidget();
  const int fieldWidth = editable_ ? 44 : 28;
  expiry->setGeometry(left, 28, fieldWidth * 2 + 14, 20);
  monthTextField_->setGeometry(0, 0, fieldWidth, 20);
  slashLabel_->setGeometry(fieldWidth + 2, 0, 10, 20);
  yearTextField_->setGeometry(fieldWidth + 12, 0, fieldWidth + (editable_ ? 0 : 14), 20);
  // Fits the container to the year field, adding 1 because right() is the last pixel inside. In
  // the read-only row the year starts at 40 and is 28 + 14 = 42 wide, so the container becomes 82;
  // the 70 set above would cut it off.
  expiry->resize(yearTextField_->geometry().right() + 1, 20);
  cvvTextField_->setGeometry(left + half, 28, editable_ ? 60 : 50, 20);
}

// ---- VTMAutoResizeTextView ----

VTMAutoResizeTextView::VTMAutoResizeTextView(QWidget* parent) : QTextEdit(parent) {
  setFrameShape(QFrame::NoFrame);
  // The view grows to the height of its text instead of scrolling, so it needs no scroll bars.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUndoRedoEnabled(true);
  document()->setDocumentMargin(5);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QTextEdit::textChanged, this, &VTMAutoResizeTextView::textDidChange);
  // -1 marks the measured height as out of date. naturalHeightForWidth() raises each request to at
  // least 1, so no width can match it.
  connect(document(), &QTextDocument::contentsChanged, this, [this] { measuredWidth_ = -1; });
}

void VTMAutoResizeTextView::changeEvent(QEvent* event) {
  QTextEdit::changeEvent(event);
  // Another font or style changes the height of the same text at the same width.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) measuredWidth_ = -1;
}

void VTMAutoResizeTextView::setPlaceholderTextField(QLabel* label) {
  placeholder_ = label;
  // Brings the label into line with text that may be there already.
  textDidChange();
}

void VTMAutoResizeTextView::setString(const std::optional<QString>& text) {
  // The same text again is left alone: setting it lays the whole document out anew.
  const QString value = text.value_or(QString());
  // Leaving equal text alone also keeps the cursor and the undo history, both of which
  // setPlainText() resets.
  if (value.isEmpty() ? !document()->isEmpty() : value != toPlainText()) setPlainText(value);
  // Needed even when the text was left alone, because no change signal has then updated the
  // placeholder.
  textDidChange();
}

// Lets the caller write formatted content straight into the document. The flag keeps the
// placeholder from appearing in the moment between clear() and fill(); the closing call then sets
// it by the final content. The fill function has to do its work before it returns.
void VTMAutoResizeTextView::rebuildDocument(const std::function<void(QTextDocument*)>& fill) {
  rebuilding_ = true;
  document()->clear();
  fill(document());
  rebuilding_ = false;
  textDidChange();
}

// Remembers one width and its height, because the layout tends to ask for the same width many
// times over. Heights are rounded up so that the last line is not cut by a fraction of a pixel.
int VTMAutoResizeTextView::naturalHeightForWidth(int width) const {
  width = std::max(1, width);
  if (width == measuredWidth_) return measuredHeight_;
  // The shown document is laid out at the view's width already: at that width its own size is the answer;
  // at any other a copy is laid out, so that the shown text is not laid out again.
  if (const QTextDocument* shown = document(); shown->textWidth() == width) {
    measuredHeight_ = static_cast<int>(std::ceil(shown->size().height()));
  } else {
    std::unique_ptr<QTextDocument> copy(shown->clone());
    copy->setTextWidth(width);
    measuredHeight_ = static_cast<int>(std::ceil(copy->size().height()));
  }
  measuredWidth_ = width;
  return measuredHeight_;
}

QSize VTMAutoResizeTextView::sizeHint() const {
  return QSize(QTextEdit::sizeHint().width(), naturalHeightForWidth(width()));
}

void VTMAutoResizeTextView::textDidChange() {
  if (placeholder_ && !rebuilding_) placeholder_->setVisible(document()->isEmpty());
  updateGeometry();
  // The row places this view by hand, so Qt does not pass the change on. The row must announce
  // that its own height, which is worked out from this text, has changed too.
  if (parentWidget()) parentWidget()->updateGeometry();
}

void VTMAutoResizeTextView::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  // A new width wraps the lines differently, so the height hint, which is taken at the present
  // width, has to be asked for again.
  updateGeometry();
}

void VTMAutoResizeTextView::mouseReleaseEvent(QMouseEvent* event) {
  QTextEdit::mouseReleaseEvent(event);
  // Links open only in a read-only view; in an editor a click just places the cursor.
  if (!isReadOnly() || event->button() != Qt::LeftButton) return;
  const QString anchor = anchorAt(event->position().toPoint());
  // A drag that selects text and happens to end on a link must not open it.
  if (!anchor.isEmpty() && !textCursor().hasSelection()) QDesktopServices::openUrl(QUrl(anchor));
}

bool VTMAutoResizeTextView::canInsertFromMimeData(const QMimeData* source) const {
  return source->hasText() || QTextEdit::canInsertFromMimeData(source);
}

void VTMAutoResizeTextView::insertFromMimeData(const QMimeData* source) {
  // Plain text is preferred even when the source also offers a formatted version, so pasting
  // brings no foreign fonts or colours. Only a source without text goes to Qt's own handling.
  if (source->hasText()) {
    insertPlainText(source->text());
    return;
  }
  QTextEdit::insertFromMimeData(source);
}

// ---- VTMLabeledCellWithTextView ----

VTMLabeledCellWithTextView::VTMLabeledCellWithTextView(QWidget* parent) : VTMListCellView(parent) {
  // Replaces the base's fixed height policy: this row is as high as its wrapped text needs, and
  // cell() sets no default height.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  placeholderTextField_ = new QLabel(this);
  placeholderTextField_->setObjectName(QStringLiteral("placeholderTextField"));
  colourPlaceholder(placeholderTextField_, this);
  placeholderTextField_->setFont(VTMFieldFont(false));
  contentTextView_ = new VTMAutoResizeTextView(this);
  contentTextView_->setObjectName(QStringLiteral("contentTextView"));
  contentTextView_->setReadOnly(true);
  contentTextView_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  contentTextView_->setFont(VTMFieldFont(false));
  colourField(contentTextView_);
  contentTextView_->setPlaceholderTextField(placeholderTextField_);
  placeholderTextField_->raise();
  // The label lies on top of the text view, so clicks have to pass through it to reach the text.
  placeholderTextField_->setAttribute(Qt::WA_TransparentForMouseEvents);
  rightMargin_ = restingRightMargin_ = 10;
  connect(contentTextView_, &QTextEdit::textChanged, this, [this] { updateGeometry(); layoutRow(); });
}

VTMLabeledCellWithTextView* VTMLabeledCellWithTextView::cell(QWidget* parent) {
  return new VTMLabeledCellWithTextView(parent);
}

VTMLabeledCellWithTextView* VTMLabeledCellWithTextView::editableCell(QWidget* parent) {
  auto* cell = VTMLabeledCellWithTextView::cell(parent);
  cell->contentTextView_->setReadOnly(false);
  // Replaces the browser flags set by the constructor, which let text be selected and links
  // followed but not edited.
  cell->contentTextView_->setTextInteractionFlags(Qt::TextEditorInteraction);
  cell->contentTextView_->setAcceptRichText(false);
  return cell;
}

void VTMLabeledCellWithTextView::setValue(const std::optional<QString>& value) {
  contentTextView_->setString(value);
  contentTextView_->setAccessibleName(title());
  updateGeometry();
}

std::optional<QString> VTMLabeledCellWithTextView::value() const { return contentTextView_->toPlainText(); }

void VTMLabeledCellWithTextView::resetAllButText() {
  VTMListCellView::prepareForReuse();
  placeholderTextField_->setText(QString());
  // A format left from the former text, such as that of a link, would otherwise carry over to what
  // is inserted next.
  contentTextView_->setCurrentCharFormat(QTextCharFormat());
  contentTextView_->setAccessibleName(QString());
}

void VTMLabeledCellWithTextView::prepareForReuse() {
  resetAllButText();
  contentTextView_->setString(std::nullopt);
}

// Keeps the old text, unlike prepareForReuse(), so that setString() can skip laying out a value
// that turns out to be the same. The maker must therefore set a value, or the former item's text
// stays on show.
void VTMLabeledCellWithTextView::prepareForReuseByMaker() {
  resetAllButText();
  QTextCursor cursor = contentTextView_->textCursor();
  // A selection or cursor position left in the old text must not carry over, because equal text
  // will not be set again and so would not reset them.
  if (cursor.hasSelection() || cursor.position() != 0) {
    cursor.setPosition(0);
    contentTextView_->setTextCursor(cursor);
  }
}

void VTMLabeledCellWithTextView::setFieldFont(const QFont& font) {
  placeholderTextField_->setFont(font);
  contentTextView_->setFont(font);
  updateGeometry();
}

// The title's top, its height and a gap: 8 + 16 + 5 = 29. Height and layout both use it and must
// agree.
int VTMLabeledCellWithTextView::textTop() const { return 8 + 16 + 5; }

// Uses the same margins as layoutRow(), so the height asked for is the height the text gets. At
// 400 wide with a margin of 10 the text is 380 wide; if it needs 36, the row is 29 + 36 + 10 = 75
// high. An empty row is at least 29 + 20 + 10 = 59.
int VTMLabeledCellWithTextView::heightForWidth(int width) const {
  const int textWidth = std::max(1, static_cast<int>(width - 10 - rightMargin_));
  return textTop() + std::max(20, contentTextView_->naturalHeightForWidth(textWidth)) + 10;
}

QSize VTMLabeledCellWithTextView::sizeHint() const {
  // A row that has no width yet is measured as if it were 400 wide.
  const int w = width() > 0 ? width() : 400;
  return QSize(w, heightForWidth(w));
}

// The full text height is also the minimum, so a crowded stack cannot squeeze the row and cut off
// lines.
QSize VTMLabeledCellWithTextView::minimumSizeHint() const { return QSize(100, heightForWidth(width() > 0 ? width() : 400)); }

void VTMLabeledCellWithTextView::changeEvent(QEvent* event) {
  VTMListCellView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    colourField(contentTextView_);
    colourPlaceholder(placeholderTextField_, this);
  }
}

void VTMLabeledCellWithTextView::layoutRow() {
  VTMListCellView::layoutRow();
  const int top = textTop();
  const int textWidth = std::max(1, static_cast<int>(width() - 10 - rightMargin_));
  contentTextView_->setGeometry(10, top, textWidth, std::max(20, height() - top - 10));
  // The text view starts at 10 and its document margin is 5, so 15 and top + 5 put the hint where
  // the first typed character will stand.
  placeholderTextField_->setGeometry(15, top + 5, textWidth - 10, 18);
}

// ---- VTMLabeledTextFieldCellViewCustomFieldEditable ----

VTMLabeledTextFieldCellViewCustomFieldEditable::VTMLabeledTextFieldCellViewCustomFieldEditable(QWidget* parent)
    : VTMLabeledCellWithTextView(parent) {
  // An editable name field takes the place of the fixed title.
  titleLabel_->hide();
  titleTextField_ = new QLineEdit(this);
  titleTextField_->setObjectName(QStringLiteral("titleTextField"));
  titleTextField_->setFrame(false);
  titleTextField_->setFont(titleFont());
  titleTextField_->setPlaceholderText(VTMLocalizedString("Custom Field"));
  titleTextField_->setAccessibleName(VTMLocalizedString("Custom Field"));
  sensitiveFieldButton_ = new QPushButton(VTMLocalizedString("Sensitive"), this);
  sensitiveFieldButton_->setObjectName(QStringLiteral("sensitiveFieldButton"));
  sensitiveFieldButton_->setCheckable(true);
  sensitiveFieldButton_->setFlat(true);
  sensitiveFieldButton_->setAccessibleName(VTMLocalizedString("Sensitive"));
  contentTextView_->setReadOnly(false);
  contentTextView_->setTextInteractionFlags(Qt::TextEditorInteraction);
  contentTextView_->setAcceptRichText(false);
  VTMSetNextKeyView(titleTextField_, contentTextView_);
}

VTMLabeledTextFieldCellViewCustomFieldEditable* VTMLabeledTextFieldCellViewCustomFieldEditable::cell(QWidget* parent) {
  return new VTMLabeledTextFieldCellViewCustomFieldEditable(parent);
}

// Applies to the content only; the name field keeps the small title font.
void VTMLabeledTextFieldCellViewCustomFieldEditable::setFieldFont(const QFont& font) {
  contentTextView_->setFont(font);
  updateGeometry();
}

void VTMLabeledTextFieldCellViewCustomFieldEditable::layoutRow() {
  VTMLabeledCellWithTextView::layoutRow();
  const int buttonWidth = sensitiveFieldButton_->sizeHint().width();
  // The name field takes what the button leaves: at 400 wide with a button of 70 it gets 400 - 30
  // - 70 - 8 = 292. It then ends at 307, 8 before the button at 315, which itself ends 15 from the
  // edge.
  titleTextField_->setGeometry(15, 6, std::max(0, width() - 30 - buttonWidth - 8), 20);
  sensitiveFieldButton_->setGeometry(width() - 15 - buttonWidth, 4, buttonWidth, 22);
}

// ---- VTMTokenField ----

VTMTokenField::VTMTokenField(QWidget* parent) : QWidget(parent) {
  font_ = VTMFieldFont(false);
  editor_ = new QLineEdit(this);
  editor_->setObjectName(QStringLiteral("tokenEditor"));
  editor_->hide();
  editor_->setAccessibleName(VTMLocalizedString("Tags"));
  connect(editor_, &QLineEdit::textChanged, this, [this] {
    updateGeometry();
    Q_EMIT textDidChange();
  });
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// While editing, the line editor's text is the truth and tokens_ may be out of date. Blank parts
// vanish: "work, , home" gives work and home. A comma always separates, so an edited token cannot
// contain one.
QStringList VTMTokenField::tokens() const {
  if (!editable_) return tokens_;
  QStringList result;
  for (const QString& part : editor_->text().split(QLatin1Char(','))) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) result << trimmed;
  }
  return result;
}

void VTMTokenField::setTokens(const QStringList& tokens) {
  tokens_ = tokens;
  // The editor is filled in display mode too, so a later switch to editing finds its text ready. A
  // changed text also emits textDidChange, which makes the owning row measure itself again.
  editor_->setText(tokens.join(QStringLiteral(", ")));
  updateGeometry();
  update();
}

void VTMTokenField::setEditable(bool editable) {
  // Takes over what was typed. This has to come before editable_ changes, because tokens() reads
  // the editor only while that is still true.
  if (editable_ && !editable) tokens_ = tokens();
  editable_ = editable;
  editor_->setVisible(editable);
  setFocusPolicy(editable ? Qt::StrongFocus : Qt::NoFocus);
  // Focus given to the field goes on to the line editor inside it.
  if (editable) setFocusProxy(editor_);
  updateGeometry();
  update();
}

void VTMTokenField::setTokenFont(const QFont& font) {
  font_ = font;
  editor_->setFont(font);
  updateGeometry();
  update();
}

void VTMTokenField::setTextColor(const QColor& color) {
  textColor_ = color;
  update();
}

// Flows the tokens from left to right like words. With 200 to fill and tokens 90, 80 and 60 wide,
// the first starts at 0 and the second at 96; the third would reach 182 + 60 = 242 and starts the
// next line. Sizing and painting both use these rectangles, so they agree.
std::vector<QRectF> VTMTokenField::tokenRects(int width) const {
  const QFontMetricsF metrics(font_);
  std::vector<QRectF> rects;
  double x = 0, y = 0;
  const double h = metrics.height() + 6;
  for (const QString& token : tokens_) {
    const double w = metrics.horizontalAdvance(token) + 16;
    // The test for x > 0 lets a token wider than the whole line stay first on its line instead of
    // wrapping without end.
    if (x > 0 && x + w > width) {
      x = 0;
      y += h + 4;
    }
    rects.emplace_back(x, y, w, h);
    x += w + 6;
  }
  return rects;
}

int VTMTokenField::heightForWidth(int width) const {
  if (editable_) return editor_->sizeHint().height();
  const auto rects = tokenRects(width);
  // Without tokens the field still keeps the height of one line.
  if (rects.empty()) return static_cast<int>(QFontMetricsF(font_).height() + 6);
  // The last token is always on the lowest line, so its bottom edge is the height of them all.
  return static_cast<int>(std::ceil(rects.back().bottom()));
}

QSize VTMTokenField::sizeHint() const { return QSize(200, heightForWidth(width() > 0 ? width() : 200)); }

void VTMTokenField::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  editor_->setGeometry(0, 0, width(), editor_->sizeHint().height());
}

void VTMTokenField::paintEvent(QPaintEvent*) {
  // The line editor draws itself while editing.
  if (editable_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(font_);
  const bool dark = inDarkMode(this);
  const auto rects = tokenRects(width());
  // tokenRects() gives one rectangle per token in the same order, so one index serves both lists.
  for (std::size_t i = 0; i < rects.size(); ++i) {
    QPainterPath path;
    path.addRoundedRect(rects[i], rects[i].height() / 2, rects[i].height() / 2);
    painter.fillPath(path, dark ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 22));
    painter.setPen(textColor_.value_or(palette().color(QPalette::Text)));
    painter.drawText(rects[i], Qt::AlignCenter, tokens_[static_cast<int>(i)]);
  }
}

// ---- VTMTagCellView ----

VTMTagCellView::VTMTagCellView(QWidget* parent) : VTMListCellView(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  tokenField_ = new VTMTokenField(this);
  tokenField_->setObjectName(QStringLiteral("tokenField"));
  tokenField_->setTextColor(VTM_detailListViewTextColor().effectiveColor(this));
  setTitle(VTMLocalizedString("Tags"));
  // The field's height depends on its content, so the row has to ask for a new height and place
  // the field again.
  connect(tokenField_, &VTMTokenField::textDidChange, this, [this] {
    updateGeometry();
    layoutRow();
  });
}

VTMTagCellView* VTMTagCellView::cell(QWidget* parent) { return new VTMTagCellView(parent); }

// Must be named here, because keyViews() does not find an editable token field by itself: it skips
// the field for its focus proxy and the editor for lying inside another Tab stop.
QWidget* VTMTagCellView::firstKeyView() const { return tokenField_; }

void VTMTagCellView::prepareForReuse() {
  VTMListCellView::prepareForReuse();
  // The base has just cleared the title, which this row otherwise sets only in its constructor.
  setTitle(VTMLocalizedString("Tags"));
  tokenField_->setEditable(false);
  tokenField_->setSelectable(true);
  tokenField_->setTokens({});
}

void VTMTagCellView::setFieldFont(const QFont& font) {
  tokenField_->setTokenFont(font);
  updateGeometry();
}

// The 40 is the 28 above the tokens plus 12 below, the same figures layoutRow() uses. Tokens 22
// high make a row of 62.
int VTMTagCellView::heightForWidth(int width) const { return tokenField_->heightForWidth(std::max(1, width - 30)) + 40; }

QSize VTMTagCellView::sizeHint() const {
  const int w = width() > 0 ? width() : 400;
  return QSize(w, heightForWidth(w));
}

QSize VTMTagCellView::minimumSizeHint() const { return QSize(100, heightForWidth(width() > 0 ? width() : 400)); }

void VTMTagCellView::layoutRow() {
  VTMListCellView::layoutRow();
  tokenField_->setGeometry(15, 28, std::max(1, width() - 30), std::max(1, height() - 40));
}

// ---- VTMLabeledTextFieldCellViewEditable ----

VTMLabeledTextFieldCellViewEditable::VTMLabeledTextFieldCellViewEditable(QWidget* parent) : VTMListCellView(parent) {
  // A plain editable field without a strip, since the user can select and copy in it directly.
  contentTextField_ = new QLineEdit(this);
  contentTextField_->setObjectName(QStringLiteral("contentTextField"));
  contentTextField_->setFrame(false);
  contentTextField_->setFont(VTMFieldFont(false));
  colourField(contentTextField_);
}

VTMLabeledTextFieldCellViewEditable* VTMLabeledTextFieldCellViewEditable::cell(QWidget* parent) {
  auto* cell = new VTMLabeledTextFieldCellViewEditable(parent);
  cell->addDefaultHeightConstraint();
  return cell;
}

void VTMLabeledTextFieldCellViewEditable::setValue(const std::optional<QString>& value) {
  contentTextField_->setText(value.value_or(QString()));
  contentTextField_->setAccessibleName(title());
}

std::optional<QString> VTMLabeledTextFieldCellViewEditable::value() const { return contentTextField_->text(); }

void VTMLabeledTextFieldCellViewEditable::setFieldFont(const QFont& font) { contentTextField_->setFont(font); }

void VTMLabeledTextFieldCellViewEditable::changeEvent(QEvent* event) {
  VTMListCellView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) colourField(contentTextField_);
}

void VTMLabeledTextFieldCellViewEditable::layoutRow() {
  VTMListCellView::layoutRow();
  contentTextField_->setGeometry(standardValueRect());
}

// ---- VTMPopUpButtonLabeledTextField ----

VTMPopUpButtonLabeledTextField::VTMPopUpButtonLabeledTextField(QWidget* parent) : VTMListCellView(parent) {
  popUpButton_ = new QComboBox(this);
  popUpButton_->setObjectName(QStringLiteral("popUpButton"));
}

VTMPopUpButtonLabeledTextField* VTMPopUpButtonLabeledTextField::cell(QWidget* parent) {
  auto* cell = new VTMPopUpButtonLabeledTextField(parent);
  cell->addDefaultHeightConstraint();
  return cell;
}

QWidget* VTMPopUpButtonLabeledTextField::firstKeyView() const { return popUpButton_; }

void VTMPopUpButtonLabeledTextField::setValue(const std::optional<QString>& value) {
  // findText() wants an exact match, so the choices must be in the menu before the value is set. A
  // value that is not among them selects nothing, just as null does.
  const int index = value ? popUpButton_->findText(*value) : -1;
  popUpButton_->setCurrentIndex(index);
  popUpButton_->setAccessibleName(title());
}

// Null when nothing is selected, which includes the case where setValue() was given a text the
// menu does not have.
std::optional<QString> VTMPopUpButtonLabeledTextField::value() const {
  if (popUpButton_->currentIndex() < 0) return std::nullopt;
  return popUpButton_->currentText();
}

void VTMPopUpButtonLabeledTextField::layoutRow() {
  VTMListCellView::layoutRow();
  QRect rect = standardValueRect();
  // The menu is 24 high where a text value has 20, so it starts at 25 instead of 28 to stay level
  // with that line. Its width stops at 260 however wide the row is.
  rect.setHeight(24);
  rect.moveTop(25);
  rect.setWidth(std::min(rect.width(), 260));
  popUpButton_->setGeometry(rect);
}
