// The login editor and its one-time-password row on a fixture vault: the domain check and what it stores,
// one-time passwords from an otpauth URL, a Base32 code and a QR image (codes checked against oathtool), the
// checks at save, the password generator, the AutoFill options, linking an application through its desktop
// entry, taking a password item's fields, and the password history sheet.
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <QCheckBox>
#include <QClipboard>
#include <QMimeData>
#include <QTableWidget>

#include <filesystem>
#include <fstream>

#include "mainwindow/EditorTestSupport.h"
#include "mainwindow/editors/VTMPasswordHistoryViewController.h"
#include "mainwindow/editors/VTMQRCodeReader.h"
#include "kit/QNDate.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"
#include "shell/VTMWindowHelpers.h"
#include "vault/VTOneTimePassword.h"
#include "vault/VTUserDefaults.h"

using namespace mw_test;

namespace {

// Drives the login editor, its sheets and the login pane on a fixture vault, and judges the
// outcome by what the store holds afterwards. An editor is made on the fixture login or on no
// item, its fields are typed into or its sheets answered by button index, and done() checks and
// saves. The saved item is then read back from the store. Alerts, sheets, chooser requests and
// completions pile up in recorders of the base fixture, so the tests compare counts before and
// after or look at the last entry. Sheet buttons are followed by drain(), because the closing and
// the next sheet are checked only after pending events have run.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// A QR code of the text, as ZXing's writer draws it, on a white image with a margin.
QImage qrImage(const std::string& text, int size = 240) {
  ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
  // Four modules is the quiet zone the QR standard asks for around a symbol; with less, a reader
  // may not find the code.
  writer.setMargin(4);
  const ZXing::BitMatrix matrix = writer.encode(text, size, size);
  // The image takes its size from the matrix, not from the size argument, because the writer may
  // return a larger matrix when the text needs more modules than the pixels asked for.
  QImage image(matrix.width(), matrix.height(), QImage::Format_RGB32);
  for (int y = 0; y < matrix.height(); ++y)
    for (int x = 0; x < matrix.width(); ++x) image.setPixel(x, y, matrix.get(x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  return image;
}

// Computes the expected code with an independent program, for a Base32 secret (-b) at a fixed Unix
// time (-N @seconds). The arguments are joined without quoting, so the secret must hold no blanks:
// pass kSecret, not its grouped form. The trailing newline is cut off, so that the result compares
// equal to a bare code.
std::string oathtool(const std::string& secret, std::int64_t seconds) {
  std::string code = orv::test::runCommand("oathtool --totp -b -N @" + std::to_string(seconds) + " " + secret);
  while (!code.empty() && code.back() == '\n') code.pop_back();
  return code;
}

// Writes the bytes unchanged, replaces a file already at that path and creates the missing
// directories above it. The stream closes on return, so the caller finds the whole content on
// disk.
std::string writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
  return path.string();
}

// The helpers and the temporary directory are public because the case table of the
// one-time-password test holds lambdas that reach them through a LoginEditorTest reference. A test
// body belongs to a derived class, and C++ refuses it protected members through a reference to the
// base.
class LoginEditorTest : public EditorTestBase {
 public:
  VTMLoginItemDetailEditViewController* editLogin() { return makeEditor<VTMLoginItemDetailEditViewController>(items.login); }
  // Gives null if the stored item is of another kind. The tests use the result without a check, so
  // items.login has to stay a login.
  std::shared_ptr<VTLoginItem> storedLogin() { return std::dynamic_pointer_cast<VTLoginItem>(stored(items.login)); }

  // Opens the configuration sheet, then the URL (button 1) or code (button 2) sheet, and presses OK with the
  // text; returns the text sheet.
  std::shared_ptr<ZNMSheetModal> enterOTP(VTMLoginItemDetailEditViewController* editor, int button, const QString& text) {
    editor->addOTP();
    auto config = editor->otpModal();
    // EXPECT followed by a plain return, since gtest's ASSERT macros work only in functions that
    // return void. Callers get null when one of the two sheets did not appear.
    EXPECT_TRUE(config);
    if (!config) return nullptr;
    config->actionButtonPressed(button);
    drain();
    // The configuration sheet has to be gone before the text sheet counts as open: one replaces
    // the other, they do not stack.
    EXPECT_FALSE(editor->otpModal());
    auto sheet = editor->textModal();
    EXPECT_TRUE(sheet);
    if (!sheet) return nullptr;
    sheet->textField()->setText(text);
    sheet->actionButtonPressed(0);
    drain();
    // The sheet is returned whether the text was accepted or refused, so a caller can check that a
    // refused one is still on screen.
    return sheet;
  }

  // gtest builds a new fixture object for each test, so files written by one test are not met by
  // the next.
  orv::test::TempDir files;
};

}  // namespace

// Runs each typed text through a fresh editor and a save. An accepted text must complete once
// without an alert; a refused one must raise exactly one alert, complete nothing and leave the
// stored list as it was.
TEST_F(LoginEditorTest, DomainsAreCheckedAndStoredInTheirAcceptedForm) {
  struct Case {
    QString typed;
    std::optional<std::vector<std::string>> stored;  // nullopt: refused
    QString refusedPart;
  };
  using V = std::vector<std::string>;
  // Scheme, path and query are dropped. A port stays unless it is the scheme's default: 8443 is
  // kept after https, while 80 after http and 443 after https go. The full-width comma U+FF0C
  // separates like the plain one. A trailing comma is ignored, but an empty entry between two
  // commas is refused, with nothing after "Invalid Domain: ". Empty input stores an empty list,
  // which is not the same as no list.
  const std::vector<Case> cases{
      {QStringLiteral("example.com:8080"), V{"example.com:8080"}, {}},
      {QStringLiteral("https://www.example.com/path?q=1"), V{"www.example.com"}, {}},
      {QStringLiteral("https://example.com:8443/login"), V{"example.com:8443"}, {}},
      {QStringLiteral("http://example.com:80/a, https://example.org:443"), V{"example.com", "example.org"}, {}},
      {QStringLiteral("a.example.com, b.example.com,"), V{"a.example.com", "b.example.com"}, {}},
      {QStringLiteral("a.example.com\uFF0Cb.example.com"), V{"a.example.com", "b.example.com"}, {}},
      {QString(), V{}, {}},
      {QStringLiteral("a.example.com,,b.example.com"), std::nullopt, QString()},
      {QStringLiteral("good.example.com, not a domain"), std::nullopt, QStringLiteral("not a domain")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    // The cases share one recorder; without this the completion of an earlier case would be
    // counted again.
    completions.clear();
    // Read anew for each case, because accepted cases change the stored list. The refused cases at
    // the end start from the empty list that the case before them saved.
    const auto before = storedLogin()->domains();
    auto* editor = editLogin();
    typeInto(editor->domainField()->contentTextField(), c.typed);
    const std::size_t asked = alerts->presented().size();
    editor->done();
    if (c.stored) {
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(storedLogin()->domains(), c.stored);
      EXPECT_EQ(alerts->presented().size(), asked);
    } else {
      EXPECT_TRUE(completions.empty());
      // Fatal on purpose: the next checks read the last alert, which would be an older one if none
      // had been added.
      ASSERT_EQ(alerts->presented().size(), asked + 1);
      // Only the offending entry is named, without the blank after the comma: "good.example.com,
      // not a domain" reports "not a domain".
      EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Invalid Domain: %1").arg(c.refusedPart));
      EXPECT_EQ(alerts->presented().back().informativeText, QStringLiteral("Please input valid domains here."));
      EXPECT_EQ(storedLogin()->domains(), before);
    }
  }
}

// Five ways of entry must lead to the same codes. The stored texts differ: a URL loses the blanks
// around it, while a code keeps its grouping blanks and is not turned into a URL.
TEST_F(LoginEditorTest, OneTimePasswordFromUrlCodeOrQRImageGivesOathtoolsCodes) {
  const std::string url = std::string("otpauth://totp/Shop:bob?secret=") + kSecret + "&issuer=Shop";
  struct Case {
    const char* name;
    std::function<void(LoginEditorTest&, VTMLoginItemDetailEditViewController*)> enter;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"URL sheet", [url](LoginEditorTest& t, VTMLoginItemDetailEditViewController* e) { t.enterOTP(e, 1, QString::fromStdString("  " + url + " ")); }, url},
      {"code sheet, grouped", [](LoginEditorTest& t, VTMLoginItemDetailEditViewController* e) { t.enterOTP(e, 2, QStringLiteral("GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ")); },
       "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ"},
      {"QR image dropped", [url](LoginEditorTest&, VTMLoginItemDetailEditViewController* e) {
         e->addOTP();
         // A failed ASSERT leaves only this lambda; the loop goes on and the checks after it
         // report the missing setting.
         ASSERT_TRUE(e->otpConfigView());
         EXPECT_TRUE(e->fileDropViewDidReceiveImage(*e->otpConfigView(), qrImage(url)));
       }, url},
      {"QR image pasted", [url](LoginEditorTest&, VTMLoginItemDetailEditViewController* e) {
         // The picture has to be on the clipboard before paste() runs. Unlike the dropped image,
         // it reaches the editor through the view's own paste path.
         QApplication::clipboard()->setImage(qrImage(url));
         e->addOTP();
         e->otpConfigView()->paste();
       }, url},
      {"QR image file", [url](LoginEditorTest& t, VTMLoginItemDetailEditViewController* e) {
         const std::string path = (t.files / "qr.png").string();
         // QImage picks the format from the suffix. PNG is lossless, so the reader gets the same
         // pixels as in the other two image cases.
         qrImage(url).save(QString::fromStdString(path));
         e->addOTP();
         EXPECT_TRUE(e->fileDropViewDidReceiveFile(*e->otpConfigView(), path));
       }, url},
  };
  // A fixed instant keeps both computations in one time step; with the real clock a step could end
  // between them. With the usual 30 seconds, 1700000000 lies 20 seconds into its step.
  const std::int64_t at = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    completions.clear();
    auto* editor = makeEditor<VTMLoginItemDetailEditViewController>(items.login);
    // The fixture login already has a setting, and later cases find the one saved before them.
    // Deleting it first brings back the cover button and the disabled field, so the checks after
    // the entry show a real change.
    editor->deleteOTP();
    EXPECT_TRUE(VTOTPItemDetailEditViewController::coverButton(editor->otpField())->isVisibleTo(editor));
    EXPECT_FALSE(editor->otpField()->contentTextField()->isEnabled());
    c.enter(*this, editor);
    // Accepted input closes the configuration sheet by itself, with no button pressed on it.
    EXPECT_FALSE(editor->otpModal());
    EXPECT_FALSE(VTOTPItemDetailEditViewController::coverButton(editor->otpField())->isVisibleTo(editor));
    EXPECT_TRUE(editor->otpField()->contentTextField()->isEnabled());
    EXPECT_TRUE(editor->otpField()->actionButton()->isVisibleTo(editor));
    editor->done();
    ASSERT_EQ(completions.size(), 1u);
    const auto otp = storedLogin()->otpURL();
    EXPECT_EQ(otp, std::optional<std::string>(c.stored));
    // The function takes a bare code as well as a URL: the code case hands it the grouped text
    // with its blanks, and the result must still match the one for kSecret.
    EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(otp, std::chrono::system_clock::time_point(std::chrono::seconds(at))),
              std::optional<std::string>(oathtool(kSecret, at)));
  }
}

