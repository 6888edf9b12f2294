/*
 * Runs the login picker for a browser fill: a searchable list shown at the mouse that answers one
 * completion handler with the chosen login or with null. Rows come from the current store through
 * reapplySearch, which filters, sorts, refills the model and resizes the window when the user
 * changes the search text or the category. A choice goes through verification before the handler
 * gets it, while cancelling, losing the activation or destroying the controller answers null. The
 * handler is moved out before it is called, so one controller answers at most once.
 * VTMBrowserFillPicker gathers a request's data and hands it to a new controller for each showing.
 */
#include "shell/autofill/VTMBrowserWindowController.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

#include "kit/QNString.h"
#include "kitui/QNAppKitAdditions.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "shell/autofill/VTMFloatingWindow.h"
#include "ui_VTMBrowserWindowController.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {
constexpr int kWidth = 360;
constexpr int kRowHeight = 56;
constexpr int kMaxVisibleRows = 5;
constexpr int kChromeHeight = 99;
constexpr int kEmptyHeight = 155;

QString qs(const std::optional<std::string>& text) { return QString::fromStdString(text.value_or("")); }

void markUsed(const std::shared_ptr<const ShellContext>& context, const std::shared_ptr<VTLoginItem>& login) {
  context->recentlyUsed()->usedItem(login);
}
}  // namespace

// ---- The rows ----

void VTMBrowserItemModel::setItems(std::vector<std::shared_ptr<VTLoginItem>> items) {
  // The reset drops the view's current row, which is why reapplySearch selects row 0 again
  // afterwards.
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
}

int VTMBrowserItemModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent has none to count.
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant VTMBrowserItemModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(items_.size())) return {};
  const auto& login = items_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return qs(login->title());
    case Qt::ToolTipRole: {
      QStringList domains;
      for (const auto& domain : login->domains().value_or(std::vector<std::string>{}))
        domains << QString::fromStdString(domain);
      return domains.join(QStringLiteral(", "));
    }
    case kVTMAutofillItemRole:
      // Cast to the base type first, because a QVariant is read back by its exact type: a delegate
      // asking for a VTItem pointer would get null from a stored VTLoginItem pointer.
      return QVariant::fromValue(std::static_pointer_cast<VTItem>(login));
    default:
      return {};
  }
}

// ---- The picker ----

VTMBrowserWindowController::VTMBrowserWindowController(Services services)
    : VTMWindowController(new VTMFloatingWindow),
      ui_(std::make_unique<Ui::VTMBrowserWindowController>()),
      services_(std::move(services)) {
  // The cast holds because the constructor has just handed a VTMFloatingWindow to the base class.
  auto* window = static_cast<VTMFloatingWindow*>(this->window());
  ui_->setupUi(window);
  window->setObjectName(QStringLiteral("VTMBrowserWindowController"));
  window->setCancelOperation([this] { cancel(); });
  model_ = new VTMBrowserItemModel(this);
  ui_->tableView->setModel(model_);
  // The tags have to equal the positions of these two entries, since windowDidLoad and
  // reapplySearch pass a tag straight to setCurrentIndex.
  ui_->categoryButton->addItem(tr("This Page"), kCategoryThisPage);
  ui_->categoryButton->addItem(tr("All Logins"), kCategoryAllLogins);
}

VTMBrowserWindowController::~VTMBrowserWindowController() {
  // Never answered: the request ends without a choice.
  if (auto completion = std::move(completionHandler_)) completion(nullptr, false, std::nullopt);
}

QWidget* VTMBrowserWindowController::tableView() const { return ui_->tableView; }
QWidget* VTMBrowserWindowController::searchTextField() const { return ui_->searchTextField; }

int VTMBrowserWindowController::category() const { return ui_->categoryButton->currentData().toInt(); }

void VTMBrowserWindowController::showWindow() {
  // Filling, sizing and placing come before the window is shown, so it appears in its final form;
  // the focus is set last, once the window has been brought to the front.
  windowDidLoad();
  showAndHoldReference();
  VTMBringWindowToFront(window());
  ui_->searchTextField->setFocus(Qt::ActiveWindowFocusReason);
}

