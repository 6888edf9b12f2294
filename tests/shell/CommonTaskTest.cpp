// Tasks that windows start through the delegate: the browser extensions, the import choosers and their
// results, the Dropbox sign-in, the one-time-code panel and the input helper.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

#include <filesystem>

#include "kitui/ZNMSheetModal.h"
#include "shell/ShellFixture.h"
#include "shell/VTMFileSelectModal.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/axfill/VTMInputHelpWindowController.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "vault/VTItemKinds.h"

// Starts the delegate's window tasks and then plays the user's part. Calls to outside services end
// up in the shared log, while alerts, sheets and file choosers wait on scripted presenters until a
// test clicks a button or calls answer(), which lets the task go on. A test that swaps a whole
// service builds a new delegate afterwards, so that the delegate starts out with the replacement;
// one that only changes a double's fields keeps the delegate it has. The last test puts a real
// Dropbox authorizer in place of the double and runs the sign-in against a mock server.
class CommonTaskTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The presenter sits in a process-wide slot, so TearDown takes it out again; left there, it
    // would receive the choosers of later tests.
    files = std::make_shared<QNAScriptedFileChooserPresenter>();
    QNAPresenters::setFileChooserPresenter(files);
    window.setObjectName(QStringLiteral("preferencesWindow"));
    window.resize(700, 500);
    window.show();
  }
  void TearDown() override {
    QNAPresenters::setFileChooserPresenter(nullptr);
    ShellFixture::TearDown();
  }

  // The import chooser's sheet, and a click on its select button (the file chooser opens).
  std::shared_ptr<ZNMSheetModal> chooserSheet() {
    // Null once the chooser has been dropped. The sheet belongs to the current chooser, so fetch
    // it again after every new import call instead of keeping an older pointer.
    return delegate->importFileSelectModal() ? delegate->importFileSelectModal()->modal() : nullptr;
  }
  void clickSelect() {
    // A failed ASSERT in a helper leaves only the helper, and the calling test runs on; its next
    // check on the file chooser then fails as well.
    ASSERT_TRUE(delegate->importFileSelectModal());
    auto* select = delegate->importFileSelectModal()->fileDropView()->findChild<QPushButton*>(QStringLiteral("selectButton"));
    ASSERT_NE(select, nullptr);
    QTest::mouseClick(select, Qt::LeftButton);
  }

  std::shared_ptr<QNAScriptedFileChooserPresenter> files;
  QWidget window;
};