// Follows bad input through the three places that can refuse it: the text sheets, the picture
// reader and the save. One editor serves throughout, so the test also shows that it stays usable
// after each refusal.
TEST_F(LoginEditorTest, InvalidOneTimePasswordInputIsRefusedWhereItIsEntered) {
  auto* editor = editLogin();
  // Text sheets: the error names the sheet and the sheet stays open.
  struct Case {
    int button;
    QString text;
    QString error;
  };
  // In "ABCD-1234" both the hyphen and the 1 lie outside the Base32 alphabet of A to Z and 2 to 7.
  // For the URLs, a missing secret and an empty one are refused alike.
  for (const Case& c : {Case{2, QStringLiteral("ABCD-1234"), QStringLiteral("Invalid OTP Code.")},
                        Case{1, QStringLiteral("otpauth://totp/x?issuer=y"), QStringLiteral("Invalid OTP URL.")},
                        Case{1, QStringLiteral("otpauth://totp/x?secret="), QStringLiteral("Invalid OTP URL.")}}) {
    SCOPED_TRACE(c.text.toStdString());
    auto sheet = enterOTP(editor, c.button, c.text);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(alerts->presented().back().informativeText, c.error);
    EXPECT_TRUE(sheet->window()->isVisible());
    // It must be the very same sheet, not a new one with the same look, so the user can correct
    // the text already typed.
    EXPECT_EQ(editor->textModal(), sheet);
    // The refused sheet has to be closed here, because the next round starts again from the
    // configuration sheet.
    sheet->actionButtonPressed(1);  // Cancel
    drain();
  }
  // Three refusals and cancels must leave the setting the editor was opened with.
  EXPECT_EQ(editor->otpField()->value(), QString::fromLatin1(kFixtureOTPURL));

  // A picture without a QR code: the alert, the configuration sheet stays open.
  editor->addOTP();
  QImage blank(200, 200, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_FALSE(editor->processQRImage(blank));
  EXPECT_EQ(alerts->presented().back().messageText,
            QStringLiteral("Invalid OTP QR code. Please retake a screenshot and try again."));
  EXPECT_TRUE(editor->otpModal());
  // A QR code whose text is no valid setting is refused the same way.
  EXPECT_FALSE(editor->processQRImage(qrImage("https://example.com/not-otp")));
  EXPECT_TRUE(editor->otpModal());
  // Button order differs between the sheets: Cancel is button 0 here, but button 1 on the text
  // sheets, where 0 is OK.
  editor->otpModal()->actionButtonPressed(0);  // Cancel
  drain();
  EXPECT_FALSE(editor->otpModal());

  // Edited by hand into something invalid: the save stops.
  typeInto(editor->otpField()->contentTextField(), QStringLiteral("not a secret!"));
  editor->done();
  EXPECT_TRUE(completions.empty());
  // At the save the error is the alert's main text, whereas the text sheets put theirs in the
  // informative text.
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Invalid OTP URL"));
  EXPECT_EQ(alerts->presented().back().informativeText, QStringLiteral("Please correct the One-Time Password URL."));

  // Deleted: stored as none.
  editor->deleteOTP();
  editor->done();
  ASSERT_EQ(completions.size(), 1u);
  // Checks that the optional is empty; a stored empty string would count as a value and fail here.
  EXPECT_FALSE(storedLogin()->otpURL());
}

TEST_F(LoginEditorTest, TheCoverButtonOpensTheConfigurationSheetOnce) {
  // With no item there is no setting yet, so the cover button lies over the field and takes the
  // click.
  auto* editor = makeEditor<VTMLoginItemDetailEditViewController>(nullptr);
  QPushButton* cover = VTOTPItemDetailEditViewController::coverButton(editor->otpField());
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->property("tag").toInt(), 101);
  EXPECT_EQ(editor->otpField()->contentTextField()->placeholderText(), QStringLiteral("Click to configure One-Time Password"));
  QTest::mouseClick(cover, Qt::LeftButton);
  auto sheet = editor->otpModal();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), QStringLiteral("Configure One-Time Password (OTP)"));
  // The way to a screenshot on this desktop: "Scan Screen" where the screen can be read, else the desktop's
  // own tool; never another system's key combination.
  EXPECT_EQ(sheet->subtitle(), VTOTPItemDetailEditViewController::configurationSubtitle(
                                   VTOTPItemDetailEditViewController::canScanScreen()));
  // Both wordings are checked whatever the desktop running the test can do; the check before this
  // one covers only the wording that applies here.
  for (const bool canScan : {true, false}) {
    const QString subtitle = VTOTPItemDetailEditViewController::configurationSubtitle(canScan);
    EXPECT_FALSE(subtitle.contains(QStringLiteral("Command"))) << subtitle.toStdString();
    EXPECT_EQ(subtitle.contains(QStringLiteral("\"Scan Screen\"")), canScan) << subtitle.toStdString();
    EXPECT_TRUE(subtitle.contains(QStringLiteral("drag it to here"))) << subtitle.toStdString();
  }
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Configure with OTP URL"));
  EXPECT_EQ(sheet->buttonAtIndex(2)->text(), QStringLiteral("Configure with Code"));
  // Counted with the sheet open: a second addOTP() must not add another one.
  const std::size_t shown = sheets->sheets().size();
  editor->addOTP();
  EXPECT_EQ(sheets->sheets().size(), shown);
  sheet->cancelOperation();  // Escape
  drain();
  EXPECT_FALSE(editor->otpModal());
  // The drop view is kept for the next sheet.
  editor->addOTP();
  ASSERT_TRUE(editor->otpConfigView());
  // The sheet opened after a cancel must still work, so a picture is accepted through it and fills
  // the field.
  EXPECT_TRUE(editor->processQRImage(qrImage(kFixtureOTPURL)));
  EXPECT_EQ(editor->otpField()->value(), QString::fromLatin1(kFixtureOTPURL));
}

