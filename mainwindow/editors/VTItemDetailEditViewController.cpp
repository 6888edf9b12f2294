/*
 * Runs the form that edits an existing item, or creates one when no item was set. The rows are
 * filled once, on first showing or first use, so the item has to be set before that. Edits stay in
 * the widgets and in a few pending members (added attachments, a waiting or removed icon) until
 * done(), which has the vault seal added files, then writes the item, then its icon, and ends in
 * finish(). discard() leaves by the same finish(), after a question when something changed.
 * finish() calls the completion handler once, and that call may delete the editor.
 */
#include "mainwindow/editors/VTItemDetailEditViewController.h"

#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStringListModel>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <set>

#include "kit/QNLogger.h"
#include "kit/QNString.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "kitui/QNAViews.h"
#include "kitui/QNAppKitAdditions.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "shell/VTMWindowHelpers.h"
#include "ui_VTItemDetailEditViewController.h"
#include "vault/VTItem.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTStore.h"

// Q_INIT_RESOURCE declares an external function, so it cannot be used inside a namespace; hence
// this function at global scope.
static void initEditorResources() { Q_INIT_RESOURCE(editors); }

namespace {

// Absent text becomes an empty string, so a widget filled through this cannot show the difference
// between missing and empty.
QString qs(const std::optional<std::string>& text) { return QString::fromStdString(text.value_or(std::string())); }

std::string trimmed(const QString& text) { return trimmedString(text.toStdString()); }

}  // namespace

VTItemDetailEditViewController::VTItemDetailEditViewController(QWidget* parent)
    : VTMFieldListViewController(parent), ui_(std::make_unique<Ui::VTItemDetailEditViewController>()) {
  // The static's initialiser runs once for all editors, and before setupUi(), so the resources are
  // registered by the time the form is built.
  static const bool resourcesReady = (initEditorResources(), true);
  (void)resourcesReady;
  ui_->setupUi(this);
  // Its header and buttons never scroll sideways: the window gives the editor their width.
  setMinimumWidthFollowsContent(true);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  ui_->scrollContents->setBackgroundRole(QPalette::Base);
  ui_->scrollContents->setAutoFillBackground(true);

  QFont titleFont = ui_->titleLabel->font();
  titleFont.setPixelSize(20);
  titleFont.setBold(true);
  ui_->titleLabel->setFont(titleFont);
  ui_->titleLabel->setFrame(false);

  itemIconView_ = new VTItemIconView(nullptr, ui_->itemIconFrame);
  itemIconView_->setObjectName(QStringLiteral("itemIconView"));
  itemIconView_->setAccessibleName(tr("Icon"));
  ui_->itemIconLayout->addWidget(itemIconView_);

  mainArea_ = VTMMakeMainAreaView(ui_->stackContainer);
  setFieldListOutlets(ui_->stackView, ui_->titleLabel, mainArea_);

  // Segments 0, 1 and 2 stand for the security levels -1, 0 and 1, hence the minus one here and in
  // updateItem(), and the plus one in viewDidLoad().
  for (int segment = 0; segment < 3; ++segment) {
    QPushButton* button = slevelSegmentButton(segment);
    if (auto name = VTSecurityLevelDisplayName(segment - 1)) {
      button->setText(QString::fromStdString(*name));
      button->setAccessibleName(button->text());
    }
    // clicked comes from the user and counts as an edit; toggled also comes from setChecked(), so
    // a level set by code is highlighted without marking the form changed.
    connect(button, &QPushButton::clicked, this, [this] { slevelDidChanged(); });
    connect(button, &QPushButton::toggled, this, [this] { markSelectedSlevelSegment(); });
  }
  // Lets eventFilter() see palette changes of the container, from which the segment colours are
  // derived.
  ui_->slevelSegmentedControl->installEventFilter(this);
  markSelectedSlevelSegment();
  connect(ui_->addFieldButton, &QPushButton::clicked, this, [this] { addCustomField(); });
  connect(ui_->actionButton2, &QPushButton::clicked, this, [this] { linkWithApp(); });
  connect(ui_->autoFillOptionButton, &QPushButton::clicked, this, [this] { miscOption(); });
  connect(ui_->saveButton, &QPushButton::clicked, this, [this] { done(); });
  connect(ui_->cancelButton, &QPushButton::clicked, this, [this] { discard(); });
  // textEdited is not emitted by setText(), so filling in the title during set-up does not count
  // as an edit.
  connect(ui_->titleLabel, &QLineEdit::textEdited, this, [this] { titleDidChange(); });
}

void VTItemDetailEditViewController::setItemIcons(std::shared_ptr<VTItemIconServices> icons) {
  itemIconView_->setServices(std::move(icons));
}

VTItemDetailEditViewController::~VTItemDetailEditViewController() {
  // Ends the token first, before any member goes away: done() passes a weak copy of it along with
  // the callbacks it sends to the main thread.
  lifetime_.end();
  if (spinner_) spinner_->hide();
}

