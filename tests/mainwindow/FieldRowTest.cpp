// Field rows: masking, revealing through the owner's verification, the Alt key, hover copy with the concealed
// markers, the bank-card code row and the text-view row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

#include "mainwindow/StripTestSupport.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "shell/VTMWindowHelpers.h"

namespace {

// A top-level window holding one row at a usable width.
template <typename Row>
struct Shown {
  // The row becomes a child of window, which deletes it on destruction, so a test must not delete
  // the row itself.
  explicit Shown(Row* shownRow) : row(shownRow) {
    row->setParent(&window);
    window.resize(480, 120);
    // No layout manages the row, so it gets its size here: its own height constraint, or 80 if it
    // has none.
    row->setGeometry(0, 0, 480, row->heightConstraint().value_or(80));
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  QWidget window;
  Row* row;
};

QString clipboardText() { return QApplication::clipboard()->text(); }
bool clipboardConcealed() {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  // The marker must hold exactly "true"; its mere presence is not enough.
  return data && data->data(QString::fromLatin1(kVTMConcealedType)) == QByteArray("true");
}
// setText replaces the whole clipboard content, so a concealed marker from an earlier copy goes
// too. The known text lets a test tell "nothing was copied" from "an empty value was copied".
void clearClipboard() { QApplication::clipboard()->setText(QStringLiteral("untouched")); }


// A verification the test answers later; records each request.
struct ScriptedVerification {
  // Completions not yet answered, oldest first.
  std::vector<std::function<void(bool)>> pending;
  VTMRevealSensitiveValueBlock block() {
    // The block captures this, so the object must stay alive and in place for as long as a row may
    // ask.
    return [this](std::function<void(bool)> completion) { pending.push_back(std::move(completion)); };
  }
  void answer(bool ok) {
    // Needs at least one pending request, since front() on an empty vector is undefined. The
    // completion leaves the list before it runs, so a further request made from inside it would
    // not be mixed up with this one.
    auto completion = pending.front();
    pending.erase(pending.begin());
    completion(ok);
  }
};

void pressAlt(bool down) {
  QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Alt,
                  down ? Qt::AltModifier : Qt::NoModifier);
  // The event goes to the focused widget, or to the application object if there is none. No row is
  // addressed directly, so the rows have to notice Alt wherever the focus is.
  QApplication::sendEvent(qApp->focusWidget() ? static_cast<QObject*>(qApp->focusWidget()) : qApp, &event);
}

}  // namespace

TEST(FieldRowTest, MaskedRowShowsBulletsByLengthOrTheFixedMask) {
  struct Case {
    QString value;
    bool realLength;
    QString shown;
  };
  // Eleven characters, so the real-length mask (11 bullets) cannot be mistaken for the fixed one
  // (12).
  const QString eleven = QStringLiteral("hunter2hunt");
  // The umlaut case has 8 characters but 10 UTF-8 bytes, so 8 bullets show that characters are
  // counted. An empty value masked by real length shows nothing.
  const std::vector<Case> cases{
      {eleven, true, QString(11, QChar(0x2022))},
      {eleven, false, QString(12, QChar(0x2022))},
      {QString(), true, QString()},
      {QStringLiteral("pässwörd"), true, QString(8, QChar(0x2022))},
  };
  for (const Case& c : cases) {
    auto* row = VTMMaskedLabeledTextFieldCellView::cell();
    // This row has no parent window to delete it, so the test owns it.
    std::unique_ptr<VTMMaskedLabeledTextFieldCellView> owner(row);
    row->setMaskedStringWithRealLength(c.realLength);
    row->setSensitiveValue(c.value);
    EXPECT_EQ(row->contentTextField()->text(), c.shown) << c.value.toStdString();
    // The extra parentheses are needed because the commas inside the braces would otherwise split
    // the macro's arguments.
    EXPECT_EQ(row->segmentedButtonTitles(), (QStringList{QStringLiteral("Copy"), QStringLiteral("Reveal")}));
    EXPECT_FALSE(row->segmentedButton()->isSuppressed()) << "even an empty secret offers Copy and Reveal";
    // setRevealed switches the state directly, without a click. The second button then changes
    // from Reveal to Hide while Copy stays first, so index 1 works as the toggle in the tests
    // below.
    row->setRevealed(true);
    EXPECT_EQ(row->contentTextField()->text(), c.value);
    EXPECT_EQ(row->segmentedButtonTitles(), (QStringList{QStringLiteral("Copy"), QStringLiteral("Hide")}));
  }
}