TEST_F(LoginEditorTest, PasswordChangesGrowTheHistoryOnlyWhenThePasswordDiffers) {
  // A login without history holds no list at all, so value_or turns that into a count of 0.
  const std::size_t before = storedLogin()->passwordHistories().value_or(std::vector<VTItemHistoryValue>{}).size();
  auto* same = editLogin();
  // Blanks around the password are trimmed before the comparison. This text therefore equals the
  // stored password and must add no entry.
  typeInto(same->passwordField()->contentTextField(), QStringLiteral("  %1 ").arg(QString::fromLatin1(kFixtureLoginPassword)));
  same->done();
  EXPECT_EQ(storedLogin()->passwordHistories().value_or(std::vector<VTItemHistoryValue>{}).size(), before);

  auto* changed = editLogin();
  typeInto(changed->passwordField()->contentTextField(), QStringLiteral("brand-new"));
  changed->done();
  const auto history = storedLogin()->passwordHistories().value_or(std::vector<VTItemHistoryValue>{});
  ASSERT_EQ(history.size(), before + 1);
  // The history gets the password that was replaced, not the new one, and it goes to the end of
  // the list.
  EXPECT_EQ(history.back().value(), std::optional<std::string>(kFixtureLoginPassword));
  EXPECT_EQ(storedLogin()->password(), std::optional<std::string>("brand-new"));
}