void VTMBrowserWindowController::windowDidLoad() {
  QWidget* window = this->window();
  // This setup runs once per controller: a second run would connect the signals again and each
  // click would act twice. VTMBrowserFillPicker makes a new controller for each showing.
  shouldShowOTPHelper_ = true;
  static_cast<VTMFloatingWindow*>(window)->applyKeyPanelStyle(false);
  window->setFocusProxy(ui_->searchTextField);
  const bool dark = inDarkMode(window);
  ui_->searchContainer->setStyleSheet(
      QStringLiteral("QFrame#searchContainer { border: 1px solid %1; border-radius: 3px; background: palette(base); }")
          .arg(dark ? QStringLiteral("#343434") : QStringLiteral("#cccccc")));

  // Without mouse tracking the view emits entered only while a button is held, and hovering would
  // not select.
  ui_->tableView->setMouseTracking(true);
  // The table is passed as the delegate's parent because setItemDelegate takes no ownership.
  QAbstractItemDelegate* cell = services_.views.makePickerCell(
      ui_->tableView, [this](int row) { expandButtonClick(row); });
  ui_->tableView->setItemDelegate(cell);
  ui_->tableView->setContextMenuPolicy(Qt::CustomContextMenu);
  // Watched for resizes, so that the empty-list hint keeps the width of the viewport.
  ui_->tableView->viewport()->installEventFilter(this);
  QObject::connect(ui_->tableView, &QListView::entered, this, [this](const QModelIndex& index) {
    ui_->tableView->setCurrentIndex(index);  // hover selects
  });
  QObject::connect(ui_->tableView, &QListView::clicked, this, [this](const QModelIndex& index) {
    const auto& items = model_->items();
    if (index.row() >= 0 && index.row() < static_cast<int>(items.size()))
      itemSelected(items[static_cast<std::size_t>(index.row())]);
  });
  QObject::connect(ui_->tableView, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    const QModelIndex index = ui_->tableView->indexAt(point);
    if (!index.isValid()) return;
    if (QMenu* menu = contextMenuForRow(index.row())) menu->popup(ui_->tableView->viewport()->mapToGlobal(point));
  });

  ui_->searchTextField->installEventFilter(this);
  QObject::connect(ui_->searchTextField, &QLineEdit::textChanged, this, [this] { reapplySearch(); });
  // activated fires only for the user's own choice, so the setCurrentIndex calls in reapplySearch
  // and categoryButton do not come back here and reload the list again.
  QObject::connect(ui_->categoryButton, qOverload<int>(&QComboBox::activated), this,
                   [this](int index) { categoryButton(ui_->categoryButton->itemData(index).toInt()); });
  ui_->generateButton->setVisible(static_cast<bool>(services_.generatePassword));
  QObject::connect(ui_->generateButton, &QToolButton::clicked, this, [this] {
    if (services_.generatePassword) services_.generatePassword(pageURL_);
    cancel();
  });
  // The base constructor has installed this filter already. Qt keeps one entry per filter object,
  // so events still arrive once, now ahead of filters installed in between.
  window->installEventFilter(this);

  // Without domains the This Page list would be empty, so the picker starts on all logins. This
  // emits no activated signal, so the list is filled by the call that follows.
  if (domains_.empty()) ui_->categoryButton->setCurrentIndex(kCategoryAllLogins);
  reapplySearch();

  // At the mouse.
  window->resize(kWidth, preferredHeight());
  const QPoint mouse = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(mouse);
  // screenAt gives null when the cursor lies on no screen.
  if (!screen) screen = QGuiApplication::primaryScreen();
  window->move(VTMTopLeftAtMouse(mouse, screen ? screen->geometry() : QRect(), window->size()));
  showed_ = true;
  if (services_.orderOutMainWindow) services_.orderOutMainWindow();
}

// Three rows give 56 * 3 + 99 = 267 pixels. Eight rows are capped at five, giving 56 * 5 + 99 =
// 379, and the rest scroll. An empty list takes 155, which leaves room for the hint.
int VTMBrowserWindowController::preferredHeight() const {
  const int rows = static_cast<int>(model_->items().size());
  return rows > 0 ? kRowHeight * std::min(rows, kMaxVisibleRows) + kChromeHeight : kEmptyHeight;
}

void VTMBrowserWindowController::resizeForRows() {
  QWidget* window = this->window();
  const int height = preferredHeight();
  if (window->height() == height) return;
  window->setFixedHeight(height);  // the top-left corner and the width stay
}