QWidget* VTItemDetailEditViewController::editorView() {
  loadViewIfNeeded();
  return this;
}

// Only stores the pointer. The rows read it in viewDidLoad(), so a call after the view has loaded
// does not refill them.
void VTItemDetailEditViewController::setItem(const std::shared_ptr<VTItem>& item) { item_ = item; }

void VTItemDetailEditViewController::setCompletionHandler(
    std::function<void(bool, const std::shared_ptr<VTItem>&)> handler) {
  completionHandler_ = std::move(handler);
}

// Looks in three places in turn: the store set on this controller, the item's own, then that of
// the nearest enclosing field list. The first such ancestor decides, even if it answers null, so
// callers have to handle null.
std::shared_ptr<VTStore> VTItemDetailEditViewController::store() const {
  if (auto own = VTMFieldListViewController::store()) return own;
  if (item_)
    if (auto owner = item_->store()) return owner;
  // The pane that laid the editor over itself knows the vault.
  for (QWidget* up = parentWidget(); up; up = up->parentWidget())
    if (auto* list = qobject_cast<VTMFieldListViewController*>(up)) return list->store();
  return nullptr;
}

void VTItemDetailEditViewController::loadViewIfNeeded() {
  if (viewLoaded_) return;
  // Set before viewDidLoad(), so that a call arriving while the rows are being built returns at
  // once instead of building them twice.
  viewLoaded_ = true;
  // Filling the rows is no edit: a new item starts changed, an existing one unchanged.
  settingUp_ = true;
  viewDidLoad();
  settingUp_ = false;
  // Comes last, so it overrides whatever the filling did to the flag. A new item can therefore be
  // saved with Done without a single keystroke.
  changed_ = item_ == nullptr;
}

void VTItemDetailEditViewController::showEvent(QShowEvent* event) {
  // Loads before the base class handles the event, so the rows exist when the view first appears.
  loadViewIfNeeded();
  VTMFieldListViewController::showEvent(event);
  QPointer<QLineEdit> title(ui_->titleLabel);
  // The focus is set one turn of the event loop later, once the show has been handled. With this
  // as the context the timer is dropped if the editor is deleted first.
  QTimer::singleShot(0, this, [title] {
    if (title && title->isVisible()) title->setFocus(Qt::OtherFocusReason);
  });
}

// The order of the Tab chain after the rows: the add button, the other focusable widgets of the
// footer, the level segments, then Cancel and Done. The add button is put in by hand and skipped
// in the search so that it appears first and only once.
std::vector<QWidget*> VTItemDetailEditViewController::trailingKeyViews() const {
  std::vector<QWidget*> views{ui_->addFieldButton};
  for (QWidget* view : ui_->footerView->findChildren<QWidget*>())
    if (view != ui_->addFieldButton && (view->focusPolicy() & Qt::TabFocus)) views.push_back(view);
  for (QWidget* view : {static_cast<QWidget*>(ui_->slevelSegment0), static_cast<QWidget*>(ui_->slevelSegment1),
                        static_cast<QWidget*>(ui_->slevelSegment2), static_cast<QWidget*>(ui_->cancelButton),
                        static_cast<QWidget*>(ui_->saveButton)})
    views.push_back(view);
  return views;
}

void VTItemDetailEditViewController::resizeEvent(QResizeEvent* event) {
  VTMFieldListViewController::resizeEvent(event);
}

void VTItemDetailEditViewController::keyPressEvent(QKeyEvent* event) {
  // Escape reaches here from any field that does not use it itself.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    cancelOperation();
    return;
  }
  // Return from a one-line field presses Done, which shows as the default button (the tag field keeps it).
  auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  // The keypad's Enter carries KeypadModifier, so that one is masked out and any other modifier
  // disqualifies the key. The focus widget is application-wide, hence the ancestor test. A token
  // field's editor is recognised by its parent. A hidden or disabled Done button leaves the key to
  // the base class.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      !(event->modifiers() & ~Qt::KeypadModifier) && field && isAncestorOf(field) &&
      !qobject_cast<VTMTokenField*>(field->parentWidget()) && ui_->saveButton->isVisible() &&
      ui_->saveButton->isEnabled()) {
    event->accept();
    ui_->saveButton->click();
    return;
  }
  VTMFieldListViewController::keyPressEvent(event);
}

// ---- Set-up ----