TEST(FieldRowTest, ProtectedRowAsksBeforeCopyAndRevealAndIgnoresAlt) {
  Shown shown(VTMMaskedLabeledTextFieldCellView::cell());
  auto* row = shown.row;
  ScriptedVerification verification;
  row->setTitle(QStringLiteral("Password"));
  row->setSensitiveValue(QStringLiteral("s3cret"));
  // Setting this block is what makes the row protected: from here Copy on a hidden value and
  // Reveal both wait for an answer.
  row->setRevealSensitiveValueBlock(verification.block());
  clearClipboard();

  clickStripButton(row->segmentedButton(), 0);  // Copy while hidden: asks first
  // ASSERT rather than EXPECT, because answer() must not run on an empty list.
  ASSERT_EQ(verification.pending.size(), 1u);
  verification.answer(false);
  EXPECT_EQ(clipboardText(), QStringLiteral("untouched"));
  // A refusal is not remembered: the next click asks again, and this time the copy goes through.
  clickStripButton(row->segmentedButton(), 0);
  verification.answer(true);
  EXPECT_EQ(clipboardText(), QStringLiteral("s3cret"));
  EXPECT_TRUE(clipboardConcealed());
  EXPECT_FALSE(row->revealed()) << "copying does not reveal";

  pressAlt(true);
  EXPECT_FALSE(row->revealed()) << "a protected value never shows with Alt";
  pressAlt(false);

  clickStripButton(row->segmentedButton(), 1);  // Reveal asks
  // The earlier requests were answered and removed, so exactly one here also shows that pressing
  // Alt asked for nothing; otherwise there would be two.
  ASSERT_EQ(verification.pending.size(), 1u);
  verification.answer(true);
  EXPECT_TRUE(row->revealed());
  EXPECT_EQ(row->contentTextField()->text(), QStringLiteral("s3cret"));
  // The clipboard still holds "s3cret" from the first copy, so it is reset to make the next check
  // prove a new one.
  clearClipboard();
  clickStripButton(row->segmentedButton(), 0);  // once revealed, Copy asks nothing
  EXPECT_TRUE(verification.pending.empty());
  EXPECT_EQ(clipboardText(), QStringLiteral("s3cret"));
  // Hiding needs no answer: the value is covered as soon as the click returns.
  clickStripButton(row->segmentedButton(), 1);  // Hide at once
  EXPECT_FALSE(row->revealed());
}

TEST(FieldRowTest, AltRevealsEveryUnprotectedRowWhileHeld) {
  // Three rows in three windows, driven by a single key event each way.
  Shown first(VTMMaskedLabeledTextFieldCellView::cell());
  Shown second(VTMMaskedLabeledTextFieldCellView::cell());
  Shown guarded(VTMMaskedLabeledTextFieldCellView::cell());
  for (auto* row : {first.row, second.row, guarded.row}) row->setSensitiveValue(QStringLiteral("abc"));
  // This verification would approve at once, so the row staying hidden shows that Alt does not
  // reveal a protected row, not that an answer was outstanding.
  guarded.row->setRevealSensitiveValueBlock([](std::function<void(bool)> done) { done(true); });
  second.row->setRevealed(true);  // revealed by its button before Alt went down

  pressAlt(true);
  EXPECT_TRUE(first.row->revealed());
  EXPECT_TRUE(second.row->revealed());
  EXPECT_FALSE(guarded.row->revealed());
  pressAlt(false);
  EXPECT_FALSE(first.row->revealed());
  EXPECT_FALSE(second.row->revealed()) << "releasing Alt hides whichever way it was revealed";
}

namespace {
struct RecordingDelegate : VTMListCellViewDelegate {
  std::vector<std::int64_t> clicks;
  void listCellDidClickButtonAtIndex(VTMListCellView*, std::int64_t index) override { clicks.push_back(index); }
};
}  // namespace