TEST_F(LoginEditorTest, GeneratorSheetUsesOrDiscardsThePassword) {
  auto* editor = editLogin();
  QTest::mouseClick(editor->passwordField()->actionButton(), Qt::LeftButton);
  auto sheet = editor->passwordGeneratorModal();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), QStringLiteral("Generate New Password"));
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Use"));
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Discard"));
  sheet->actionButtonPressed(1);
  drain();
  EXPECT_FALSE(editor->passwordGeneratorModal());
  // Opening the generator and discarding its result must not mark the editor as changed.
  EXPECT_FALSE(editor->isContentChanged());
  EXPECT_EQ(editor->passwordField()->value(), QString::fromLatin1(kFixtureLoginPassword));

  editor->generatePassword();
  sheet = editor->passwordGeneratorModal();
  ASSERT_TRUE(sheet && editor->passwordGenerator());
  // Taken while the sheet is still open, so that the field can be compared with what the user saw
  // when pressing Use.
  const QString generated = editor->passwordGenerator()->getValue();
  ASSERT_FALSE(generated.isEmpty());
  sheet->actionButtonPressed(0);
  drain();
  EXPECT_FALSE(editor->passwordGeneratorModal());
  EXPECT_TRUE(editor->isContentChanged());
  EXPECT_EQ(editor->passwordField()->value(), generated);
  editor->done();
  EXPECT_EQ(storedLogin()->password(), std::optional<std::string>(generated.toStdString()));
}