void VTMBrowserWindowController::reapplySearch() {
  const std::string search = ui_->searchTextField->text().toStdString();
  // Typing widens the search from this page to all logins. Clearing the text does not switch back;
  // the user picks This Page again.
  if (!search.empty() && category() == kCategoryThisPage) ui_->categoryButton->setCurrentIndex(kCategoryAllLogins);
  // Without a store the source stays empty, and the picker shows its hint instead of rows.
  auto store = services_.currentStore ? services_.currentStore() : nullptr;
  std::vector<std::shared_ptr<VTItem>> source;
  if (store) {
    if (category() == kCategoryThisPage)
      source = domains_.empty() ? std::vector<std::shared_ptr<VTItem>>() : store->loginItemsForDomains(domains_);
    else if (category() == kCategoryAllLogins)
      source = store->loginItems();
  }
  if (!search.empty()) {
    const auto keywords = trimmedComponentsSeparatedByString(search, " ", 0).value_or(std::vector<std::string>{});
    source.erase(std::remove_if(source.begin(), source.end(),
                                [&](const auto& item) { return !item->matchsSearchKeywords(keywords, false); }),
                 source.end());
  }
  // existingUsername_ takes part in the sorting only for This Page; all logins are sorted without
  // it.
  const auto sorted = VTStore::sortedItemsForList(
      source, category() == kCategoryThisPage ? existingUsername_ : std::nullopt, pageDomain_);
  std::vector<std::shared_ptr<VTLoginItem>> logins;
  for (const auto& item : sorted)
    if (auto login = std::dynamic_pointer_cast<VTLoginItem>(item)) logins.push_back(login);
  model_->setItems(std::move(logins));
  // The first row is selected after every reload, so Return right after typing takes the top
  // result.
  if (model_->rowCount(QModelIndex()) > 0) ui_->tableView->setCurrentIndex(model_->index(0, 0));
  // Resized before the hint is placed, because the hint takes its geometry from the viewport.
  resizeForRows();
  showEmptyHint();
}

void VTMBrowserWindowController::showEmptyHint() {
  // An empty list says why, and where else to look.
  const bool empty = model_->rowCount(QModelIndex()) == 0;
  if (!empty) {
    if (emptyHint_) emptyHint_->hide();
    return;
  }
  // Created at the first empty list and reused after that. It lies over the viewport, so it lets
  // mouse events through to the table.
  if (!emptyHint_) {
    emptyHint_ = new QLabel(ui_->tableView->viewport());
    emptyHint_->setObjectName(QStringLiteral("emptyHint"));
    emptyHint_->setAlignment(Qt::AlignCenter);
    emptyHint_->setWordWrap(true);
    emptyHint_->setForegroundRole(QPalette::PlaceholderText);
    emptyHint_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The search text is tested first: a search that finds nothing says so, whatever the category.
  const QString text = !ui_->searchTextField->text().isEmpty() ? tr("No Search Result")
                       : category() == kCategoryThisPage ? tr("No logins for this page. Type to search all logins.")
                                                         : tr("No logins in the vault yet.");
  emptyHint_->setText(text);
  emptyHint_->setAccessibleName(text);
  emptyHint_->setGeometry(ui_->tableView->viewport()->rect().adjusted(12, 0, -12, 0));
  emptyHint_->show();
}

void VTMBrowserWindowController::categoryButton(int tag) {
  // A search text and This Page exclude each other, since reapplySearch would switch straight back
  // to all logins, so the text is cleared first. The blocker keeps that from reloading the list
  // under the old category; the single reload comes at the end.
  if (!ui_->searchTextField->text().isEmpty() && tag == kCategoryThisPage) {
    const QSignalBlocker blocker(ui_->searchTextField);
    ui_->searchTextField->clear();
  }
  ui_->categoryButton->setCurrentIndex(ui_->categoryButton->findData(tag));
  reapplySearch();
}

void VTMBrowserWindowController::moveSelection(int delta) {
  const int rows = model_->rowCount(QModelIndex());
  if (rows == 0) return;
  const int current = ui_->tableView->currentIndex().isValid() ? ui_->tableView->currentIndex().row() : -1;
  // The selection stops at the ends and does not wrap: with three rows, Down on row 2 gives
  // clamp(3, 0, 2) = 2. With no current row, either key selects row 0.
  const int next = std::clamp(current < 0 ? 0 : current + delta, 0, rows - 1);
  ui_->tableView->setCurrentIndex(model_->index(next, 0));
  ui_->tableView->scrollTo(model_->index(next, 0));
}

bool VTMBrowserWindowController::eventFilter(QObject* watched, QEvent* event) {
  // The list is driven from the search field: these keys are consumed here, so the user can move,
  // choose or leave without taking the focus out of the text.
  if (watched == ui_->searchTextField && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      case Qt::Key_Up:
        moveSelection(-1);
        return true;
      case Qt::Key_Down:
        moveSelection(1);
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter: {
        const QModelIndex current = ui_->tableView->currentIndex();
        if (current.isValid() && current.row() < static_cast<int>(model_->items().size()))
          itemSelected(model_->items()[static_cast<std::size_t>(current.row())]);
        return true;  // with no row, nothing happens
      }
      case Qt::Key_Escape:
        cancel();
        return true;
      default:
        break;
    }
  }
  if (emptyHint_ && watched == ui_->tableView->viewport() && event->type() == QEvent::Resize)
    emptyHint_->setGeometry(ui_->tableView->viewport()->rect().adjusted(12, 0, -12, 0));
  // Closing a visible window brings both a Close and a Hide event, so the callback can be queued
  // twice and has to tolerate a repeat. It is queued on qApp and not on this controller, which may
  // be deleted before the call runs.
  if (watched == window() && (event->type() == QEvent::Close || event->type() == QEvent::Hide) &&
      services_.orderInMainWindow) {
    // Once the picker has gone (chosen, cancelled or left), the main window it hid comes back.
    QMetaObject::invokeMethod(qApp, services_.orderInMainWindow, Qt::QueuedConnection);
  }
  // Only a picker that has been active before can close this way, so activation changes while it
  // is still opening are ignored. If another window of this application is active, such as a
  // verification sheet, activeWindow() is not null and the picker stays.
  if (watched == window() && event->type() == QEvent::ActivationChange) {
    // A click in another application takes the activation away from this one: the picker closes.
    if (window()->isActiveWindow()) {
      wasActive_ = true;
    } else if (wasActive_ && !QApplication::activeWindow()) {
      // Deferred, so the picker is not closed in the middle of the activation event, and bound to
      // this, so it is dropped if the controller goes first.
      QTimer::singleShot(0, this, [this] { cancel(); });
    }
  }
  return VTMWindowController::eventFilter(watched, event);
}

