/*
 * Paints the rows of item lists straight onto the list's viewport, with no widget per row. The
 * main delegate's paint splits the row into an optional section band, the item and an optional
 * footer, has the row view draw the background, and then paints icon, title, subtitle and star on
 * top. The browser variant replaces painting, size and mouse handling for rows of one fixed height
 * with a button at the right. Both take their positions from the same small rectangle functions,
 * so a change there moves the two together. Texts derived from an item depend on its kind and on
 * whether its policy asks for masking.
 */
#include "mainwindow/list/VTItemCell.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QSet>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "kit/QNDate.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMColors.h"
#include "mainwindow/icons/VTItemIconView.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "vault/VTItem.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"

namespace {

// The icon covers 12 to 42 from the row's left edge, which leaves a gap of 10 before the labels at
// 52.
constexpr double kIconX = 12;
constexpr double kIconSize = 30;
constexpr double kLabelX = 52;
constexpr double kStarSize = 14;
constexpr double kStarRightMargin = 12;

QString qs(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

QColor secondaryTextColor(const QPalette& palette) {
  QColor color = palette.color(QPalette::Text);
  color.setAlphaF(0.55);
  return color;
}

// Ten corners, 36 degrees apart, alternate between the outer and the inner radius. The first angle
// is -90 degrees, which is straight up because y grows downwards. A 14 wide rectangle gives radii
// of 7 and 3.15.
QPainterPath starPath(const QRectF& rect) {
  QPainterPath path;
  const QPointF centre = rect.center();
  const double outer = rect.width() / 2.0;
  const double inner = outer * 0.45;
  for (int i = 0; i < 10; ++i) {
    const double radius = (i % 2 == 0) ? outer : inner;
    const double angle = -M_PI / 2 + i * M_PI / 5;
    const QPointF point(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
    if (i == 0)
      path.moveTo(point);
    else
      path.lineTo(point);
  }
  path.closeSubpath();
  return path;
}

}  // namespace

// ---- VTMItemTableRowView ----

void VTMItemTableRowView::draw(QPainter& painter, const QRectF& rect, const State& state, const QWidget* view) {
  const double x = rect.x();
  const double y = rect.y();
  const double w = rect.width();
  const double h = rect.height();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  // A section band gets just this faint line, 6 above its bottom edge, and none of the selection
  // drawing. The title text in VTItemCell::paint ends at the same height, so the two belong
  // together.
  if (state.groupRow) {
    painter.fillRect(QRectF(x, y + h - 6, w, 1), QColor::fromRgbF(0, 0, 0, 0.1));
    painter.restore();
    return;
  }
  // The line is left out on a selected row and on the row above one, where it would touch the
  // selection's fill.
  if (!state.selected && !state.nextSelected && !state.doNotDrawSeparator) {
    // The one-pixel line as a filled rectangle: the raster engine fills it far faster than it strokes a line.
    painter.fillRect(QRectF(x + 50, y + h - 1, std::max(0.0, w - 50), 1), VTM_separatorColor(view));
  }
  if (state.selected) {
    const QPalette palette = view ? view->palette() : QApplication::palette();
    QColor fill = state.emphasized ? palette.color(QPalette::Active, QPalette::Highlight)
                                   : palette.color(QPalette::Inactive, QPalette::Highlight);
    // Some palettes use one highlight colour for both groups. A grey then stands in, so that a
    // list without focus still looks different from one with it.
    if (!state.emphasized && fill == palette.color(QPalette::Active, QPalette::Highlight))
      fill = inDarkMode(view ? view : nullptr) ? QColor(0x46, 0x46, 0x46) : QColor(0xdc, 0xdc, 0xdc);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(x + 8, y, w - 16, h), 8, 8);
    // Plain strips as high as the corner radius cover the rounded corners on a side that meets
    // another selected row. Three selected rows in sequence thus look like one block, rounded at
    // its top and bottom ends.
    if (state.nextSelected) painter.drawRect(QRectF(x + 8, y + h - 8, w - 16, 8));
    if (state.previousSelected) painter.drawRect(QRectF(x + 8, y, w - 16, 8));
  }
  painter.restore();
}

// ---- VTItemCell ----

VTItemCell::VTItemCell(std::shared_ptr<VTMPaneServices> services, QObject* parent)
    : QStyledItemDelegate(parent), paneServices_(std::move(services)) {}

const VTItemIconServices* VTItemCell::itemIcons() const { return paneServices_ ? paneServices_->itemIcons.get() : nullptr; }

// The list's own model hands out the item directly; other models carry it in a data role. A model
// without that role yields a null pointer, so callers check the result before drawing.
std::shared_ptr<VTItem> VTItemCell::itemOfIndex(const QModelIndex& index) {
  if (const auto* model = qobject_cast<const VTMItemListModel*>(index.model())) return model->itemAtRow(index.row());
  return index.data(kVTMAutofillItemRole).value<std::shared_ptr<VTItem>>();
}

bool VTItemCell::isMasked(const VTItem& item, const VTMPaneServices* services) {
  return VTMPolicyForItem(services, item).sensitiveFieldsVerification() != VTVerificationMethod::none;
}

QString VTItemCell::modificationDate(const VTItem& item) {
  const QNTimePoint date{std::chrono::seconds(item.updatedAt())};
  return QString::fromStdString(QN_dateAndTimeStringWithStyle(date, QNDateStyleMedium));
}

// Each kind supplies its own text. An empty result falls through to the modification date at the
// end, so a server without a host name shows its date. A login always has a text of its own and
// does not reach that fallback.
QString VTItemCell::subtitleForItem(const VTItem& item, const VTMPaneServices* services) {
  QString subtitle;
  bool masked = false;
  bool maskChecked = false;
  // The policy is looked up on first use, so kinds that never mask here, such as logins and
  // servers, do not pay for it while the list paints.
  auto maskedNow = [&] {
    if (!maskChecked) {
      masked = isMasked(item, services);
      maskChecked = true;
    }
    return masked;
  };
  const QString bullets = QString::fromStdString(VTDefaultMaskString());
  // The handlers take non-const references, hence the cast; here they just query the item to fill
  // the subtitle.
  const_cast<VTItem&>(item).typeDispatchLoginItem(
      [&](VTLoginItem& login) {
        if (!isEmpty(login.username()))
          subtitle = qs(login.username());
        else if (!isEmpty(login.password()))
          subtitle = tr("Password Only");
        else
          subtitle = tr("No Data");
      },
      [&](VTPasswordItem& password) { subtitle = modificationDate(password); },
      [&](VTBankCardItem& card) {
        // The mask is tested before the number is read, so a masked card shows bullets even when
        // it has no number stored.
        if (maskedNow())
          subtitle = bullets;
        else if (const auto number = card.maskedCardNumber())
          subtitle = QString::fromStdString(VTFormatCardNumber(*number));
      },
      [&](VTBankAccountItem& account) { subtitle = maskedNow() ? bullets : qs(account.accountNumber()); },
      [&](VTIdentificationItem& identification) {
        subtitle = maskedNow() ? bullets : qs(identification.identificationNumber());
      },
      [&](VTSecureNoteItem& note) { subtitle = maskedNow() ? bullets : qs(note.notes()); },
      [&](VTSoftwareLicenseItem& licence) {
        subtitle = licence.licensedTo() ? qs(licence.licensedTo()) : modificationDate(licence);
      },
      [&](VTServerItem& server) { subtitle = qs(server.serverHostname()); });
  if (subtitle.isEmpty()) subtitle = modificationDate(item);
  // A note of several lines shows as one line.
  subtitle.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return subtitle;
}

// A favIdx of 0 means the item is no favourite.
bool VTItemCell::favoriteIconVisible(const VTItem& item) const { return !doNotShowFavoriteIcon_ && item.favIdx() != 0; }

QRectF VTItemCell::iconRect(const QRectF& row) {
  return QRectF(row.x() + kIconX, row.y() + (row.height() - kIconSize) / 2, kIconSize, kIconSize);
}

// For a row 300 wide this gives 300 - 52 - 12 = 236, or 217 with a star. The labels then end at
// 269 and the star starts at 274, which keeps 5 between them. Very narrow rows give 0 instead of a
// negative width.
double VTItemCell::labelWidth(const QRectF& row, bool favoriteIconVisible) {
  double width = row.width() - kLabelX - 12;
  if (favoriteIconVisible) width -= kStarSize + 5;
  return std::max(0.0, width);
}

// The title's box ends 1 above the row's middle and the subtitle's starts 1 below it, so the two
// lines keep a gap of 2 whatever their fonts' heights.
QRectF VTItemCell::titleRect(const QRectF& row, double labelWidth, const QFontMetricsF& metrics) {
  const double top = row.y() + row.height() / 2 - metrics.height() - 1;
  return QRectF(row.x() + kLabelX, top, labelWidth, metrics.height());
}

QRectF VTItemCell::subtitleRect(const QRectF& row, double labelWidth, const QFontMetricsF& metrics) {
  return QRectF(row.x() + kLabelX, row.y() + row.height() / 2 + 1, labelWidth, metrics.height());
}

QRectF VTItemCell::favoriteIconRect(const QRectF& row) {
  return QRectF(row.right() - kStarRightMargin - kStarSize, row.y() + (row.height() - kStarSize) / 2, kStarSize,
                kStarSize);
}

// The rectangle the list passes for a row also covers the section band above it and the footer
// below it, where there are any. This cuts out the item's own part, so the heights used here have
// to agree with the model's rowHeight.
QRect VTItemCell::itemRect(const QRect& row, const QModelIndex& index) {
  const int top = index.data(VTMItemListModel::SectionTitleRole).toString().isEmpty() ? 0 : kSectionRowHeight;
  return QRect(row.x(), row.y() + top, row.width(), kItemRowHeight);
}

QSize VTItemCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // An option without a rectangle yet gets a nominal width of 300.
  const int width = option.rect.width() > 0 ? option.rect.width() : 300;
  // The list asks for every row's height at each layout: straight from the model, without variants.
  if (const auto* model = qobject_cast<const VTMItemListModel*>(index.model()))
    return QSize(width, model->rowHeight(index.row()));
  return QSize(width, rowHeight_);
}

