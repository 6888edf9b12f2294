#include "mainwindow/fields/VTMFieldListViewController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStyle>
#include <QTimer>

#include <algorithm>

#include "kitui/QNAPresenters.h"
#include "kitui/QNAViews.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMColors.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "mainwindow/fields/VTMReadonlyAlert.h"
#include "vault/VTStore.h"

VTMFieldListViewController::VTMFieldListViewController(QWidget* parent) : QWidget(parent) {}

VTMFieldListViewController::~VTMFieldListViewController() = default;

std::size_t VTMFieldListViewController::reusableRowCount() const {
  return reusableRows_ ? static_cast<std::size_t>(
                             reusableRows_->findChildren<VTMListCellView*>(Qt::FindDirectChildrenOnly).size())
                       : 0;
}

VTMListCellView* VTMFieldListViewController::takeReusableRow(const QString& identifier, const std::type_info& type) {
  for (auto it = recycledRows_.begin(); it != recycledRows_.end(); ++it) {
    VTMListCellView* row = *it;
    if (!row || row->reuseIdentifier() != identifier || typeid(*row) != type) continue;
    recycledRows_.erase(it);
    return row;
  }
  if (!reusableRows_) return nullptr;
  for (VTMListCellView* row : reusableRows_->findChildren<VTMListCellView*>(Qt::FindDirectChildrenOnly)) {
    if (row->reuseIdentifier() != identifier || typeid(*row) != type) continue;
    row->setParent(nullptr);
    return row;
  }
  return nullptr;
}

void VTMFieldListViewController::recycleRows() {
  std::vector<VTMListCellView*> kept;
  for (VTMListCellView* row : listCellViews_) {
    if (row->reuseIdentifier().isEmpty()) {
      kept.push_back(row);
      continue;
    }
    if (row == mainAreaBottomRow_) mainAreaBottomRow_ = nullptr;
    // Its maker gives it its new value at once; a row no maker takes back is prepared fully as it is let go.
    // What the row shows stays shown until its maker is done (reloadStackViewWithFields lets go).
    row->holdShownParts(true);
    row->prepareForReuseByMaker();
    recycledRows_.emplace_back(row);
  }
  listCellViews_ = std::move(kept);
}

void VTMFieldListViewController::releaseRow(VTMListCellView* row) {
  if (!row->reuseIdentifier().isEmpty() && static_cast<int>(reusableRowCount()) < kMaxReusableRows) {
    if (!reusableRows_) reusableRows_ = std::make_unique<QWidget>();
    row->setParent(reusableRows_.get());
    row->hide();
    row->holdShownParts(false);
    row->prepareForReuse();
    return;
  }
  row->setParent(nullptr);
  row->deleteLater();
}

void VTMFieldListViewController::setFieldListOutlets(QVBoxLayout* stackView, QWidget* titleLabel,
                                                     QWidget* mainAreaView) {
  stackView_ = stackView;
  titleLabel_ = titleLabel;
  mainAreaView_ = mainAreaView;
  if (stackView_ && stackView_->parentWidget()) stackView_->parentWidget()->installEventFilter(this);
}

std::vector<VTMListCellView*> VTMFieldListViewController::reloadFields() { return {}; }
std::int64_t VTMFieldListViewController::mainAreaIndex() { return -1; }
bool VTMFieldListViewController::shouSeparatorForLastField() { return false; }

std::shared_ptr<VTStore> VTMFieldListViewController::store() const { return store_; }

bool VTMFieldListViewController::inReadonlyModeAndShowAlert() { return VTMInReadonlyModeAndShowAlert(store(), window()); }

QNAView* VTMMakeMainAreaView(QWidget* parent) {
  auto* mainArea = new QNAView(parent);
  mainArea->setObjectName(QStringLiteral("mainAreaView"));
  mainArea->setUseSameColorForDarkMode(false);
  mainArea->setBackgroundColor(QN_colorWithCode(0xfff4f4f7));
  mainArea->setDarkModeBackgroundColor(QN_colorWithCode(0xff38383c));
  mainArea->setMouseDownCanMoveWindow(false);
  mainArea->hide();
  return mainArea;
}