TEST_F(CommonTaskTest, OtherBrowsersOpenTheirExtensionPageOrSayTheyAreMissing) {
  // Each case fills either the opened call or the alert text, and the loop picks its checks by
  // which one is there. The fourth and sixth cases have another browser installed, which shows
  // that a different browser is not taken as a substitute.
  struct Case {
    void (AppDelegate::*install)(QWidget*);
    std::vector<std::string> installed;
    std::string opened;   // the call that opened the page, or empty
    QString alert;        // the message when missing, or empty
  } cases[] = {
      {&AppDelegate::installChromeExtensionWithWindow, {"com.google.Chrome"},
       "workspace.openURLWithApplication com.google.Chrome https://orvalo.app/links/chrome-extension", {}},
      // Edge takes the Chrome page.
      {&AppDelegate::installEdgeExtensionWithWindow, {"com.microsoft.edgemac"},
       "workspace.openURLWithApplication com.microsoft.edgemac https://orvalo.app/links/chrome-extension", {}},
      {&AppDelegate::installFirefoxExtensionWithWindow, {"org.mozilla.firefox"},
       "workspace.openURLWithApplication org.mozilla.firefox https://orvalo.app/links/firefox-extension", {}},
      {&AppDelegate::installChromeExtensionWithWindow, {"org.mozilla.firefox"}, {},
       QStringLiteral("Chrome isn't installed on this device.")},
      {&AppDelegate::installEdgeExtensionWithWindow, {}, {},
       QStringLiteral("Microsoft Edge isn't installed on this device.")},
      {&AppDelegate::installFirefoxExtensionWithWindow, {"com.google.Chrome"}, {},
       QStringLiteral("Firefox isn't installed on this device.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened + c.alert.toStdString());
    log->clear();
    // Alerts pile up over the cases, so each one is judged by the growth from this count: 0 when
    // the page opened, 1 when the browser is missing.
    const std::size_t alertsBefore = alerts->presented().size();
    services.workspace->installedApplications_ = c.installed;
    (delegate.get()->*c.install)(&window);
    if (!c.opened.empty()) {
      EXPECT_EQ(log->entries(), std::vector<std::string>{c.opened});
      EXPECT_EQ(alerts->presented().size(), alertsBefore);
    } else {
      EXPECT_TRUE(log->entries().empty());
      ASSERT_EQ(alerts->presented().size(), alertsBefore + 1);
      EXPECT_EQ(alerts->presented().back().messageText, c.alert);
      // Answered so that the next case does not start with this alert still waiting.
      alerts->answer(0);
    }
  }
}

TEST_F(CommonTaskTest, SafariBelowThirteenIsAskedToUpgradeElseTheInstallSheetShowsTheList) {
  // A missing version is treated like 12.1.2: both lead to the sheet that asks for an upgrade.
  for (const auto& version : {std::optional<std::string>(), std::optional<std::string>("12.1.2")}) {
    services.workspace->safariVersion_ = version;
    delegate->installSafariExtensionWithWindow(&window);
    auto sheet = sheets->last();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), QStringLiteral("Install Safari Extension"));
    EXPECT_NE(sheet->window()->findChild<QLabel*>(QString(), Qt::FindChildrenRecursively), nullptr);
    // Every label in the window is searched, as the title may be a label too and the test does not
    // depend on their order.
    bool saysUpgrade = false;
    for (QLabel* label : sheet->window()->findChildren<QLabel*>())
      saysUpgrade = saysUpgrade || label->text() == QStringLiteral("Orvalo only supports Safari 13 and the above "
                                                                   "versions. Please upgrade Safari first.");
    EXPECT_TRUE(saysUpgrade);
    sheet->dismiss();
  }

  // The lowest version that gets the install sheet, which pins the limit from above as 12.1.2 does
  // from below.
  services.workspace->safariVersion_ = "13.0";
  delegate->installSafariExtensionWithWindow(&window);
  auto sheet = sheets->last();
  EXPECT_EQ(sheet->subtitle(), QStringLiteral("Please enable Orvalo in the extension list."));
  auto* image = sheet->contentView()->findChild<QLabel*>(QStringLiteral("safariWizardImageView"));
  // findChild looks at descendants only, so a content view that is itself the image label has to
  // be tried separately.
  if (!image) image = qobject_cast<QLabel*>(sheet->contentView());
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(image->pixmap().isNull());
  // Equal sizes mean the picture is shown at its own size, neither cropped nor surrounded by empty
  // space.
  EXPECT_EQ(image->size(), image->pixmap().size());
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Open Safari Settings"));
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Cancel"));
  QTest::mouseClick(sheet->buttonAtIndex(0), Qt::LeftButton);
  // The sheet may close after the click has returned, and its window may be hidden or already
  // gone; both count as closed.
  EXPECT_TRUE(waitFor([&] { return !sheet->window() || !sheet->window()->isVisible(); }));
}