QFont VTItemCell::smallFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(font.pointSizeF() * 0.9);
  return font;
}

// The first three fonts repeat what paint and paintItem derive from the list's font: title,
// subtitle and footer, bold section title. If the derivation changes there it has to change here,
// or the wrong glyphs are warmed up. A null window adds no further fonts, and fonts with equal
// keys are kept once.
std::vector<QFont> VTItemCell::glyphWarmUpFonts(const QWidget* window, const QFont& listFont) {
  QFont sectionFont = smallFont(listFont);
  sectionFont.setBold(true);
  std::vector<QFont> fonts{listFont, smallFont(listFont), sectionFont};
  if (window)
    for (const QWidget* widget : window->findChildren<QWidget*>()) fonts.push_back(widget->font());
  std::vector<QFont> distinct;
  QSet<QString> keys;
  for (const QFont& font : fonts)
    if (!keys.contains(font.key())) {
      keys.insert(font.key());
      distinct.push_back(font);
    }
  return distinct;
}

// Draws the 95 printable ASCII characters into a throwaway image, so that their glyphs are already
// cached at the first real paint.
void VTItemCell::warmUpGlyphs(const QFont& font) {
  QString printable;
  for (char16_t c = 0x20; c < 0x7f; ++c) printable.append(QChar(c));
  // An opaque image, as a window's backing store is: the raster engine keeps a glyph cache per kind of
  // surface. The line is drawn at each quarter-pixel offset, since glyphs are cached per sub-pixel
  // position, and wholly inside the image, so that no glyph is left out as clipped.
  const QFontMetricsF metrics(font);
  // The text starts at 2.75 at the latest, so the 8 extra pixels leave room on the right. The
  // pixels are not initialised, as nothing reads them.
  QImage image(QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(printable))) + 8,
                     static_cast<int>(std::ceil(metrics.height())) + 4),
               QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  for (const double offset : {0.0, 0.25, 0.5, 0.75}) painter.drawText(QPointF(2 + offset, 2 + metrics.ascent()), printable);
}

void VTItemCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QWidget* view = option.widget;
  const auto* list = qobject_cast<const QAbstractItemView*>(view);
  const QItemSelectionModel* selection = list ? list->selectionModel() : nullptr;
  // The row check lets callers ask about the neighbours of the first and last rows; without an
  // item view no neighbour counts as selected.
  auto isSelected = [&](int row) {
    if (!selection || row < 0 || row >= index.model()->rowCount()) return false;
    return selection->isSelected(index.model()->index(row, 0));
  };
  const QPalette& palette = option.palette;
  const QString sectionTitle = index.data(VTMItemListModel::SectionTitleRole).toString();
  const QRect itemArea = itemRect(option.rect, index);

  // A section's title above its first row.
  if (!sectionTitle.isEmpty()) {
    const QRect band(option.rect.x(), option.rect.y(), option.rect.width(), kSectionRowHeight);
    VTMItemTableRowView::State group;
    group.groupRow = true;
    VTMItemTableRowView::draw(*painter, band, group, view);
    painter->save();
    QFont font = smallFont(option.font);
    font.setBold(true);
    painter->setFont(font);
    painter->setPen(secondaryTextColor(palette));
    const QRectF text(band.x() + 16, band.y(), band.width() - 32, band.height() - 6);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, sectionTitle);
    painter->restore();
  }

  VTMItemTableRowView::State state;
  state.selected = option.state & QStyle::State_Selected;
  // A section band between two selected rows separates them, so they are not joined. With rows 4
  // and 5 selected and a section starting at 5, row 4 keeps its rounded bottom and row 5 its
  // rounded top.
  state.previousSelected = sectionTitle.isEmpty() && isSelected(index.row() - 1);
  state.nextSelected = isSelected(index.row() + 1) &&
                       index.model()->index(index.row() + 1, 0).data(VTMItemListModel::SectionTitleRole).toString().isEmpty();
  state.doNotDrawSeparator = index.data(VTMItemListModel::DoNotDrawSeparatorRole).toBool();
  state.emphasized = view && view->hasFocus();
  VTMItemTableRowView::draw(*painter, itemArea, state, view);

  painter->save();
  // paintItem lays everything out from option.rect, so it gets a copy narrowed to the item's part.
  QStyleOptionViewItem itemOption(option);
  itemOption.rect = itemArea;
  if (const auto item = itemOfIndex(index)) paintItem(*painter, itemOption, index, *item);
  // The footer with the count below the last row.
  const QVariant footer = index.data(VTMItemListModel::FooterTextRole);
  if (footer.isValid()) {
    const QFont font = smallFont(option.font);
    painter->setFont(font);
    painter->setPen(secondaryTextColor(palette));
    // QRect::bottom() is the last row of pixels inside the rectangle: for y 100 and height 50 it
    // is 149, so adding 1 starts the footer right below the item.
    const QRect band(option.rect.x(), itemArea.bottom() + 1, option.rect.width(), kFooterRowHeight);
    painter->drawText(band, Qt::AlignCenter, footer.toString());
  }
  painter->restore();
}