TEST(FieldRowTest, PlainRowCopiesConcealedAndHidesCopyWithoutValue) {
  Shown shown(VTMLabeledTextFieldCellView::cell());
  auto* row = shown.row;
  row->setValue(QStringLiteral("4111 1111"));
  // The shown text has a space for reading, the copied one has not, so the check can tell which
  // was used.
  row->setPasteboardValue(QStringLiteral("41111111"));
  clearClipboard();
  clickStripButton(row->segmentedButton(), 0);
  EXPECT_EQ(clipboardText(), QStringLiteral("41111111")) << "the pasteboard value, not the shown text";
  EXPECT_TRUE(clipboardConcealed());

  // An empty value hides the button, and setting a value again must bring it back.
  row->setValue(QString());
  EXPECT_FALSE(row->segmentedButton()->isVisible());
  row->setValue(QStringLiteral("again"));
  EXPECT_TRUE(row->segmentedButton()->isVisible());

  RecordingDelegate delegate;
  row->setDelegate(&delegate);
  // Without this reset the number copied earlier would still be there, and the check for an
  // untouched clipboard would fail.
  clearClipboard();
  clickStripButton(row->segmentedButton(), 0);
  EXPECT_EQ(delegate.clicks, std::vector<std::int64_t>{0}) << "with a delegate even Copy goes to it";
  EXPECT_EQ(clipboardText(), QStringLiteral("untouched"));
}

TEST(FieldRowTest, MaskedRowHandsOwnerButtonsToTheDelegate) {
  Shown shown(VTMMaskedLabeledTextFieldCellView::cell());
  auto* row = shown.row;
  RecordingDelegate delegate;
  row->setDelegate(&delegate);
  row->setSensitiveValue(QStringLiteral("v"));
  // Indexes 0 and 1 are the row's own buttons; index 2 is the one added by the owner.
  row->setSegmentedButtonTitles({QStringLiteral("Copy"), QStringLiteral("Reveal"), QStringLiteral("Fill")});
  // Revealing changes the title at index 1, which must not drop the one at index 2. value(2) gives
  // an empty string for a shorter list, so a lost button fails the comparison without reading past
  // the end.
  row->setRevealed(true);
  EXPECT_EQ(row->segmentedButtonTitles()->value(2), QStringLiteral("Fill")) << "owner buttons survive a redraw";
  clickStripButton(row->segmentedButton(), 2);
  EXPECT_EQ(delegate.clicks, std::vector<std::int64_t>{2});
}

TEST(FieldRowTest, BankCardRowCopiesExpiryAndGuardsTheCode) {
  Shown shown(VTMBankCardCodeLabeledTextField::cell());
  auto* row = shown.row;
  ScriptedVerification verification;
  row->monthTextField()->setText(QStringLiteral("03"));
  row->yearTextField()->setText(QStringLiteral("2027"));
  row->setCvv(QStringLiteral("123"));
  // Protects only the code: expiry copies below leave the pending list empty.
  row->setRevealSensitiveValueBlock(verification.block());
  EXPECT_EQ(row->cvvTextField()->text(), QString(3, QChar(0x2022)));
  EXPECT_EQ(row->expiryButtons()->buttonTitles(), (QStringList{QStringLiteral("Copy Month"), QStringLiteral("Copy Year")}));

  // Index 1 is the year and 0 the month. Copying the year first and then the month gives the
  // clipboard a different text each time, so each check proves its own click.
  clickStripButton(row->expiryButtons(), 1);
  EXPECT_EQ(clipboardText(), QStringLiteral("2027"));
  EXPECT_TRUE(clipboardConcealed());
  clickStripButton(row->expiryButtons(), 0);
  EXPECT_EQ(clipboardText(), QStringLiteral("03"));
  EXPECT_TRUE(verification.pending.empty()) << "month and year copy without verification";

  clickStripButton(row->cvvButtons(), 1);
  verification.answer(true);
  EXPECT_EQ(row->cvvTextField()->text(), QStringLiteral("123"));
  EXPECT_EQ(row->cvvButtons()->buttonTitles().value(1), QStringLiteral("Hide"));
  // Nothing answers a request here, so if Copy still asked, the clipboard would keep "03". Getting
  // "123" shows that a revealed code copies directly.
  clickStripButton(row->cvvButtons(), 0);
  EXPECT_EQ(clipboardText(), QStringLiteral("123"));

  // Owned by the test, as this row is not placed in a window.
  std::unique_ptr<VTMBankCardCodeLabeledTextField> editable(VTMBankCardCodeLabeledTextField::editableCell());
  EXPECT_EQ(editable->expiryView(), nullptr);
  EXPECT_EQ(editable->expiryButtons(), nullptr);
  EXPECT_EQ(editable->cvvButtons(), nullptr) << "no expiry view connected: no hover buttons at all";
  EXPECT_FALSE(editable->monthTextField()->isReadOnly());
}