TEST_F(CommonTaskTest, ExportFileImportAsksForTheFileAndShowsTheResult) {
  // The first text is the message for the alert, the second the import log. The log is empty here,
  // which decides the alert's buttons at the end.
  services.dataManager->importResult_ = {"3 items imported.", ""};
  delegate->importFromOVDECWithWindow(&window);
  auto chooser = chooserSheet();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->title(), QStringLiteral("Import"));
  EXPECT_EQ(chooser->subtitle(), QStringLiteral("Import from an Orvalo Export Format file"));
  ASSERT_TRUE(chooser->checkBoxButton());
  EXPECT_EQ(chooser->checkBoxButton()->text(), QStringLiteral("Skip existing items"));
  EXPECT_TRUE(chooser->checkBoxButton()->isChecked());

  clickSelect();
  // The click only puts up the request. The import starts when answer() hands over a path, so the
  // log is checked after that.
  ASSERT_TRUE(files->hasPending());
  EXPECT_TRUE(files->asked().back().nameFilters.join(QString()).contains(QStringLiteral("*.orvaloexport")));
  files->answer("/home/user/items.orvaloexport");
  // The trailing "skip" is the ticked box passed on to the data manager.
  EXPECT_TRUE(log->contains("dataManager.importOVDEC /home/user/items.orvaloexport skip"));
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Import Completed"));
  EXPECT_EQ(alerts->presented().back().informativeText, QStringLiteral("3 items imported."));
  // Without a log there is nothing to detail.
  EXPECT_EQ(alerts->presented().back().buttonTitles, QStringList{QStringLiteral("OK")});
  // The chooser is dropped once it is done.
  EXPECT_TRUE(waitFor([&] { return delegate->importFileSelectModal() == nullptr; }));
}

TEST_F(CommonTaskTest, ImportChooserCancelledOrUntickedImportsAccordingly) {
  // Cancel: nothing is imported and nothing is shown.
  delegate->importFromOVDECWithWindow(&window);
  QTest::mouseClick(chooserSheet()->buttonAtIndex(0), Qt::LeftButton);
  EXPECT_FALSE(files->hasPending());
  // The file chooser cancelled.
  delegate->importFromOVDECWithWindow(&window);
  clickSelect();
  // An empty optional stands for a file chooser closed without a choice.
  files->answer(std::nullopt);
  EXPECT_TRUE(alerts->presented().empty());
  // rfind with position 0 can match only at the start, so npos means the entry is no import call,
  // whatever the format.
  for (const auto& entry : log->entries()) EXPECT_EQ(entry.rfind("dataManager.import", 0), std::string::npos);
  // Cancelling the file chooser leaves the import sheet up, so it is ended here before the next
  // part begins.
  chooserSheet()->cancelOperation();

  // A second chooser replaces the first; the box cleared imports existing items again.
  delegate->importFromOVDECWithWindow(&window);
  // Kept for comparing addresses only; it must not be dereferenced once the second chooser has
  // taken its place.
  auto* first = delegate->importFileSelectModal();
  delegate->importFromOVDECWithWindow(&window);
  EXPECT_NE(delegate->importFileSelectModal(), first);
  chooserSheet()->checkBoxButton()->setChecked(false);
  clickSelect();
  files->answer("/tmp/a.orvaloexport");
  EXPECT_TRUE(log->contains("dataManager.importOVDEC /tmp/a.orvaloexport"));
}

TEST_F(CommonTaskTest, OnePasswordFolderIsReadThroughItsDataFileAndTheLogIsDetailed) {
  // The folder stays empty because only the path handed on is checked: export.1pif goes in and
  // export.1pif/data.1pif comes out.
  const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "export.1pif";
  std::filesystem::create_directories(folder);
  services.dataManager->importResult_ = {"1 item imported.", "Skipped: unknown kind \"router\"\n"};
  delegate->importFrom1PWithWindow(&window);
  EXPECT_EQ(chooserSheet()->subtitle(), QStringLiteral("Import from a 1Password Interchange Format file"));
  // The folder is dropped on the sheet.
  auto* modal = delegate->importFileSelectModal();
  // Called directly in place of a real drop, so no file chooser takes part; the box is still
  // ticked, hence the "skip" below.
  modal->fileDropViewDidReceiveFile(*modal->fileDropView(), folder.string());
  EXPECT_TRUE(log->contains("dataManager.import1Password " + (folder / "data.1pif").string() + " skip"));

  ASSERT_EQ(alerts->presented().back().buttonTitles, (QStringList{QStringLiteral("OK"), QStringLiteral("Details")}));
  // Index 1 is "Details", which leads from the alert to a sheet with the log.
  alerts->answer(1);
  auto details = sheets->last();
  EXPECT_EQ(details->title(), QStringLiteral("Import Result"));
  EXPECT_TRUE(details->subtitle().isEmpty());
  // Neither QTextEdit nor QPlainTextEdit derives from the other, so two searches are needed to
  // accept either. The widget must both hold the log text and measure 550 by 272.
  bool showsLog = false;
  for (auto* text : details->window()->findChildren<QTextEdit*>())
    showsLog = showsLog || (text->toPlainText().contains(QStringLiteral("unknown kind")) && text->size() == QSize(550, 272));
  for (auto* text : details->window()->findChildren<QPlainTextEdit*>())
    showsLog = showsLog || (text->toPlainText().contains(QStringLiteral("unknown kind")) && text->size() == QSize(550, 272));
  EXPECT_TRUE(showsLog);
}