TEST_F(LoginEditorTest, AutoFillOptionsAreShownSavedAndLockedWithoutAutoSubmit) {
  // Set directly in the store before the editor is made, so the ticked box below shows that the
  // editor loads the item's options.
  vault.store()->updateItem(items.login, [](VTItem& item) {
    static_cast<VTLoginItem&>(item).setDisableAutoFillOTP(true);
  });
  // With auto-submit off for the browser, the login's own option has nothing to switch off, so its
  // box is disabled.
  VTUserDefaults::sharedDefaults()->setBrowserAutoSubmit(false);
  auto* editor = editLogin();
  EXPECT_TRUE(editor->autoFillOptionButton()->isVisibleTo(editor));
  EXPECT_TRUE(editor->actionButton2()->isVisibleTo(editor));
  auto* options = editor->miscOptionView();
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->disableOTPButton()->isChecked());
  EXPECT_FALSE(options->disableAutoFillButton()->isChecked());
  EXPECT_FALSE(options->disableAutoSubmitButton()->isEnabled());

  QTest::mouseClick(editor->autoFillOptionButton(), Qt::LeftButton);
  auto sheet = editor->miscOptionModal();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), QStringLiteral("AutoFill Option"));
  sheet->actionButtonPressed(0);  // OK without touching anything still counts as a change
  drain();
  EXPECT_TRUE(editor->isContentChanged());
  EXPECT_FALSE(editor->miscOptionModal());
  // The options view outlives the sheet and keeps its states.
  ASSERT_TRUE(editor->miscOptionView());
  // The boxes are changed while no sheet is shown. The sheet opened next has to show this same
  // view and take over its states, or the save would still store the old ones.
  editor->miscOptionView()->disableAutoFillButton()->setChecked(true);
  editor->miscOptionView()->disableOTPButton()->setChecked(false);
  editor->miscOption();
  ASSERT_TRUE(editor->miscOptionModal());
  editor->miscOptionModal()->actionButtonPressed(0);
  drain();
  editor->done();
  EXPECT_TRUE(storedLogin()->disableAutoFill());
  EXPECT_FALSE(storedLogin()->disableAutoFillOTP());
  // The disabled box is saved as not set; the browser-wide default must not leak into the item.
  EXPECT_FALSE(storedLogin()->disableAutoSubmit());
}