QWidget* VTMFieldListViewController::createSeparatorWithIndent(bool indent, VTMListCellView* field) {
  const int w = field->width();
  auto* line = new QNALineView();
  line->setObjectName(QStringLiteral("separatorLine"));
  line->setLineColor(VTM_separatorColor(this));
  line->setLineWidth(1);
  if (!indent) {
    line->setObjectName(QStringLiteral("separator"));
    line->setGeometry(0, 0, w, 1);
    return line;
  }
  auto* container = new QWidget();
  container->setObjectName(QStringLiteral("separator"));
  container->setProperty("indented", true);
  container->setGeometry(0, 0, w, 1);
  auto* layout = new QHBoxLayout(container);
  layout->setContentsMargins(15, 0, 15, 0);
  layout->addWidget(line);
  line->setGeometry(15, 0, std::max(0, w - 30), 1);
  return container;
}

void VTMFieldListViewController::reloadStackViewWithFields(const std::vector<VTMListCellView*>& fields) {
  const std::int64_t m = mainAreaIndex();
  const std::vector<VTMListCellView*> previous = listCellViews_;
  listCellViews_ = fields;
  // The makers are done: a reused row hides what its new value left unused.
  for (VTMListCellView* row : fields) row->holdShownParts(false);

  // Row style.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i]->useMainAreaStyle(static_cast<std::int64_t>(i) <= m);

  // Separators.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    VTMListCellView* row = fields[i];
    const bool last = i + 1 == fields.size();
    if (static_cast<std::int64_t>(i) == m || (last && !shouSeparatorForLastField())) {
      row->setSeparatorView(nullptr);
      continue;
    }
    // Inside the main area the indented form; with no main area (m = -1 read unsigned) every row's. A row
    // shown again keeps a separator of the same form.
    const bool indent = static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(m);
    if (QWidget* kept = row->separatorView(); kept && kept->property("indented").toBool() == indent) continue;
    row->setSeparatorView(createSeparatorWithIndent(indent, row));
  }

  // The stack: every former item goes; rows still shown stay where they are, rows no longer shown are kept
  // for reuse or deleted. The same rows in the same order (the next item of the same kind, its rows reused)
  // keep the stack as it is, so nothing is laid out but what changed inside the rows.
  const int footerHeight = m >= 0 && static_cast<std::size_t>(m) < fields.size() ? mainAreaFooterHeight() : 0;
  const bool sameRows = stackedRows_.size() == fields.size() &&
                        std::equal(fields.begin(), fields.end(), stackedRows_.begin(),
                                   [](VTMListCellView* row, const QPointer<VTMListCellView>& stacked) {
                                     return stacked && stacked.data() == row;
                                   });
  const bool sameStack = stackView_ && sameRows && stackedMainAreaIndex_ == m &&
                         stackedFooterHeight_ == footerHeight &&
                         stackView_->count() == static_cast<int>(fields.size()) + (footerHeight > 0 ? 1 : 0);
  const bool rebuild = stackView_ && !sameStack;
  if (rebuild) {
    while (QLayoutItem* item = stackView_->takeAt(0)) {
      if (QWidget* widget = item->widget();
          widget && std::find(fields.begin(), fields.end(), widget) == fields.end())
        widget->setParent(nullptr);
      delete item;
    }
  }
  if (stackView_) {
    for (VTMListCellView* row : previous)
      if (std::find(fields.begin(), fields.end(), row) == fields.end()) releaseRow(row);
    for (VTMListCellView* row : recycledRows_)
      if (row && std::find(fields.begin(), fields.end(), row) == fields.end()) releaseRow(row);
  }
  if (rebuild) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      stackView_->addWidget(fields[i]);
      fields[i]->show();
      if (static_cast<std::int64_t>(i) == m && mainAreaFooterHeight() > 0)
        stackView_->addSpacing(mainAreaFooterHeight());
    }
    stackView_->activate();
    stackedMainAreaIndex_ = m;
    stackedFooterHeight_ = footerHeight;
    stackedRows_.assign(fields.begin(), fields.end());
  } else if (sameStack) {
    for (VTMListCellView* row : fields) row->show();
    stackView_->activate();  // lays out only rows whose height changed
  }
  recycledRows_.clear();
  // Once the rows are in this view's window (Qt orders the tab chain of one window only).
  applyKeyViewLoop();

  // Main area: the old bottom tie is undone before the new one is made.
  mainAreaBottomRow_ = nullptr;
  if (m < 0 || static_cast<std::size_t>(m) >= fields.size()) {
    if (mainAreaView_) mainAreaView_->hide();
    return;
  }
  mainAreaBottomRow_ = fields[static_cast<std::size_t>(m)];
  mainAreaBottomRow_->installEventFilter(this);
  if (mainAreaView_) {
    mainAreaView_->show();
    mainAreaView_->lower();
  }
  updateMainAreaGeometry();
}