TEST_F(CommonTaskTest, CSVImportGoesToTheInstalledSheet) {
  QWidget* shownOn = nullptr;
  // The hook is set before the delegate is rebuilt, so the new delegate is constructed with it.
  services.csvImport = [&](QWidget* on) { shownOn = on; };
  delegate = std::make_unique<AppDelegate>(services);
  delegate->importFromCSVWithWindow(&window);
  EXPECT_EQ(shownOn, &window);
}

TEST_F(CommonTaskTest, DropboxSignInOpensTheBrowserAndOnlyTheLastRequestIsAnswered) {
  // Each callback records its request's number. A lone {2, true} at the end shows that the
  // replaced request is dropped silently, without even a false.
  std::vector<std::pair<int, bool>> answers;
  delegate->requestDropboxTokenWithViewController(&window, [&](bool ok) { answers.emplace_back(1, ok); });
  delegate->requestDropboxTokenWithViewController(&window, [&](bool ok) { answers.emplace_back(2, ok); });
  EXPECT_TRUE(log->contains("workspace.openURL https://www.dropbox.com/oauth2/authorize?test"));
  EXPECT_TRUE(answers.empty());
  // The browser comes back through the URL scheme.
  services.dropbox->result_ = ShellDropboxRedirect::Result::Success;
  delegate->handleURL(QStringLiteral("db-orvalo://2/token?code=c&state=s"));
  EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{2, true}}));

  // A sign-in that cannot start answers NO at once.
  services.dropbox->signInURL_.reset();
  delegate->requestDropboxTokenWithViewController(&window, [&](bool ok) { answers.emplace_back(3, ok); });
  EXPECT_EQ(answers.back(), std::make_pair(3, false));
}

TEST_F(CommonTaskTest, StartUpAsksForTheDropboxSignInWhenTheSyncerIsSignedOut) {
  struct SignedOut : ShellDataManagerDouble {
    using ShellDataManagerDouble::ShellDataManagerDouble;
    bool dropboxNeedsReauth() override { return true; }
  };
  services.dataManager = std::make_shared<SignedOut>(log);
  // The unlocker has its own pointer to the data manager. Without this line the delegate and the
  // unlocker would work with two different managers.
  services.unlocker->dataManager_ = services.dataManager;
  delegate = std::make_unique<AppDelegate>(services);
  launch(/*withVault=*/true);
  const auto& entries = log->entries();
  auto asked = std::find(entries.begin(), entries.end(), "dropbox.beginSignIn");
  ASSERT_NE(asked, entries.end());
  // Checked before asked[1] is read, since the sign-in could be the last entry. The index also
  // demands that the page opens directly after the sign-in begins, with nothing logged between.
  ASSERT_NE(asked + 1, entries.end());
  EXPECT_EQ(asked[1], "workspace.openURL https://www.dropbox.com/oauth2/authorize?test");
}

