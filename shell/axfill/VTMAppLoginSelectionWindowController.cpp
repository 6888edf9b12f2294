/*
 * Builds and runs the floating list from which a login is picked. The first showWindow reads the
 * matching logins from the store, fills a model in the same order as items_ and sizes the panel,
 * so a row number is an index into both. The table uses its selection as the hover highlight, the
 * delegate paints that state, and a release on the highlighted row calls back into the controller.
 * The answer goes out through completionHandler_, which is emptied before it is called, so a pick
 * and a cancel together give at most one answer.
 */
#include "shell/axfill/VTMAppLoginSelectionWindowController.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>

#include "kitui/QNAppKitAdditions.h"
#include "ui_VTMAppLoginSelectionWindowController.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {
constexpr int kChooserWidth = 300;
// Roles private to this list: windowDidLoad writes them and LoginCellDelegate reads them. The
// ordinary display text stays unset, since the delegate draws everything itself.
constexpr int kTitleRole = Qt::UserRole + 1;
constexpr int kSubtitleRole = Qt::UserRole + 2;

// One login: a first-letter tile, the title and, below it, the user name.
class LoginCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPalette& palette = option.palette;
    const bool highlighted = option.state & QStyle::State_Selected;
    const QRect rect = option.rect;
    if (highlighted) {
      QPainterPath background;
      background.addRoundedRect(QRectF(rect.adjusted(4, 1, -4, -1)), 5, 5);
      painter->fillPath(background, palette.color(QPalette::Highlight));
    }
    const QString title = index.data(kTitleRole).toString();
    // For a row at 0, 0 that is 300 wide and 40 high, the centre is at y 19, so the tile covers x
    // 10 to 34 and y 7 to 31.
    const QRectF tile(rect.left() + 10, rect.center().y() - 12, 24, 24);
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, 5, 5);
    painter->fillPath(tilePath, QColor(0x4a, 0x7d, 0xc8));
    painter->setPen(Qt::white);
    QFont tileFont = option.font;
    tileFont.setBold(true);
    painter->setFont(tileFont);
    painter->drawText(tile, Qt::AlignCenter, title.left(1).toUpper());
    const QColor text = palette.color(highlighted ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = highlighted ? text : palette.color(QPalette::PlaceholderText);
    // In that same row the text starts at 34 + 10 = 44 and is 299 - 44 - 8 = 247 wide, as
    // QRect::right() is one less than left plus width. The title gets 18 pixels from y 3 and the
    // subtitle 16 from y 20; longer text ends in an ellipsis.
    const int textLeft = static_cast<int>(tile.right()) + 10;
    const QRect titleRect(textLeft, rect.top() + 3, rect.right() - textLeft - 8, rect.height() / 2 - 2);
    const QRect subtitleRect(textLeft, rect.center().y() + 1, titleRect.width(), rect.height() / 2 - 4);
    QFont titleFont = option.font;
    painter->setFont(titleFont);
    painter->setPen(text);
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignBottom,
                      QFontMetrics(titleFont).elidedText(title, Qt::ElideRight, titleRect.width()));
    QFont subtitleFont = option.font;
    subtitleFont.setPointSizeF(subtitleFont.pointSizeF() * 0.85);
    painter->setFont(subtitleFont);
    painter->setPen(secondary);
    painter->drawText(subtitleRect, Qt::AlignLeft | Qt::AlignTop,
                      QFontMetrics(subtitleFont)
                          .elidedText(index.data(kSubtitleRole).toString(), Qt::ElideRight, subtitleRect.width()));
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {kChooserWidth, VTMAppLoginSelectionWindowController::kRowHeight};
  }
};
}  // namespace

VTMAppleIDSelectionPanel::VTMAppleIDSelectionPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  // Showing a window normally activates it, which would take the focus from the field being
  // filled. The window flags and these attributes cover both showing and clicking.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setFocusPolicy(Qt::NoFocus);
}