TEST_F(LoginEditorTest, LinkingAnApplicationAddsItsReversedIdOnce) {
  const std::string app = writeFile(files / "apps" / "org.example.Mailer.desktop",
                                    "[Desktop Entry]\nType=Application\nName=Example Mailer\nExec=mailer %u\n");
  auto* editor = editLogin();
  typeInto(editor->domainField()->contentTextField(), QStringLiteral("mail.example.com"));
  QTest::mouseClick(editor->actionButton2(), Qt::LeftButton);
  // The click returns with the request still open, and the linking goes on only when the chooser
  // is answered.
  ASSERT_TRUE(choosers->hasPending());
  choosers->answer(app);
  EXPECT_EQ(editor->domainField()->value(), QStringLiteral("mail.example.com, Mailer.example.org"));

  // Already covered (equal, or below a listed domain): refused with the application's name.
  const std::size_t asked = alerts->presented().size();
  // Mailer.example.org lies below example.org, so the field already covers it and must stay as it
  // is.
  typeInto(editor->domainField()->contentTextField(), QStringLiteral("example.org"));
  editor->linkWithAppAtPath(app);
  EXPECT_EQ(editor->domainField()->value(), QStringLiteral("example.org"));
  ASSERT_EQ(alerts->presented().size(), asked + 1);
  EXPECT_EQ(alerts->presented().back().messageText,
            QStringLiteral("This login item has aleady been linked with Example Mailer."));

  // A program shipped with Electron: linked, then the warning.
  const std::filesystem::path program = files / "electron-app" / "chatter";
  writeFile(program, "#!/bin/sh\n");
  // The app.asar in the resources directory beside the program marks it as an Electron one. The
  // file is empty, so its presence is enough.
  writeFile(files / "electron-app" / "resources" / "app.asar", "");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The Exec line carries an argument, so the program's path has to be split from it before the
  // directory beside it can be searched.
  const std::string chat = writeFile(files / "apps" / "com.example.Chat.desktop",
                                     "[Desktop Entry]\nName=Chat\nExec=" + program.string() + " --x\n");
  editor->linkWithAppAtPath(chat);
  // Chat.example.com is added because the listed example.org does not cover it. The warning that
  // follows does not undo the link.
  EXPECT_EQ(editor->domainField()->value(), QStringLiteral("example.org, Chat.example.com"));
  EXPECT_EQ(alerts->presented().back().messageText,
            QStringLiteral("The application is built with web technologies. Orvalo may not be able to fill logins for it."));
  editor->done();
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at the comma between the two domains.
  EXPECT_EQ(storedLogin()->domains(), (std::optional<std::vector<std::string>>({"example.org", "Chat.example.com"})));
}

TEST_F(LoginEditorTest, APasswordItemsFieldsFillANewLogin) {
  auto password = std::make_shared<VTPasswordItem>();
  password->setPassword(std::string("from-password-item"));
  // The field named "domain" comes first and holds a usable host, yet only the one named "URL" may
  // be taken. Its value is cut down to the host, without scheme, path or fragment.
  password->setCustomFields(std::vector<VTItemCustomField>{
      VTItemCustomField(std::string("domain"), std::string("ignored.example.com"), false),
      VTItemCustomField(std::string("URL"), std::string("https://accounts.example.co.uk/login#top"), false)});
  auto* editor = makeEditor<VTMLoginItemDetailEditViewController>(nullptr);
  editor->configureEditingViewControllerWithPasswordItem(password);
  EXPECT_EQ(editor->passwordField()->value(), QStringLiteral("from-password-item"));
  EXPECT_EQ(editor->domainField()->value(), QStringLiteral("accounts.example.co.uk"));
  // The title comes from the host's main name. In accounts.example.co.uk the suffix is co.uk, two
  // parts long, so the name is "example", shown with a capital.
  EXPECT_EQ(editor->titleField()->text(), QStringLiteral("Example"));
  editor->done();
  ASSERT_EQ(completions.size(), 1u);
  // A new login has no fixture entry, so the saved item is found through the completion.
  auto login = std::dynamic_pointer_cast<VTLoginItem>(stored(completions[0].item));
  EXPECT_EQ(login->password(), std::optional<std::string>("from-password-item"));
  EXPECT_EQ(login->domains(), (std::optional<std::vector<std::string>>({"accounts.example.co.uk"})));
}