void VTItemDetailEditViewController::viewDidLoad() {
  itemIconView_->setDelegate(this);
  itemIconView_->setAllowsDropImage(true);
  iconMenu_ = new QMenu(tr("Icon"), this);
  iconMenu_->setObjectName(QStringLiteral("iconMenu"));
  iconMenu_->addAction(tr("Select Custom Icon…"), this, [this] { selectCustomIcon(); });
  removeCustomIconMenuItem_ = iconMenu_->addAction(tr("Remove Custom Icon"), this, [this] { removeCustomIcon(); });
  // There is something to remove only when the item already has an icon of its own;
  // itemIconViewWillAcceptDropImage() enables the entry once an image is chosen.
  removeCustomIconMenuItem_->setEnabled(item_ && item_->iconUUID());
  itemIconView_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(itemIconView_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { iconMenu_->popup(itemIconView_->mapToGlobal(at)); });

  // Starts from an empty list; for an existing item loadCustomFieldsFromExistingItem() fills it
  // further down, before the rows are gathered.
  customFields_.clear();
  ui_->actionButton2->hide();
  ui_->autoFillOptionButton->hide();

  std::optional<std::string> title = item_ ? item_->title() : std::nullopt;
  // The class's default name fills in only for a missing title. A stored title that is empty stays
  // empty.
  if (!title && itemClass()) title = itemClass()->defaultNewItemName();
  // Has to precede the icon: showDefaultIcon() reads the title back from this field.
  ui_->titleLabel->setText(qs(title));

  if (!item_) {
    changed_ = true;
    showDefaultIcon();
  } else {
    itemIconView_->configureWithItem(item_);
  }
  // Level 0, also the start value of a new item, selects segment 1. A stored level of -1 selects
  // segment 0 and a level of 1 selects segment 2.
  setSelectedSlevelSegment((item_ ? item_->securityLevel() : 0) + 1);
  if (item_) loadCustomFieldsFromExistingItem();

  // The order of this vector is the order given to the stack view: the class's sections, custom
  // fields, tags, attachments.
  std::vector<VTMListCellView*> rows = reloadFields();
  for (auto* row : customFields_) rows.push_back(row);

  tagCell_ = VTMTagCellView::cell();
  tagCell_->setTitle(tr("Tags"));
  tagCell_->tokenField()->setEditable(true);
  tagCell_->tokenField()->setAccessibleName(tr("Tags"));
  if (const auto tags = item_ ? item_->tags() : std::nullopt) {
    QStringList tokens;
    for (const auto& tag : *tags) tokens << QString::fromStdString(tag);
    tagCell_->tokenField()->setTokens(tokens);
  }
  // Connected after setTokens(), so the stored tags do not mark the form changed.
  connect(tagCell_->tokenField(), &VTMTokenField::textDidChange, this, [this] { markChanged(); });
  if (QLineEdit* editor = tagCell_->tokenField()->editor()) {
    auto* completer = new QCompleter(editor);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    auto* model = new QStringListModel(completer);
    completer->setModel(model);
    // Attached with setWidget() and not with QLineEdit::setCompleter(), which would match and
    // replace the whole text instead of the last tag.
    completer->setWidget(editor);
    // Completes the tag being typed (the text after the last comma).
    connect(editor, &QLineEdit::textEdited, completer, [this, completer, model](const QString& text) {
      // For "work, ho" the last section is " ho", trimmed to "ho".
      const QString current = text.section(QLatin1Char(','), -1).trimmed();
      if (current.isEmpty()) return completer->popup()->hide();
      // The model receives only tags that match, before the prefix is set, so the row count tells
      // whether there is anything to show.
      model->setStringList(tokenFieldCompletionsForSubstring(current));
      completer->setCompletionPrefix(current);
      if (model->rowCount() > 0) completer->complete();
    });
    connect(completer, qOverload<const QString&>(&QCompleter::activated), editor, [editor](const QString& tag) {
      QString text = editor->text();
      const int comma = text.lastIndexOf(QLatin1Char(','));
      // Keeps everything up to the last comma. With "work, ho" and the choice "home", the comma is
      // at 4, left(5) gives "work," and the result is "work, home". Without a comma the choice
      // replaces the whole text.
      text = (comma < 0 ? QString() : text.left(comma + 1) + QLatin1Char(' ')) + tag;
      editor->setText(text);
    });
  }
  rows.push_back(tagCell_);

  attachmentCell_ = VTMAttachmentCell::cell();
  attachmentCell_->setTitle(tr("Attachments"));
  if (const auto attachments = item_ ? item_->attachments() : std::nullopt)
    for (const auto& attachment : *attachments) attachmentCell_->addSubcell(cellWithAttachment(attachment));
  addAttachmentView_ = VTMAddAttachmentView::loadFromNib();
  addAttachmentView_->setFixedHeight(55);
  addAttachmentView_->label()->setText(tr("Drop files here to attach them"));
  QPointer<VTItemDetailEditViewController> self(this);
  // The block is kept by the drop view, so it holds a guarded pointer: a call after the editor is
  // gone does nothing.
  addAttachmentView_->setAddBlock([self](const std::string& path) {
    if (self) self->addAttachmentWithPath(path);
  });
  // The drop area goes in last and stays last: addAttachmentWithPath() relies on this when it
  // inserts new cells one place before the end.
  attachmentCell_->addSubcell(addAttachmentView_);
  rows.push_back(attachmentCell_);

  reloadStackViewWithFields(rows);
}

void VTItemDetailEditViewController::showDefaultIcon() {
  itemIconView_->configureWithDomain(std::nullopt, ui_->titleLabel->text().toStdString(), itemClass());
}