VTMAppleIDSelectionTableView::VTMAppleIDSelectionTableView(QWidget* parent) : QTableView(parent) {
  // Without tracking, move events come only while a button is held, and hovering would highlight
  // nothing.
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setFrameShape(QFrame::NoFrame);
  horizontalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(VTMAppLoginSelectionWindowController::kRowHeight);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

int VTMAppleIDSelectionTableView::highlightedRow() const {
  const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
  return rows.isEmpty() ? -1 : rows.first().row();
}

void VTMAppleIDSelectionTableView::mouseMoveEvent(QMouseEvent* event) {
  // rowAt gives -1 below the last row, the same value highlightedRow uses for no highlight, so
  // moving over empty space clears once and then returns early.
  const int row = rowAt(event->position().toPoint().y());
  if (row == highlightedRow()) return;
  if (row < 0)
    clearSelection();
  else
    selectRow(row);
  viewport()->update();
}

void VTMAppleIDSelectionTableView::leaveEvent(QEvent* event) {
  if (highlightedRow() >= 0) clearSelection();
  QTableView::leaveEvent(event);
}

// The base class is not called, so a press neither selects a row nor starts a drag, and the
// highlight keeps following the pointer's movement alone.
void VTMAppleIDSelectionTableView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void VTMAppleIDSelectionTableView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void VTMAppleIDSelectionTableView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const int row = rowAt(event->position().toPoint().y());
  if (row >= 0 && row == highlightedRow() && itemClicked_) itemClicked_(row);
}

VTMAppLoginSelectionWindowController::VTMAppLoginSelectionWindowController(std::shared_ptr<VTStore> store,
                                                                           QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

// The window has no parent to delete it. The QPointer is null if the window was never built or is
// already gone, and deleting null does nothing.
VTMAppLoginSelectionWindowController::~VTMAppLoginSelectionWindowController() { delete window_.data(); }

VTMAppleIDSelectionTableView* VTMAppLoginSelectionWindowController::tableView() const {
  return ui_ ? ui_->tableView : nullptr;
}

void VTMAppLoginSelectionWindowController::showWindow() {
  if (!window_) windowDidLoad();
  window_->show();
}

void VTMAppLoginSelectionWindowController::windowDidLoad() {
  // The logins of the domain, the one with the user name already in the field first.
  items_.clear();
  if (store_) {
    auto logins = VTStore::sortedItemsForList(store_->loginItemsForDomain(domain_), existingUsername_, std::nullopt);
    for (auto& item : logins)
      if (auto login = std::dynamic_pointer_cast<VTLoginItem>(item)) items_.push_back(std::move(login));
  }
  window_ = new VTMAppleIDSelectionPanel;
  ui_ = std::make_unique<Ui::VTMAppLoginSelectionWindowController>();
  ui_->setupUi(window_);
  ui_->cancelButton->setIcon(window_->style()->standardIcon(QStyle::SP_TitleBarCloseButton));
  connect(ui_->cancelButton, &QToolButton::clicked, this, [this] { cancel(); });
  model_ = new QStandardItemModel(static_cast<int>(items_.size()), 1, this);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto* row = new QStandardItem;
    const QString title = QString::fromStdString(items_[i]->title().value_or(""));
    const std::string username = items_[i]->username().value_or("");
    const QString subtitle = username.empty() ? tr("No Username") : QString::fromStdString(username);
    row->setData(title, kTitleRole);
    row->setData(subtitle, kSubtitleRole);
    // The item has no display text, so assistive tools get the title and user name here, such as
    // "Mail, ann".
    row->setData(title + QStringLiteral(", ") + subtitle, Qt::AccessibleTextRole);
    model_->setItem(static_cast<int>(i), 0, row);
  }
  ui_->tableView->setModel(model_);
  ui_->tableView->setItemDelegate(new LoginCellDelegate(ui_->tableView));
  QPointer<VTMAppLoginSelectionWindowController> guarded(this);
  ui_->tableView->setItemClicked([guarded](int row) {
    if (!guarded) return;
    guarded->close();
    if (row < 0 || row >= static_cast<int>(guarded->items_.size())) return;
    // The handler is moved to a local and the member is then set to null, because a moved-from
    // std::function has no guaranteed state. login is a shared_ptr of its own, so the handler's
    // argument does not depend on items_.
    if (auto handler = std::move(guarded->completionHandler_)) {
      guarded->completionHandler_ = nullptr;
      const std::shared_ptr<VTLoginItem> login = guarded->items_[static_cast<std::size_t>(row)];
      handler(login);
    }
  });
  // Three logins give 40 * 3 + 30 = 150 pixels. Eight are held to five rows, 40 * 5 + 30 = 230,
  // and the rest are reached by scrolling.
  const int rows = std::min(static_cast<int>(items_.size()), kMaxVisibleRows);
  window_->setFixedSize(kChooserWidth, kRowHeight * rows + kTitleBarHeight);
}

void VTMAppLoginSelectionWindowController::setTopLeftPoint(int x, int y) {
  if (window_) window_->move(x, y);
}

void VTMAppLoginSelectionWindowController::close() {
  if (window_) window_->close();
}

void VTMAppLoginSelectionWindowController::cancel() {
  close();
  if (auto handler = std::move(completionHandler_)) {
    completionHandler_ = nullptr;
    handler(nullptr);
  }
}
