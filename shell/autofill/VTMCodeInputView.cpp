#include "shell/autofill/VTMCodeInputView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpression>

#include "ui_VTMCodeInputView.h"

namespace {
constexpr double kLetterSpacing = 20.3;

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
  font.setLetterSpacing(QFont::AbsoluteSpacing, kLetterSpacing);
  setFont(font);
  // Centred: the spacing follows every digit, the last one too, so as much room on the left balances it.
  setAlignment(Qt::AlignCenter);
  setTextMargins(static_cast<int>(kLetterSpacing), 0, 0, 0);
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
  textView_->installEventFilter(this);  // its focus changes the box's colour
  connect(textView_, &QLineEdit::textChanged, this, [this] { textDidChange(); });
}

void VTMCodeInputView::paintEvent(QPaintEvent*) {
  // The field's box, always drawn, so the place to type shows before the keyboard is there.
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const bool focused = textView_->hasFocus();
  const QColor border = focused ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
  painter.setPen(QPen(border, focused ? 2 : 1));
  painter.setBrush(palette().color(QPalette::Base));
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

bool VTMCodeInputView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == textView_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  return QWidget::eventFilter(watched, event);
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