void VTMBrowserWindowController::itemSelected(const std::shared_ptr<VTLoginItem>& login) { choose(login, true); }

void VTMBrowserWindowController::choose(const std::shared_ptr<VTLoginItem>& login, bool markAsUsed) {
  if (!login) return;
  const auto policy = services_.context->sensitiveSettings()->securityPolicyForLevel(login->securityLevel());
  // A level without a policy asks for method none, which still passes through VTMVerify.
  const VTVerificationMethod method = policy ? policy->sensitiveFieldsVerification() : VTVerificationMethod::none;
  // The verification may answer after the controller has gone. The null pointer then ends the
  // matter, since the destructor has already answered the request.
  QPointer<VTMBrowserWindowController> self(this);
  auto finish = [self, login, markAsUsed, context = services_.context](bool verified) {
    if (!self) return;
    if (verified) {
      if (auto completion = std::move(self->completionHandler_)) {
        // A moved-from std::function has an unspecified state, so it is emptied explicitly; the
        // destructor tests it again later.
        self->completionHandler_ = nullptr;
        if (markAsUsed) markUsed(context, login);
        completion(login, self->shouldShowOTPHelper_, self->submittingOverride_);
      }
    }
    // After a refusal the handler is still set: closing releases the controller, and its
    // destructor then answers null.
    self->close();  // chosen or not
  };
  VTMVerify(services_.verify, method, window(), std::move(finish));
}

// Answers at once, without waiting for the destructor. A second call, such as the activation timer
// firing after a choice, finds no handler, and close() then has nothing left to release.
void VTMBrowserWindowController::cancel() {
  if (auto completion = std::move(completionHandler_)) {
    completionHandler_ = nullptr;
    completion(nullptr, false, std::nullopt);
  }
  close();
}

void VTMBrowserWindowController::expandButtonClick(int row) {
  const auto& items = model_->items();
  // The row comes from the delegate, so it is checked against the rows the model holds now.
  if (row < 0 || row >= static_cast<int>(items.size())) return;
  if (services_.showMainWindowWithItem) services_.showMainWindowWithItem(items[static_cast<std::size_t>(row)]);
  // Opening the item in the main window ends the request without a choice.
  cancel();
}