void VTItemDetailEditViewController::titleDidChange() {
  markChanged();
  // Only a new item's icon follows the title as it is typed, and not once the user has chosen an
  // image, which this would otherwise cover.
  if (!item_ && !customIconWaitingToAdd_) showDefaultIcon();
}

void VTItemDetailEditViewController::watchTextField(QLineEdit* field) {
  if (field) connect(field, &QLineEdit::textEdited, this, [this] { markChanged(); });
}

void VTItemDetailEditViewController::watchTextView(QTextEdit* view) {
  if (!view) return;
  // Tab moves on to the next field instead of inserting a tab character.
  view->setTabChangesFocus(true);
  connect(view, &QTextEdit::textChanged, this, [this, view] {
    // Programmatic fills before the set-up ends do not count as edits.
    if (viewLoaded_ && view->document()->isModified()) markChanged();
  });
}

// ---- Rows ----

std::vector<VTMListCellView*> VTItemDetailEditViewController::reloadFields() {
  // The map refers to the rows without owning them; it is emptied so that no entry points at a row
  // from an earlier build.
  sectionFieldMap_.clear();
  std::vector<VTMListCellView*> rows;
  for (const std::string& section : availableSections()) {
    VTMListCellView* row = createFieldForSection(section);
    // A section without a row gets no map entry, which is how updateItem() knows to leave its
    // stored value alone.
    if (!row) continue;
    sectionFieldMap_[section] = row;
    rows.push_back(row);
  }
  return rows;
}

VTMListCellView* VTItemDetailEditViewController::existingFieldForSection(const std::string& section) const {
  auto found = sectionFieldMap_.find(section);
  return found == sectionFieldMap_.end() ? nullptr : found->second;
}

// Builds the row for "notes" or for a field name the item class lists, filled from the item if
// there is one. Answers null for any other section, or when there is no class.
VTMListCellView* VTItemDetailEditViewController::createFieldForSection(const std::string& section) {
  if (section == "notes") {
    auto* row = VTMLabeledCellWithTextView::editableCell();
    row->setTitle(tr("Notes"));
    row->setIconName(QStringLiteral("icon-notes"));
    row->placeholderTextField()->setText(tr("Write some notes here"));
    const auto notes = item_ ? item_->notes() : std::nullopt;
    row->setValue(qs(notes));
    // The placeholder is a separate widget over the text, so its visibility has to be set to match
    // the initial notes.
    row->placeholderTextField()->setVisible(!notes || notes->empty());
    watchTextView(row->contentTextView());
    return row;
  }
  const VTItemClass* kind = itemClass();
  const auto names = kind ? kind->possibleFieldNames() : std::nullopt;
  if (!names || std::find(names->begin(), names->end(), section) == names->end()) return nullptr;
  const auto labels = kind->localizedFieldNameMap().value_or(std::map<std::string, std::string>{});
  const auto placeholders = kind->localizedFieldPlaceholderMap().value_or(std::map<std::string, std::string>{});
  auto* row = VTMLabeledCellWithTextView::editableCell();
  // A field without a translated label shows its raw name, and one without a placeholder repeats
  // the title below.
  const QString title = labels.count(section) ? QString::fromStdString(labels.at(section)) : QString::fromStdString(section);
  row->setTitle(title);
  row->placeholderTextField()->setText(placeholders.count(section) ? QString::fromStdString(placeholders.at(section))
                                                                   : title);
  std::optional<std::string> value;
  // Stays absent for a new item, for an item without other fields and for a missing key; in each
  // case the row starts empty.
  if (item_)
    if (const auto fields = item_->otherFields())
      if (const orv::Value* found = fields->find(section)) value = found->stringValue();
  row->setValue(qs(value));
  watchTextView(row->contentTextView());
  return row;
}

// ---- Saving ----

QString VTItemDetailEditViewController::trimmedTitle() const {
  return QString::fromStdString(trimmed(ui_->titleLabel->text()));
}