TEST_F(CommonTaskTest, OneTimeCodePanelIsOnePerLoginAndOnlyForLoginsWithASecret) {
  auto first = std::make_shared<VTLoginItem>();
  // One login stores a whole otpauth URL and the other just the bare secret; both count as having
  // a one-time code.
  first->setOtpURL(std::string("otpauth://totp/a?secret=JBFHX9CSUMMI2IFV"));
  auto second = std::make_shared<VTLoginItem>();
  second->setOtpURL(std::string("JBFHX9CSUMMI2IFV"));
  auto without = std::make_shared<VTLoginItem>();
  // Counts from the start of the log on each call, so the expected numbers add up through the
  // test: 0, 1, 2 and, after closing and reopening, 3.
  auto panels = [&] {
    return std::count(log->entries().begin(), log->entries().end(), std::string("windows.makeOTPInputWindow"));
  };
  delegate->showOTPInputHelperWindowForItem(without);
  EXPECT_EQ(panels(), 0);
  delegate->showOTPInputHelperWindowForItem(first);
  delegate->showOTPInputHelperWindowForItem(first);
  EXPECT_EQ(panels(), 1);
  delegate->showOTPInputHelperWindowForItem(second);
  EXPECT_EQ(panels(), 2);
  EXPECT_EQ(VTMWindowController::heldCount(), 2u);

  // Beside the mouse pointer: to its right, centred on it.
  auto held = VTMWindowController::allActiveInstances<VTMOTPInputWindowController>();
  ASSERT_EQ(held.size(), 2u);
  for (auto* controller : held) {
    const QPoint mouse = QCursor::pos();
    const QRect frame = controller->window()->frameGeometry();
    // QRect::right() is the last pixel inside, hence the + 1. With the pointer at x = 500, the
    // frame either starts at 525 or ends at pixel 499, touching the pointer from the left.
    EXPECT_TRUE(frame.left() == mouse.x() + 25 || frame.right() + 1 == mouse.x()) << frame.left() << " " << mouse.x();
  }
  // Closed, the panel may open again.
  for (auto* controller : held) controller->close();
  delegate->showOTPInputHelperWindowForItem(first);
  EXPECT_EQ(panels(), 3);
  // Open controllers are held process-wide, so one left here would be counted by a later test.
  for (auto* controller : VTMWindowController::allActiveInstances<VTMOTPInputWindowController>()) controller->close();
}

TEST_F(CommonTaskTest, InputHelperVerifiesByThePolicyAndReturnsToThePreviousApplication) {
  services.unlocker->rightPassword_ = orv::SecretString(std::string_view("correct horse"));
  // The keys are security levels: level 1 asks for the master password and level 0 for nothing.
  // The helper is expected with mask=1 for the first and mask=0 for the second.
  services.sensitiveSettings->stored_ = {{1, {false, VTVerificationMethod::masterPassword, false}},
                                         {0, {true, VTVerificationMethod::none, true}}};
  ShellRunningApplication editor;
  editor.bundleIdentifier = "org.gnome.TextEditor";
  delegate->setPreviousFrontmostApplication(editor);

  // High security: the master password first; cancelling shows nothing.
  auto item = std::make_shared<VTLoginItem>();
  item->setSecurityLevel(1);
  delegate->showInputHelperForItem(item, &window);
  ASSERT_EQ(sheets->sheets().size(), 1u);
  EXPECT_EQ(sheets->last()->title(), QStringLiteral("Master Password"));
  QTest::mouseClick(sheets->last()->buttonAtIndex(1), Qt::LeftButton);
  // Gives a helper window that was queued by mistake the chance to open, so that its absence from
  // the log means something.
  QApplication::processEvents();
  EXPECT_FALSE(log->contains("windows.makeInputHelperWindow mask=1"));

  // The right password: the helper opens masked, the user is taken back, the item window closes.
  delegate->showInputHelperForItem(item, &window);
  auto sheet = sheets->last();
  sheet->contentView()->findChild<QLineEdit*>(QStringLiteral("masterPasswordField"))->setText(QStringLiteral("correct horse"));
  QTest::mouseClick(sheet->buttonAtIndex(0), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return log->contains("windows.makeInputHelperWindow mask=1"); }));
  EXPECT_TRUE(log->contains("workspace.activate org.gnome.TextEditor"));
  EXPECT_FALSE(window.isVisible());

  // Asked again for the same item while it shows: nothing; a moderate item needs no password and is revealed.
  const std::size_t mark = log->entries().size();
  // The item window was closed by the previous step, so the calls from here on pass no window.
  delegate->showInputHelperForItem(item, nullptr);
  EXPECT_EQ(entriesFrom(mark), std::vector<std::string>{});
  // No security level is set on this item, and it falls under the policy for level 0.
  auto moderate = std::make_shared<VTLoginItem>();
  delegate->showInputHelperForItem(moderate, nullptr);
  EXPECT_TRUE(log->contains("windows.makeInputHelperWindow mask=0"));
  for (auto* controller : VTMWindowController::allActiveInstances<VTMWindowController>()) controller->close();
  for (auto* controller : VTMWindowController::allActiveInstances<VTMInputHelpWindowController>()) controller->close();
}