void VTMFieldListViewController::applyKeyViewLoop() {
  std::vector<QWidget*> chain{titleLabel_.data()};
  for (VTMListCellView* row : listCellViews_)
    for (QWidget* view : row->keyViews()) chain.push_back(view);
  for (QWidget* view : trailingKeyViews()) chain.push_back(view);
  VTMSetKeyViewLoop(chain);
}

void VTMFieldListViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The rows have placed their controls by now: order the controls inside each row as placed.
  QPointer<VTMFieldListViewController> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->applyKeyViewLoop();
  });
}

int VTMFieldListViewController::requiredWidth() const {
  int required = 0;
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isVisibleTo(this) || child->isWindow()) continue;
    int width = 0;
    if (auto* area = qobject_cast<QScrollArea*>(child); area && area->widget() && minimumWidthFollowsContent_) {
      // A scroll area that never scrolls sideways needs its content's width.
      if (area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) continue;
      width = area->widget()->minimumSizeHint().width() + 2 * area->frameWidth();
      if (area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
        width += area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area);
    } else if (auto* over = qobject_cast<VTMFieldListViewController*>(child)) {
      // An editor laid over this pane.
      width = over->requiredWidth();
    }
    required = std::max(required, width);
  }
  return required;
}

void VTMFieldListViewController::addViewToStackView(VTMListCellView* view) {
  std::vector<VTMListCellView*> rows = listCellViews_;
  rows.push_back(view);
  reloadStackViewWithFields(rows);
}

void VTMFieldListViewController::removeViewFromStackView(VTMListCellView* view) {
  std::vector<VTMListCellView*> rows = listCellViews_;
  rows.erase(std::remove(rows.begin(), rows.end(), view), rows.end());
  reloadStackViewWithFields(rows);
}

void VTMFieldListViewController::updateMainAreaGeometry() {
  if (!mainAreaView_ || !mainAreaBottomRow_ || !mainAreaView_->isVisibleTo(this)) return;
  const QRect row = mainAreaBottomRow_->geometry();
  const int top = mainAreaView_->property("mainAreaTop").isValid() ? mainAreaView_->property("mainAreaTop").toInt() : 0;
  const QWidget* container = mainAreaView_->parentWidget();
  const int width = container ? container->width() : row.width();
  mainAreaView_->setGeometry(0, top, width, std::max(0, row.bottom() + 1 + mainAreaFooterHeight() - top));
  mainAreaView_->lower();
  mainAreaDidMove();
}

bool VTMFieldListViewController::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if ((watched == mainAreaBottomRow_ || (stackView_ && watched == stackView_->parentWidget())) &&
      (type == QEvent::Move || type == QEvent::Resize || type == QEvent::LayoutRequest || type == QEvent::Show))
    updateMainAreaGeometry();
  return QWidget::eventFilter(watched, event);
}