// Copies the form into the given record, for both a new item and an existing one. It reads the
// widgets directly, so it has to run while the form still exists.
void VTItemDetailEditViewController::updateItem(VTItem& item) {
  if (auto* notes = existingFieldForSection("notes")) {
    const QString text = notes->value().value_or(QString());
    // Empty notes are stored as absent. Unlike the title and the class fields they are not
    // trimmed, so leading blanks and line breaks survive.
    item.setNotes(text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString()));
  }
  item.setTitle(trimmedTitle().toStdString());
  item.setSecurityLevel(selectedSlevelSegment() - 1);

  if (const VTItemClass* kind = itemClass()) {
    if (const auto names = kind->possibleFieldNames()) {
      // Only the fields this editor shows are replaced: a stored value the user never saw (a name without a
      // row here, or a key another version wrote) is kept.
      orv::Map fields = item.otherFields().value_or(orv::Map{});
      for (const std::string& name : *names) {
        VTMListCellView* row = existingFieldForSection(name);
        if (!row) continue;
        // A row that yields no value after trimming removes its key, so clearing a field deletes
        // the old value instead of leaving it behind.
        if (auto value = trimmedStringAllowsNil(row->value().value_or(QString()).toStdString()))
          fields.set(name, orv::Value(*value));
        else
          fields.erase(name);
      }
      item.setOtherFields(fields.empty() ? std::nullopt : std::optional<orv::Map>(std::move(fields)));
    }
  }

  std::vector<VTItemCustomField> custom;
  for (auto* row : customFields_) {
    const QString title = row->titleTextField()->text();
    const QString value = row->value().value_or(QString());
    // A row is dropped only when both parts are empty; a title without a value, or a value without
    // a title, is kept.
    if (title.isEmpty() && value.isEmpty()) continue;
    custom.emplace_back(title.toStdString(), value.toStdString(), row->sensitiveFieldButton()->isChecked());
  }
  item.setCustomFields(custom.empty() ? std::nullopt : std::optional(std::move(custom)));

  std::vector<std::string> tags;
  std::set<std::string> seen;
  for (const QString& token : tagCell_->tokenField()->tokens()) {
    const std::string tag = token.toStdString();
    // insert() reports false for a tag seen before, so the first occurrence wins and the order
    // typed is kept. The comparison heeds case: "work, Work, work" gives "work" and "Work".
    if (tag.empty() || !seen.insert(tag).second) continue;
    tags.push_back(tag);
  }
  item.setTags(tags.empty() ? std::nullopt : std::optional(std::move(tags)));

  // Without a change to the attachments the stored list is not touched at all.
  if (attachmentChanged_) {
    QN_log("VTItemDetailEditViewController", "Attachment changed");
    std::vector<VTAttachment> attachments;
    for (int i = 0; i < attachmentCell_->stackView()->count(); ++i) {
      QWidget* view = attachmentCell_->stackView()->itemAt(i)->widget();
      // The drop area sits in the same layout and fails this cast, which keeps it out of the list.
      // The order of the cells becomes the order of the attachments.
      auto* subcell = qobject_cast<VTMAttachmentItemSubcellViewEditable*>(view);
      if (subcell && subcell->attachment()) attachments.push_back(*subcell->attachment());
    }
    item.setAttachments(std::move(attachments));
  }
}

void VTItemDetailEditViewController::done() {
  loadViewIfNeeded();
  // Stops a second press of Done, or Return in a field, from starting another save while files are
  // still being sealed or after the editor has finished.
  if (finished_ || saving_) return;
  if (!allowsToComplete()) return;
  // Nothing was edited, so the editor closes without writing to the vault.
  if (!changed_) {
    finish(false, nullptr);
    return;
  }
  if (addedAttachments_.empty()) {
    startUpdatingItem();
    return;
  }
  auto vault = store();
  if (!vault) return;
  saving_ = true;
  spinner_ = QNASpinner::showSpinnerForView(this);
  spinner_->setText(tr("Encrypting…"));
  // Every added file is sealed, even after one failed; each error is shown; the item is written only when
  // all of them were sealed.
  struct Group {
    std::size_t pending = 0;
    bool failed = false;
  };
  auto group = std::make_shared<Group>();
  // The full count is set before the first file is handed over, so an early answer cannot bring it
  // to zero while others have yet to start. With three files it goes 3, 2, 1, 0 and only the third
  // answer goes on to the save.
  group->pending = addedAttachments_.size();
  const auto alive = lifetime_.weak();
  QPointer<VTItemDetailEditViewController> self(this);
  // The loop walks a copy, so it does not depend on the member staying unchanged while files are
  // handed to the vault.
  const std::vector<VTAttachment> toSeal = addedAttachments_;
  for (const VTAttachment& attachment : toSeal) {
    vault->addAttachment(attachment, [self, alive, group](const std::optional<orv::Error>& error) {
      orv::runOnMain(alive, [self, group, error] {
        if (!self) return;
        if (error) {
          group->failed = true;
          VTMShowError(self->window(), *error);
        }
        // Errors are shown as they arrive, but the spinner and the saving state stay until the
        // last answer is in.
        if (--group->pending > 0) return;
        self->saving_ = false;
        if (self->spinner_) {
          self->spinner_->hide();
          self->spinner_.reset();
        }
        // After a failure the form stays open with saving_ cleared, so Done can be pressed again.
        // addedAttachments_ is not emptied, and the next attempt hands over each of its files
        // again.
        if (!group->failed) self->startUpdatingItem();
      });
    });
  }
}

// Writes the item once its files are sealed, or directly when none were added. Both branches keep
// one order: the record, then the icon, then finish(), which has to be last because its handler
// may delete the editor.
void VTItemDetailEditViewController::startUpdatingItem() {
  auto vault = store();
  if (!vault) {
    QN_log("VTItemDetailEditViewController", "no vault to write the item into");
    return;
  }
  if (!item_) {
    const VTItemClass* kind = itemClass();
    if (!kind) return;
    std::shared_ptr<VTItem> created = kind->newItem();
    // The new item is filled in before it is added, so the vault receives a complete record and
    // not an empty one.
    updateItem(*created);
    vault->addItem(created);
    updateIcon(created);
    finish(true, created);
    return;
  }
  // The lambda reads the widgets through this, so the vault has to run it before finish() is
  // reached below.
  vault->updateItem(item_, [this](VTItem& record) { updateItem(record); });
  updateIcon(item_);
  finish(true, item_);
}