// Measuring and shortening text is costly during scrolling, so results are kept per width and
// text. A cache serves one font at a time and is emptied when the font changes. Titles and
// subtitles therefore have a cache each; sharing one would empty it at every call. The returned
// reference points into the cache, so use it before the next call on that cache.
const QString& VTItemCell::elided(ElidedTexts& cache, const QString& text, const QFont& font, double width) const {
  constexpr qsizetype kKeptTexts = 1024;  // a few screens of rows; beyond that it starts over
  if (cache.font != font || cache.texts.size() >= kKeptTexts) {
    cache.texts.clear();
    cache.font = font;
  }
  // The width's bits, then the text.
  QString key(static_cast<qsizetype>(sizeof width / sizeof(char16_t)) + text.size(), Qt::Uninitialized);
  // The width takes a fixed number of leading characters, four for an 8-byte double, so width and
  // text cannot run into each other. "Mail" gives a key of 8 characters, and another width, as
  // when a star appears, gives another entry.
  std::memcpy(static_cast<void*>(key.data()), &width, sizeof width);
  std::copy(text.cbegin(), text.cend(), key.begin() + static_cast<qsizetype>(sizeof width / sizeof(char16_t)));
  auto found = cache.texts.find(key);
  if (found == cache.texts.end())
    found = cache.texts.insert(key, QFontMetricsF(font).elidedText(text, Qt::ElideRight, width));
  return found.value();
}