TEST_F(LoginEditorTest, PasswordHistorySheetListsPeriodsAndDeletesAll) {
  vault.store()->updateItem(items.login, [](VTItem& item) {
    auto& login = static_cast<VTLoginItem&>(item);
    login.setPasswordHistories(std::vector<VTItemHistoryValue>{VTItemHistoryValue(std::string("previous"), 1700000500)});
  });
  // Read after the update, so that the pane is given an item which already has the history entry.
  const auto login = storedLogin();
  // The login pane's history button opens the sheet (after the verification of the item's policy).
  VTLoginItemDetailViewController* pane = showLoginPane(login);
  ASSERT_TRUE(pane);
  pane->passwordHistoryButtonClicked();
  auto sheet = sheets->last();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), QStringLiteral("Password History"));
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Done"));
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Delete All History"));
  auto* history = dynamic_cast<VTMPasswordHistoryViewController*>(sheet->contentView());
  ASSERT_TRUE(history);
  // Each password takes two rows, its period and then its text: the current one and one previous
  // make 4.
  ASSERT_EQ(history->numberOfRows(), 4);
  // The expected times go through a formatting function instead of fixed text, so the test does
  // not depend on the machine's time zone or locale.
  const QString replaced = QString::fromStdString(
      QN_dateAndTimeStringWithStyle(std::chrono::system_clock::time_point(std::chrono::seconds(1700000500)), 2));
  const QString created = QString::fromStdString(
      QN_dateAndTimeStringWithStyle(std::chrono::system_clock::time_point(std::chrono::seconds(login->createdAt())), 2));
  // The newest comes first. The current password runs from the replacement to now, and the one
  // before it from the item's creation to that replacement.
  EXPECT_EQ(history->textOfRow(0), QStringLiteral("Now - %1").arg(replaced));
  EXPECT_EQ(history->textOfRow(1), QString::fromLatin1(kFixtureLoginPassword));
  EXPECT_EQ(history->textOfRow(2), QStringLiteral("%1 - %2").arg(replaced, created));
  EXPECT_EQ(history->textOfRow(3), QStringLiteral("previous"));
  EXPECT_FALSE(history->shouldSelectRow(0));
  EXPECT_TRUE(history->shouldSelectRow(3));
  // The period row must also be unselectable in the table itself, not only by the controller's
  // answer.
  EXPECT_FALSE(history->tableView()->item(2, 0)->flags() & Qt::ItemIsSelectable);

  // Copy: nothing without a selection, the selected password with the concealed marker.
  QApplication::clipboard()->clear();
  history->copy();
  EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
  history->tableView()->selectRow(3);
  history->copy();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("previous"));
  // The marker travels beside the plain text in the same clipboard entry, so programs that know it
  // can treat the text as concealed.
  EXPECT_EQ(QApplication::clipboard()->mimeData()->data(QString::fromLatin1(kVTMConcealedType)), QByteArray("true"));

  // Delete All History: asks on the sheet; Cancel keeps everything, Delete clears and closes.
  sheet->actionButtonPressed(1);
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Do you want to delete all history permanently?"));
  // Answer 1 is Cancel and 0 is Delete.
  alerts->answer(1);
  drain();
  EXPECT_TRUE(storedLogin()->passwordHistories());
  EXPECT_TRUE(sheet->window() && sheet->window()->isVisible());
  sheet->actionButtonPressed(1);
  alerts->answer(0);
  drain();
  // Deleting leaves no list at all, not an empty one.
  EXPECT_FALSE(storedLogin()->passwordHistories());
  // The test still holds the sheet after it has closed, so it can ask for the window; one that is
  // gone and one that is hidden both count as closed.
  EXPECT_FALSE(sheet->window() && sheet->window()->isVisible());
}