void VTItemDetailEditViewController::updateIcon(const std::shared_ptr<VTItem>& item) {
  auto vault = store();
  if (!vault || !item) return;
  // A removal outranks a waiting image, because removeCustomIcon() does not clear the image.
  // Choosing an image afterwards resets the flag, so the user's last action decides.
  if (customIconDeleted_) {
    vault->removeIconForItem(item);
  } else if (customIconWaitingToAdd_) {
    const QByteArray png = VTMItemIconProcessor::dataWithInputImage(*customIconWaitingToAdd_);
    // When the image yields no data the stored icon is left as it was.
    if (png.isEmpty()) return;
    if (auto stored = vault->setIconForItem(item, orv::Bytes(png.begin(), png.end())); !stored)
      VTMShowError(window(), stored.error());  // the item is saved; only its new icon is not
  }
}

void VTItemDetailEditViewController::finish(bool changed, const std::shared_ptr<VTItem>& item) {
  if (finished_) return;
  finished_ = true;
  // The handler usually removes and deletes the editor; nothing of it is touched afterwards.
  auto handler = completionHandler_;
  if (handler) handler(changed, item);
}

void VTItemDetailEditViewController::discard() {
  loadViewIfNeeded();
  // While files are being sealed, Cancel and Escape have no effect; the editor can be left again
  // once the answers are in.
  if (finished_ || saving_) return;
  if (!changed_) {
    finish(false, nullptr);
    return;
  }
  QNAAlert alert;
  alert.messageText = tr("Do you want to save the changes?");
  alert.informativeText = tr("The changes will be discarded if you don't save.");
  alert.buttonTitles = {tr("Save"), tr("Don't Save"), tr("Cancel")};
  alert.style = QNAAlert::Style::Warning;
  QPointer<VTItemDetailEditViewController> self(this);
  QNAPresenters::alerts().presentAlert(window(), alert, [self](int button) {
    if (!self) return;
    // The index follows the order of buttonTitles: 0 saves, 1 drops the changes, and any other
    // answer leaves the editor open. Saving goes through done(), which may still decline and keep
    // the form open.
    if (button == 0)
      self->done();
    else if (button == 1)
      self->finish(false, nullptr);
  });
}

// ---- Security level ----

QPushButton* VTItemDetailEditViewController::slevelSegmentButton(int segment) const {
  switch (segment) {
    case 0: return ui_->slevelSegment0;
    case 1: return ui_->slevelSegment1;
    case 2: return ui_->slevelSegment2;
    default: return nullptr;
  }
}

int VTItemDetailEditViewController::selectedSlevelSegment() const {
  for (int segment = 0; segment < 3; ++segment)
    if (slevelSegmentButton(segment)->isChecked()) return segment;
  return -1;
}

void VTItemDetailEditViewController::setSelectedSlevelSegment(int segment) {
  if (QPushButton* button = slevelSegmentButton(segment)) {
    button->setChecked(true);
    return;
  }
  // A level outside the three: no segment selected.
  for (int i = 0; i < 3; ++i) {
    // Qt does not let the checked button of an auto-exclusive group be unchecked, so exclusivity
    // is lifted for the moment and then restored.
    slevelSegmentButton(i)->setAutoExclusive(false);
    slevelSegmentButton(i)->setChecked(false);
    slevelSegmentButton(i)->setAutoExclusive(true);
  }
}

void VTItemDetailEditViewController::slevelDidChanged() { markChanged(); }

void VTItemDetailEditViewController::markSelectedSlevelSegment() {
  // A checked button differs from the others only by a shade of the button colour, which a dark palette
  // hardly shows: the selected level takes the selection colours, in every palette.
  const QPalette base = ui_->slevelSegmentedControl->palette();
  for (int segment = 0; segment < 3; ++segment) {
    QPushButton* button = slevelSegmentButton(segment);
    QPalette palette = base;
    if (button->isChecked()) {
      // The disabled group keeps its ordinary colours.
      for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, base.color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText, base.color(group, QPalette::HighlightedText));
      }
    }
    button->setPalette(palette);
  }
}

bool VTItemDetailEditViewController::eventFilter(QObject* watched, QEvent* event) {
  // Only watches and passes the event on. Without this the segments would keep colours computed
  // from the previous palette.
  if (watched == ui_->slevelSegmentedControl && event->type() == QEvent::PaletteChange) markSelectedSlevelSegment();
  return VTMFieldListViewController::eventFilter(watched, event);
}

// ---- Custom fields ----