void VTItemCell::paintItem(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                           const VTItem& item) const {
  const QRectF row = option.rect;
  const bool selected = option.state & QStyle::State_Selected;
  // The same focus test as in paint picks the background there and the text colours here; they
  // have to agree for the text to stay readable on the fill.
  const bool emphasized = option.widget && option.widget->hasFocus();
  const QPalette& palette = option.palette;
  VTItemIconView::paintIcon(painter, iconRect(row), item, option.widget, itemIcons());

  const bool star = favoriteIconVisible(item);
  const double width = labelWidth(row, star);
  QFont titleFont = option.font;
  const QFont subtitleFont = smallFont(option.font);
  const QFontMetricsF titleMetrics(titleFont);
  const QFontMetricsF subtitleMetrics(subtitleFont);

  const QColor titleColor =
      selected && emphasized ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Text);
  QColor subtitleColor = titleColor;
  subtitleColor.setAlphaF(selected && emphasized ? 0.8 : 0.55);

  painter.setFont(titleFont);
  painter.setPen(titleColor);
  const QRectF title = titleRect(row, width, titleMetrics);
  painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                   elided(elidedTitles_, index.data(Qt::DisplayRole).toString(), titleFont, width));

  const QVariant sortSubtitle = index.data(VTMItemListModel::SubtitleRole);
  // A valid subtitle from the model wins even when it is empty; the item's own text is built just
  // when the model gives none.
  QString subtitle = sortSubtitle.isValid() ? sortSubtitle.toString() : subtitleForItem(item, paneServices_.get());
  painter.setFont(subtitleFont);
  painter.setPen(subtitleColor);
  const QRectF sub = subtitleRect(row, width, subtitleMetrics);
  painter.drawText(sub, Qt::AlignLeft | Qt::AlignVCenter, elided(elidedSubtitles_, subtitle, subtitleFont, width));

  if (star) {
    // The pen, brush and hint set here are not put back; the save and restore around the call in
    // paint undo them.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(selected && emphasized ? palette.color(QPalette::HighlightedText) : QColor(0xf5, 0xa6, 0x23));
    painter.drawPath(starPath(favoriteIconRect(row)));
  }
}

// ---- VTItemCellBrowser ----

VTItemCellBrowser::VTItemCellBrowser(std::shared_ptr<VTMPaneServices> services, QObject* parent,
                                     std::function<void(int row)> extendClicked)
    : VTItemCell(std::move(services), parent), extendClicked_(std::move(extendClicked)) {
  // Keeps the height the base class falls back to equal to the fixed one that sizeHint returns
  // below.
  rowHeight_ = kBrowserRowHeight;
}

// Used for both drawing and hit testing, so the clickable area is the visible circle's square. In
// a row 300 wide it spans 264 to 286.
QRectF VTItemCellBrowser::extendButtonRect(const QRectF& row) {
  constexpr double size = 22;
  return QRectF(row.right() - 14 - size, row.y() + (row.height() - size) / 2, size, size);
}

