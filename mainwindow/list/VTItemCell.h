#pragma once
// The row of one vault item wherever the application lists items: its icon, its title, a one-line subtitle
// chosen by the item's kind (hidden values masked by the item's security policy) and a favourite star. Lists
// are model/view, so the cell is a delegate that paints rows without a widget per row: item rows, the
// section titles of a sectioned list and the footer row with the count, each on the row background of
// VTMItemTableRowView (the separator, the rounded selection, the line under a section title). The section
// title and the footer are drawn within the row of the item they go with.
//
// Main thread only.
#include <QFont>
#include <QHash>
#include <QString>
#include <QStyledItemDelegate>
#include <functional>
#include <memory>
#include <vector>

class QPainter;
class VTItem;
class VTItemIconServices;
struct VTMPaneServices;

// Drawing of one row's background, in the row's own coordinates (y = 0 at the top).
class VTMItemTableRowView {
 public:
  struct State {
    bool groupRow = false;  // a section title
    bool selected = false;
    bool previousSelected = false;
    bool nextSelected = false;
    bool doNotDrawSeparator = false;
    bool emphasized = true;  // the list has focus
  };
  static void draw(QPainter& painter, const QRectF& rect, const State& state, const QWidget* view);
};

class VTItemCell : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // services: the policies that decide whether a subtitle is masked (none: every subtitle that can be is).
  explicit VTItemCell(std::shared_ptr<VTMPaneServices> services = nullptr, QObject* parent = nullptr);

  // YES keeps the favourite star hidden for every item.
  bool doNotShowFavoriteIcon() const { return doNotShowFavoriteIcon_; }
  void setDoNotShowFavoriteIcon(bool hide) { doNotShowFavoriteIcon_ = hide; }

  // What a cell given the item shows.
  static bool isMasked(const VTItem& item, const VTMPaneServices* services);
  // The subtitle of the item's kind; the modification date when that is empty.
  static QString subtitleForItem(const VTItem& item, const VTMPaneServices* services);
  // The modification date: updatedAt as date and time in the medium style.
  static QString modificationDate(const VTItem& item);
  bool favoriteIconVisible(const VTItem& item) const;

  // The font of a row's subtitle, of the section titles (in bold) and of the footer: the list's, at 90 %.
  static QFont smallFont(const QFont& base);
  // Geometry of an item row of the given rectangle (tests and the painter share it).
  static QRectF iconRect(const QRectF& row);
  static QRectF titleRect(const QRectF& row, double labelWidth, const QFontMetricsF& metrics);
  static QRectF subtitleRect(const QRectF& row, double labelWidth, const QFontMetricsF& metrics);
  static QRectF favoriteIconRect(const QRectF& row);
  // The width of both labels: the row's width minus the title's x origin minus 12, and minus the star's
  // width and 5 more while the star shows.
  static double labelWidth(const QRectF& row, bool favoriteIconVisible);

  // The part of a list row that shows the item, below a section title drawn above it and above the footer
  // drawn below it (VTMItemListModel's SectionTitleRole and FooterTextRole).
  static QRect itemRect(const QRect& row, const QModelIndex& index);

  // Glyphs of printable ASCII rasterised ahead, off screen, so that the first paint of rows, a pane or a
  // field that shows them finds them in Qt's glyph caches instead of loading each one from the font file:
  // the fonts to do (every font the window's widgets use and those the rows derive from the list's, each
  // once), and one font's glyphs. The text drawn is a fixed one, never a record's.
  static std::vector<QFont> glyphWarmUpFonts(const QWidget* window, const QFont& listFont);
  static void warmUpGlyphs(const QFont& font);

  static constexpr int kItemRowHeight = 50;
  static constexpr int kSectionRowHeight = 28;
  static constexpr int kFooterRowHeight = 36;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  // The item of a row: the list model's, or the one under the autofill windows' item role.
  static std::shared_ptr<VTItem> itemOfIndex(const QModelIndex& index);
  void paintItem(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                 const VTItem& item) const;
  int rowHeight_ = kItemRowHeight;
  std::shared_ptr<VTMPaneServices> paneServices_;
  // What the row icons draw from (the pane services'), or null.
  const VTItemIconServices* itemIcons() const;

 private:
  // A label's text elided to a width in a font, kept from paint to paint: a list repainted per search
  // keystroke measures each visible title and subtitle once, not on every paint.
  struct ElidedTexts {
    QFont font;
    QHash<QString, QString> texts;  // key: the width's bytes, then the text
  };
  const QString& elided(ElidedTexts& cache, const QString& text, const QFont& font, double width) const;
  bool doNotShowFavoriteIcon_ = false;
  mutable ElidedTexts elidedTitles_;
  mutable ElidedTexts elidedSubtitles_;
};

// The fill picker's cell: a rounded selection inset 10 points, white text and an extend button while the row
// is highlighted (the picker's selected row, which follows the pointer), the star faded out meanwhile. A
// click on the extend button reports the row.
class VTItemCellBrowser : public VTItemCell {
  Q_OBJECT

 public:
  VTItemCellBrowser(std::shared_ptr<VTMPaneServices> services, QObject* parent,
                    std::function<void(int row)> extendClicked);
  static constexpr int kBrowserRowHeight = 56;
  static QRectF extendButtonRect(const QRectF& row);
  // The right margin the layout keeps: 40 while highlighted, 15 otherwise.
  static double rightMargin(bool highlighted) { return highlighted ? 40 : 15; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  std::function<void(int)> extendClicked_;
};