QMenu* VTMBrowserWindowController::contextMenuForRow(int row) {
  const auto& items = model_->items();
  if (row < 0 || row >= static_cast<int>(items.size())) return nullptr;
  // The actions keep the login itself and not its row, so a list reloaded while the menu is open
  // cannot make them act on another item.
  const auto login = items[static_cast<std::size_t>(row)];
  auto* menu = new QMenu(qs(login->title()), ui_->tableView);
  // A new menu is built for each request, and without this they would pile up as children of the
  // table.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setAccessibleName(qs(login->title()));
  QPointer<VTMBrowserWindowController> self(this);
  std::shared_ptr<const ShellContext> context = services_.context;
  auto add = [menu](const QString& title, std::function<void()> action) {
    QAction* item = menu->addAction(title, std::move(action));
    // The object names are the translated titles, so they change with the interface language.
    item->setObjectName(title);
    return item;
  };
  add(tr("Copy Username"), [self, login, context] {
    markUsed(context, login);
    VTMCopyStringToPasteboard(qs(login->username()));
    if (self) self->cancel();
  });
  add(tr("Copy Password"), [self, login, context] {
    markUsed(context, login);
    if (!self) return;
    const auto policy = self->services_.context->sensitiveSettings()->securityPolicyForLevel(login->securityLevel());
    const VTVerificationMethod method = policy ? policy->sensitiveFieldsVerification() : VTVerificationMethod::none;
    // A refused verification copies nothing, and the picker stays.
    VTMCopyConcealedAfterVerification(
        [self, method](std::function<void(bool)> completion) {
          // Once the controller has gone there is no verification to ask, and VTMVerify then
          // passes only method none.
          VTMVerify(self ? self->services_.verify : nullptr, method, self ? self->window() : nullptr,
                    std::move(completion));
        },
        [login] { return std::optional<QString>(qs(login->password())); },
        [self] {
          if (self) self->cancel();
        });
  });
  menu->addSeparator();
  add(tr("Open Input Helper"), [self, login] {
    if (!self) return;
    if (self->services_.showInputHelper) self->services_.showInputHelper(login);
    self->cancel();
  });
  const bool hasOTP = login->otpURL() && !login->otpURL()->empty();
  if (hasOTP) {
    menu->addSeparator();
    add(tr("Copy OTP Code"), [self, login, context] {
      markUsed(context, login);
      VTMCopyStringToPasteboard(qs(VTOneTimePassword::otpCodeWithURL(login->otpURL())));
      if (self) self->cancel();
    });
    add(tr("Fill without OTP Helper"), [self, login, context] {
      markUsed(context, login);
      if (!self) return;
      // Set before choose(), because the flag is read when the verification completes. The login
      // is already marked as used above, hence the false.
      self->shouldShowOTPHelper_ = false;
      self->choose(login, false);
    });
  }
  menu->addSeparator();
  // The menu offers the opposite of what a plain choice would do: with automatic submitting on and
  // not disabled for this login, filling without it; otherwise filling with it.
  if (services_.context->defaults()->browserAutoSubmit() && !login->disableAutoSubmit()) {
    add(tr("Fill without Submitting"), [self, login, context] {
      markUsed(context, login);
      if (!self) return;
      self->submittingOverride_ = false;
      self->choose(login, false);
    });
  } else {
    add(tr("Fill and Submitting"), [self, login, context] {
      markUsed(context, login);
      if (!self) return;
      self->submittingOverride_ = true;
      self->choose(login, false);
    });
  }
  return menu;
}

// ---- The bridge's picker ----

VTMBrowserFillPicker::VTMBrowserFillPicker(VTMBrowserWindowController::Services services)
    : services_(std::move(services)) {}

VTMBrowserFillPicker::~VTMBrowserFillPicker() = default;

VTMBrowserWindowController* VTMBrowserFillPicker::controller() const { return controller_; }

void VTMBrowserFillPicker::showWindow() {
  // close() does not answer a picker that is still open: its request gets null from the
  // destructor, after control has returned to the event loop.
  if (controller_) controller_->close();
  auto* controller = new VTMBrowserWindowController(services_);
  controller->setDomains(domains_);
  controller->setPageDomain(pageDomain_);
  controller->setExistingUsername(username_);
  controller->setPageURL(pageURL_);
  // The handler moves to the controller, so each showing needs a new one set beforehand.
  controller->setCompletionHandler(std::move(completion_));
  completion_ = nullptr;
  controller_ = controller;
  // Comes last, because loading the window reads the domains to choose the category and fill the
  // list.
  controller->showWindow();
}

void VTMBrowserFillPicker::close() {
  // cancel() and not close(), so that the waiting request gets its null answer before this
  // returns.
  if (controller_) controller_->cancel();
}