// The model's row heights are not asked for, since these rows have neither section band nor
// footer.
QSize VTItemCellBrowser::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return QSize(option.rect.width() > 0 ? option.rect.width() : 300, kBrowserRowHeight);
}

void VTItemCellBrowser::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto item = itemOfIndex(index);
  // Returning before save() keeps the painter's state stack balanced; the row stays blank.
  if (!item) return;
  const QRectF row = option.rect;
  const bool highlighted = option.state & QStyle::State_Selected;
  const QPalette& palette = option.palette;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  if (highlighted) {
    painter->setPen(Qt::NoPen);
    // The active colour is used whether or not the list has focus, and the white texts below rely
    // on it.
    painter->setBrush(palette.color(QPalette::Active, QPalette::Highlight));
    painter->drawRoundedRect(QRectF(row.x() + 10, row.y(), row.width() - 20, row.height()), 8, 8);
  }
  VTItemIconView::paintIcon(*painter, iconRect(row), *item, option.widget, itemIcons());

  const bool star = favoriteIconVisible(*item);
  const QRectF extend = extendButtonRect(row);
  // The button and the star with its gap both reserve 22, so highlighting a favourite changes the
  // label width just by the difference in rightMargin. In a row 300 wide that leaves 300 - 52 - 8
  // - 22 + 15 = 233, less that margin.
  const double reserve = highlighted ? extend.width() : (star ? 14 + 8 : 0);
  const double width = std::max(0.0, row.width() - 52 - 8 - reserve - rightMargin(highlighted) + 15);
  QFont titleFont = option.font;
  const QFont subtitleFont = smallFont(option.font);
  const QFontMetricsF titleMetrics(titleFont);
  const QFontMetricsF subtitleMetrics(subtitleFont);
  const QColor titleColor = highlighted ? QColor(Qt::white) : palette.color(QPalette::Text);
  const QColor subtitleColor = highlighted ? QColor(Qt::white) : secondaryTextColor(palette);
  painter->setFont(titleFont);
  painter->setPen(titleColor);
  // Texts are shortened afresh at each paint here, without the caches that paintItem uses.
  painter->drawText(titleRect(row, width, titleMetrics), Qt::AlignLeft | Qt::AlignVCenter,
                    titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
  painter->setFont(subtitleFont);
  painter->setPen(subtitleColor);
  painter->drawText(subtitleRect(row, width, subtitleMetrics), Qt::AlignLeft | Qt::AlignVCenter,
                    subtitleMetrics.elidedText(subtitleForItem(*item, paneServices_.get()), Qt::ElideRight, width));
  if (star && !highlighted) {  // faded out (opacity 0) while highlighted; it keeps its place
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0xf5, 0xa6, 0x23));
    painter->drawPath(starPath(favoriteIconRect(row)));
  }
  if (highlighted) {
    // The extend button: a chevron in a circle.
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(255, 255, 255, 60));
    painter->drawEllipse(extend);
    QPen pen(Qt::white, 2);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    // Two strokes meet at a tip 3 right of the centre, forming an arrow that points right; the
    // round caps close the joint.
    const QPointF c = extend.center();
    painter->drawLine(QPointF(c.x() - 2, c.y() - 5), QPointF(c.x() + 3, c.y()));
    painter->drawLine(QPointF(c.x() + 3, c.y()), QPointF(c.x() - 2, c.y() + 5));
  }
  painter->restore();
}

bool VTItemCellBrowser::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
  // The button is drawn on the highlighted row alone, so on other rows a click at the same place
  // goes to the base class as an ordinary click.
  const bool highlighted = option.state & QStyle::State_Selected;
  if (highlighted && (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseButtonPress)) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (extendButtonRect(option.rect).contains(mouse->position())) {
      // The press is taken too, so that the row's click (a choice) does not follow.
      if (event->type() == QEvent::MouseButtonRelease && extendClicked_) extendClicked_(index.row());
      // True marks the event as handled, also when no callback was given.
      return true;
    }
  }
  return VTItemCell::editorEvent(event, model, option, index);
}