// ---- The sign-in against the Dropbox mock (platform/dropbox's client, tests/sync's server) ----
#define ORVALO_SOURCE_DIR QT_TESTCASE_SOURCEDIR "/../.."
#include "sync/DropboxTestSupport.h"
#include "shell/tasks/ShellDropboxSignIn.h"

TEST_F(CommonTaskTest, DropboxSignInThroughTheBrowserAndTheRedirectSignsIn) {
  dropbox_test::MockDropbox mock;
  auto keychain = std::make_shared<orv::InMemoryKeychain>();
  auto authorizer = orv::dropbox::Authorizer::create(mock.settings(), keychain);
  bool reloaded = false;
  // A copy, so the fixture's own services keep their Dropbox double while the new delegate gets
  // the real sign-in.
  ShellServices wired = services;
  wired.dropbox = std::make_shared<ShellDropboxSignIn>(authorizer, nullptr, [&reloaded] { reloaded = true; });
  delegate = std::make_unique<AppDelegate>(wired);

  // The user refuses in the browser: cancelled, nothing stored.
  std::vector<bool> answers;
  delegate->requestDropboxTokenWithViewController(&window, [&](bool ok) { answers.push_back(ok); });
  // The refusal is answered with false although its state is made up; each request in this test
  // gets exactly one answer, and the list grows by one each time.
  delegate->handleURL(QStringLiteral("orvalo://dropbox-auth?error=access_denied&state=x"));
  EXPECT_EQ(answers, std::vector<bool>{false});

  // A redirect of another sign-in (its state) is refused.
  delegate->requestDropboxTokenWithViewController(&window, [&](bool ok) { answers.push_back(ok); });
  delegate->handleURL(QStringLiteral("orvalo://dropbox-auth?code=stolen&state=not-ours"));
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_FALSE(authorizer->hasRefreshToken());
  EXPECT_FALSE(reloaded);

  // The browser opens the page; the mock's page answers with the redirect, which comes back as a URL.
  delegate->requestDropboxTokenWithViewController(&window, [&](bool ok) { answers.push_back(ok); });
  std::string opened;
  // All three requests have logged a page by now. The loop keeps the last one, because only its
  // state fits the request still waiting. The prefix "workspace.openURL " is 18 characters long,
  // so substr(18) leaves the bare address.
  for (const auto& entry : log->entries())
    if (entry.rfind("workspace.openURL ", 0) == 0) opened = entry.substr(18);
  // Makes sure the request below goes to the mock and not to the real service.
  ASSERT_EQ(opened.rfind(mock.base() + "/oauth2/authorize?", 0), 0u) << opened;
  std::string body, location;
  // The 302 is read, not followed: its location is the app's own URL scheme, which the test hands
  // to the delegate as the desktop would.
  ASSERT_EQ(dropbox_test::httpCall(opened, nullptr, body, &location), 302);
  delegate->handleURL(QString::fromStdString(location));
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(authorizer->hasRefreshToken());
  EXPECT_TRUE(reloaded);  // the running syncer takes the new sign-in's client
}