TEST(FieldRowTest, TextViewRowGrowsWithItsLinesAndPastesPlainText) {
  Shown shown(VTMLabeledCellWithTextView::editableCell());
  auto* row = shown.row;
  row->placeholderTextField()->setText(QStringLiteral("Notes"));
  row->setValue(QString());
  EXPECT_TRUE(row->placeholderTextField()->isVisible());
  // Height of the empty row, the baseline for the growth checks. Each measurement uses the same
  // width of 480, so the difference comes from the number of lines and not from another wrap
  // width.
  const int empty = row->heightForWidth(480);

  // Offers the same words as HTML and as plain text, as a copy from a browser would.
  QMimeData rich;
  rich.setHtml(QStringLiteral("<b>bold</b> text"));
  rich.setText(QStringLiteral("bold text"));
  row->contentTextView()->insertFromMimeData(&rich);
  EXPECT_EQ(row->value(), QStringLiteral("bold text"));
  // Qt writes bold text as font-weight:700 in its HTML, so its absence shows that the formatting
  // was dropped. The text comparison alone could not show that.
  EXPECT_FALSE(row->contentTextView()->toHtml().contains(QStringLiteral("font-weight:700")));
  EXPECT_FALSE(row->placeholderTextField()->isVisible());

  row->setValue(QStringLiteral("one\ntwo\nthree\nfour"));
  const int four = row->heightForWidth(480);
  row->setValue(QStringLiteral("one\ntwo\nthree\nfour\nfive\nsix"));
  EXPECT_GT(four, empty);
  EXPECT_GT(row->heightForWidth(480), four);
}

namespace {

// The one-time code's bar shows how much of the period has gone, on a light and on a dark desktop palette
// (the dark one of qt6ct's "darker" scheme): its filled part stands out from its groove.
TEST(OTPRowTest, TheBarsFilledPartShowsInLightAndDark) {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x42, 0x42, 0x45));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x3d, 0x3d, 0x3d));
  dark.setColor(QPalette::Button, QColor(0x42, 0x42, 0x45));
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::Highlight, QColor(0x12, 0x60, 0x8a));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Light, QColor(0x97, 0x97, 0x97));
  dark.setColor(QPalette::Midlight, QColor(0x5e, 0x5c, 0x5b));
  dark.setColor(QPalette::Mid, QColor(0x4a, 0x49, 0x47));
  dark.setColor(QPalette::Dark, QColor(0x30, 0x2f, 0x2e));
  dark.setColor(QPalette::Shadow, QColor(0x22, 0x20, 0x20));
  for (const QPalette& palette : {QPalette(QApplication::palette()), dark}) {
    QWidget host;
    // Set on the host only; the row and its bar inherit it as children.
    host.setPalette(palette);
    host.resize(400, 40);
    auto* row = VTMLabeledTextFieldCellViewOTP::cell(&host);
    row->setGeometry(0, 0, 400, 40);
    row->setValue(QStringLiteral("123456"));
    row->progressIndicator()->setRange(0, 3000);
    row->setProgressValue(15, false);
    host.show();
    // Lets pending layout and show events run, so the bar has its real width before it is
    // measured.
    QApplication::processEvents();
    QProgressBar* bar = row->progressIndicator();
    // On a bar that was never laid out, the two sample points would nearly coincide, so the test
    // stops here.
    ASSERT_GT(bar->width(), 20);
    const QImage image = bar->grab().toImage();
    // Samples at a quarter and three quarters of the width, halfway down: for a 200 pixel bar x is
    // 50 and 150. The first must fall in the filled part and the second in the groove.
    const QColor filled = image.pixelColor(bar->width() / 4, bar->height() / 2);
    const QColor groove = image.pixelColor(bar->width() * 3 / 4, bar->height() / 2);
    // Sums the difference over red, green and blue, so the range is 0 to 765. For scale, the dark
    // palette's Highlight and Base differ by 43 + 35 + 77 = 155, while 20 in each channel gives 60
    // and just fails.
    const int difference = std::abs(filled.red() - groove.red()) + std::abs(filled.green() - groove.green()) +
                           std::abs(filled.blue() - groove.blue());
    EXPECT_GT(difference, 60) << "window lightness " << palette.color(QPalette::Window).lightness() << ": filled "
                              << filled.name().toStdString() << ", groove " << groove.name().toStdString();
  }
}

}  // namespace