VTMLabeledTextFieldCellViewCustomFieldEditable* VTItemDetailEditViewController::createCustomFieldCell() {
  auto* row = VTMLabeledTextFieldCellViewCustomFieldEditable::cell();
  watchTextField(row->titleTextField());
  watchTextView(row->contentTextView());
  connect(row->sensitiveFieldButton(), &QPushButton::clicked, this, [this] { valueChanged(); });
  row->actionButton()->setIcon(VTMFieldImage(QStringLiteral("button-remove"), this));
  // A minus sign stands in when the image cannot be found, so the button is never blank.
  if (row->actionButton()->icon().isNull()) row->actionButton()->setText(QStringLiteral("−"));
  row->actionButton()->setToolTip(tr("Remove Field"));
  row->actionButton()->setAccessibleName(tr("Remove Field"));
  row->setActionButtonHidden(false);
  QPointer<VTMLabeledTextFieldCellViewCustomFieldEditable> weakRow(row);
  connect(row->actionButton(), &QPushButton::clicked, this, [this, weakRow] {
    // The row is guarded because the connection belongs to this editor, while rows can be deleted
    // before it.
    if (weakRow) removeCustomField(weakRow);
  });
  return row;
}

// Does not call markChanged() itself: a row left empty is skipped by updateItem(), and typing in
// it marks the change.
void VTItemDetailEditViewController::addCustomField() {
  auto* row = createCustomFieldCell();
  customFields_.push_back(row);
  addViewToStackView(row);
  if (row->firstKeyView()) row->firstKeyView()->setFocus(Qt::OtherFocusReason);
}

void VTItemDetailEditViewController::loadCustomFieldsFromExistingItem() {
  customFields_.clear();
  const auto fields = item_ ? item_->customFields() : std::nullopt;
  if (!fields) return;
  for (const VTItemCustomField& field : *fields) {
    auto* row = createCustomFieldCell();
    row->titleTextField()->setText(qs(field.title()));
    row->setValue(qs(field.value()));
    // Clears the flag that watchTextView() looks at, so that a stored value just filled in is not
    // taken for the user's typing.
    row->contentTextView()->document()->setModified(false);
    // setChecked() does not emit clicked, so restoring the state does not run valueChanged().
    row->sensitiveFieldButton()->setChecked(field.sensitive());
    customFields_.push_back(row);
  }
}

void VTItemDetailEditViewController::removeCustomField(VTMLabeledTextFieldCellViewCustomFieldEditable* row) {
  markChanged();
  // Taken out of the list before the row goes away, because updateItem() walks this list and would
  // otherwise reach a deleted widget.
  customFields_.erase(std::remove(customFields_.begin(), customFields_.end(), row), customFields_.end());
  removeViewFromStackView(row);
  row->hide();
  // Deletion is deferred because this runs inside the click signal of the row's own button. Hiding
  // it makes the row vanish at once.
  row->deleteLater();
}

// ---- Attachments ----

VTMAttachmentItemSubcellViewEditable* VTItemDetailEditViewController::cellWithAttachment(const VTAttachment& attachment) {
  auto* cell = VTMAttachmentItemSubcellViewEditable::cell();
  cell->setAttachment(attachment);
  cell->setDelegate(this);
  cell->filenameLabel()->setText(qs(attachment.fileName()));
  cell->setIconForFileName(qs(attachment.fileName()));
  return cell;
}

// Only records the file and shows a cell for it; the vault gets it in done(). The attachment is
// kept twice, in the cell and in addedAttachments_, and the two copies are matched by their uuid.
void VTItemDetailEditViewController::addAttachmentWithPath(const std::string& path) {
  markChanged();
  attachmentChanged_ = true;
  const VTAttachment attachment = VTAttachment::attachmentWithPath(path);
  auto* layout = attachmentCell_->stackView();
  // One before the end keeps the drop area last: with two attachments the layout counts 3, so the
  // new cell goes to index 2.
  layout->insertWidget(std::max(0, layout->count() - 1), cellWithAttachment(attachment));
  attachmentCell_->updateGeometry();
  addedAttachments_.push_back(attachment);
  reloadStackViewWithFields(listCellViews());
}

