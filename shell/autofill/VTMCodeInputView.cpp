#include "shell/autofill/VTMCodeInputView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QRegularExpression>

#include "ui_VTMCodeInputView.h"

namespace {
// A scanner's integer, read completely: leading white space, an optional sign, digits.
bool readsAsInteger(const QString& text) {
  static const QRegularExpression integer(QStringLiteral("^\\s*[+-]?[0-9]+$"));
  return integer.match(text).hasMatch();
}
}  // namespace

VTMCodeInputTextView::VTMCodeInputTextView(QWidget* parent) : QLineEdit(parent) {
  setObjectName(QStringLiteral("textView"));
  setAccessibleName(tr("Pairing Code"));
  setFrame(false);
  // No background, the label's text colour; pieces arrive only through insertText.
  setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("background: transparent;"));
  setContextMenuPolicy(Qt::NoContextMenu);
  setDragEnabled(false);
  setAcceptDrops(false);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(29);
  font.setWeight(QFont::Medium);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 20.3);
  setFont(font);
}

bool VTMCodeInputTextView::acceptsInsertion(const QString& current, const QString& text) {
  if (text.isEmpty()) return true;
  if (current.size() >= VTMCodeInputView::kCodeLength) return false;
  return readsAsInteger(text);
}

bool VTMCodeInputTextView::insertText(const QString& text) {
  // A selection is replaced, so it does not count as present.
  QString remaining = this->text();
  if (hasSelectedText()) remaining.remove(selectionStart(), selectedText().size());
  if (!acceptsInsertion(remaining, text)) {
    QApplication::beep();
    return false;
  }
  insert(text);
  return true;
}

bool VTMCodeInputTextView::event(QEvent* event) {
  // Paste goes through the rules like typing; the line edit's own shortcut would bypass them.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->matches(QKeySequence::Paste)) {
      event->accept();
      return true;
    }
  }
  return QLineEdit::event(event);
}

void VTMCodeInputTextView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Paste)) {
    insertText(QApplication::clipboard()->text());
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The code answers by itself at six characters; Return before that is refused here, so that it does not
    // press the sheet's only button (Cancel).
    QApplication::beep();
    event->accept();
    return;
  }
  const QString text = event->text();
  const bool printable = !text.isEmpty() && text.at(0).isPrint() &&
                         !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (printable) {
    insertText(text);
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

VTMCodeInputView::VTMCodeInputView(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::VTMCodeInputView>()) {
  ui_->setupUi(this);
  textView_ = new VTMCodeInputTextView(this);
  textView_->setGeometry(1, 2, 320, 40);
  setFocusProxy(textView_);
  connect(textView_, &QLineEdit::textChanged, this, [this] { textDidChange(); });
}

VTMCodeInputView::~VTMCodeInputView() = default;

QString VTMCodeInputView::code() const { return textView_->text(); }

void VTMCodeInputView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  textView_->setFocus(event->reason());
}

void VTMCodeInputView::textDidChange() {
  if (textView_->text().size() != kCodeLength || !inputEnoughHandler_) return;
  auto handler = std::move(inputEnoughHandler_);
  inputEnoughHandler_ = nullptr;
  handler(*this);
}