// Button 0 renames the attachment and button 1 removes it; any other index does nothing.
void VTItemDetailEditViewController::attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView* cell,
                                                                           std::int64_t index) {
  if (!cell || !cell->attachment()) return;
  // The rename sheet answers later, when the cell or the whole editor may be gone, so its callback
  // holds guarded pointers to both.
  QPointer<VTMAttachmentItemSubcellView> subcell(cell);
  QPointer<VTItemDetailEditViewController> self(this);
  if (index == 0) {
    const QString current = qs(cell->attachment()->fileName());
    auto sheet = ZNMSheetModal::sheetModalWithTitle(
        tr("Rename Attachment"), current,
        [current](QLineEdit* field) {
          field->setText(current);
          field->setPlaceholderText(tr("New Name"));
        },
        tr("Rename"), [self, subcell](ZNMSheetModal& modal) {
          const QString name = modal.textField() ? modal.textField()->text() : QString();
          // An empty name is turned down with false and changes nothing.
          if (name.isEmpty()) return false;
          if (!self || !subcell || !subcell->attachment()) return true;
          VTAttachment renamed = *subcell->attachment();
          renamed.setFileName(name.toStdString());
          subcell->setAttachment(renamed);
          subcell->filenameLabel()->setText(name);
          // An attachment just added also has a copy waiting to be sealed, which needs the same
          // name. One that was already stored matches nothing here, and its cell alone carries the
          // new name to updateItem().
          for (VTAttachment& added : self->addedAttachments_)
            if (added.uuid() == renamed.uuid()) added.setFileName(renamed.fileName());
          self->markChanged();
          self->attachmentChanged_ = true;
          return true;
        });
    sheet->addButtonWithTitle(tr("Cancel"), nullptr, true);
    QNAPresenters::sheets().presentSheet(window(), sheet);
    return;
  }
  if (index == 1) {
    markChanged();
    attachmentChanged_ = true;
    const auto uuid = cell->attachment()->uuid();
    // A file added in this session and removed again is no longer handed to the vault. For a
    // stored attachment this finds nothing; dropping its cell is enough, as updateItem() rebuilds
    // the list from the cells.
    addedAttachments_.erase(std::remove_if(addedAttachments_.begin(), addedAttachments_.end(),
                                           [&uuid](const VTAttachment& added) { return added.uuid() == uuid; }),
                            addedAttachments_.end());
    attachmentCell_->stackView()->removeWidget(cell);
    cell->hide();
    // Deferred, since the call may come from a button inside this very cell.
    cell->deleteLater();
    attachmentCell_->updateGeometry();
    reloadStackViewWithFields(listCellViews());
  }
}

// ---- Tags ----

QStringList VTItemDetailEditViewController::tokenFieldCompletionsForSubstring(const QString& substring) const {
  QStringList result;
  auto vault = store();
  if (!vault) return result;
  // Both sides are lowered, so "Ho" finds "home". An empty prefix would match every tag; the
  // caller in viewDidLoad() filters that out beforehand.
  const QString prefix = substring.toLower();
  for (const std::string& tag : vault->allTags()) {
    const QString text = QString::fromStdString(tag);
    if (text.toLower().startsWith(prefix)) result << text;
  }
  return result;
}

// ---- Custom icon ----

bool VTItemDetailEditViewController::itemIconViewWillAcceptDropImage(VTItemIconView* view, const QImage& image) {
  (void)view;
  markChanged();
  customIconWaitingToAdd_ = image;
  // Choosing an image cancels an earlier removal, which updateIcon() would otherwise carry out
  // instead.
  customIconDeleted_ = false;
  if (removeCustomIconMenuItem_) removeCustomIconMenuItem_->setEnabled(true);
  itemIconView_->configureWithImage(image);
  return true;
}

void VTItemDetailEditViewController::selectCustomIcon() {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFile;
  options.title = tr("Select Custom Icon…");
  QStringList patterns;
  // The filter is built from the formats Qt can read here, for example "png" becomes "*.png".
  for (const QByteArray& format : QImageReader::supportedImageFormats())
    patterns << QStringLiteral("*.%1").arg(QString::fromLatin1(format));
  options.nameFilters = {tr("Images (%1)").arg(patterns.join(QLatin1Char(' ')))};
  QPointer<VTItemDetailEditViewController> self(this);
  QNAPresenters::fileChoosers().chooseFile(window(), options, [self](std::optional<std::string> path) {
    if (!self || !path) return;
    const QImage image(QString::fromStdString(*path));
    // A file that cannot be decoded is ignored, and neither the current icon nor the changed state
    // is touched.
    if (image.isNull()) return;
    self->itemIconViewWillAcceptDropImage(self->itemIconView_, image);
  });
}

void VTItemDetailEditViewController::removeCustomIcon() {
  markChanged();
  // Only sets a flag; the stored icon is removed in updateIcon() after the item is saved, so
  // leaving without saving keeps it.
  customIconDeleted_ = true;
  if (removeCustomIconMenuItem_) removeCustomIconMenuItem_->setEnabled(false);
  showDefaultIcon();
}

// ---- Widgets and members ----

QLineEdit* VTItemDetailEditViewController::titleField() const { return ui_->titleLabel; }
// These accessors lend out widgets that the form owns; the pointers are good only as long as the
// editor exists.
QWidget* VTItemDetailEditViewController::slevelSegmentedControl() const { return ui_->slevelSegmentedControl; }
QPushButton* VTItemDetailEditViewController::addFieldButton() const { return ui_->addFieldButton; }
QPushButton* VTItemDetailEditViewController::actionButton2() const { return ui_->actionButton2; }
QPushButton* VTItemDetailEditViewController::autoFillOptionButton() const { return ui_->autoFillOptionButton; }
QPushButton* VTItemDetailEditViewController::saveButton() const { return ui_->saveButton; }
QPushButton* VTItemDetailEditViewController::cancelButton() const { return ui_->cancelButton; }
QScrollArea* VTItemDetailEditViewController::scrollView() const { return ui_->scrollView; }
