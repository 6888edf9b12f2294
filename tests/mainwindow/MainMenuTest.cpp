// The main menu: which commands are enabled when, the exports from the master-password prompt through the
// save chooser to files that Python's json and csv modules read back, the imports handed to the shell's
// entries and landing in a vault, and the copy commands with the concealed markers for secrets.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <set>

#include "importexport/VT1PasswordImport.h"
#include "importexport/VTStore+Import.h"
#include "kitui/QNASpinner.h"
#include "mainwindow/ContextMenuTestTarget.h"
#include "mainwindow/menus/VTMItemContextMenu.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "platform/foundation/FileUtil.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/ShellRealServices.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/csvimport/VTMCSVImport.h"

using namespace menus_test;
using Command = VTMMainMenu::Command;

namespace {

const QString kWarning = "Warning: The exported data file is unencrypted! Please deal with it cautiously.";

// Python reads an export and prints what it found, one fact per line.
std::string python(const std::string& script, const std::string& path) {
  int status = -1;
  const std::string out =
      orv::test::runCommand("python3 -c " + orv::test::shellQuote(script) + " " + orv::test::shellQuote(path), &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

const char* kReadJSON = R"(
import json, sys
items = json.load(open(sys.argv[1], encoding='utf-8'))
print(len(items))
for item in items:
    print(item['_type'], item.get('title'), item.get('archived', False), item.get('uuid') is not None)
)";

const char* kReadCSV = R"(
import csv, sys
data = open(sys.argv[1], 'rb').read()
assert not data.endswith(b'\r\n'), 'a line break after the last record'
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))
for row in rows:
    print('|'.join(row))
)";

class MainMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    choosers = std::make_shared<QNAScriptedFileChooserPresenter>();
    prompts = std::make_shared<QNAScriptedVerificationPresenter>();
    sheets = std::make_shared<QNAScriptedSheetPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setFileChooserPresenter(choosers);
    QNAPresenters::setVerificationPresenter(prompts);
    QNAPresenters::setSheetPresenter(sheets);
    auto store = vault.store();
    auto ann = makeLogin("Ann's mail", "ann@example.com", "pa,ss\"word");
    ann->setTags(std::vector<std::string>{"work", "mail"});
    ann->setOtpURL("otpauth://totp/Ann?secret=JBSWY3DPEHPK3PXP");
    auto bob = makeLogin("Bob", "bob", "hunter2");
    bob->setDomains(std::nullopt);
    auto note = std::make_shared<VTSecureNoteItem>();
    note->setTitle("Note");
    note->setNotes("line one\nline two");
    auto old = makeLogin("Old", "old", "old");
    for (const auto& item : std::vector<std::shared_ptr<VTItem>>{ann, bob, note, old}) store->addItem(item);
    store->archiveItem(old);
    window.rows = {ann, bob, nullptr, note};
  }
  void TearDown() override {
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setFileChooserPresenter(nullptr);
    QNAPresenters::setVerificationPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
    orv::MainRunLoop::drain();
  }

  // Runs an export command: the right password, then the path; waits for the end. Returns its outcome.
  bool runExport(Command command, const std::string& path) {
    QSignalSpy finished(&mainMenu, &VTMMainMenu::exportDidFinish);
    mainMenu.perform(command);
    EXPECT_TRUE(prompts->hasPending());
    EXPECT_TRUE(prompts->typePassword(orv::SecretString(kRightPassword)));
    EXPECT_TRUE(choosers->hasPending());
    choosers->answer(path);
    EXPECT_TRUE(waitFor([&] { return finished.count() == 1; }));
    return finished.count() == 1 && finished.at(0).at(0).toBool();
  }

  mw_test::FixtureVault vault;
  TestWindow window{vault.store()};
  VTMItemContextMenu itemActions{window};
  VTMMainMenu mainMenu{window, itemActions};
  orv::test::TempDir out;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedFileChooserPresenter> choosers;
  std::shared_ptr<QNAScriptedVerificationPresenter> prompts;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets;
};

TEST_F(MainMenuTest, EnablingRules) {
  auto login = std::dynamic_pointer_cast<VTLoginItem>(window.rows[0]);
  VTMLoginItemCommands pane(login, window.window(), std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext())));

  // Nothing selected, nothing editing, a server (no login pane) shown.
  const std::set<Command> needSelection = {Command::exportToOVDEC, Command::exportToCSV,   Command::archiveAll,
                                           Command::unarchiveAll,  Command::duplicateItem, Command::deleteItem,
                                           Command::deleteItemNow, Command::editItem};
  const std::set<Command> needLogin = {Command::copyUsername, Command::copyPassword, Command::copyOTPCode,
                                       Command::showInputHelper};
  for (int c = 0; c <= static_cast<int>(Command::showInputHelper); ++c) {
    const auto command = static_cast<Command>(c);
    EXPECT_EQ(mainMenu.validate(command), !needSelection.count(command) && !needLogin.count(command)) << c;
  }
  // A selection and an open editor: export and archive off, edit on.
  window.selection = {0};
  window.editing = true;
  for (Command command : needSelection) EXPECT_EQ(mainMenu.validate(command), command == Command::editItem);
  window.editing = false;
  for (Command command : needSelection) EXPECT_TRUE(mainMenu.validate(command));
  // A login pane: the copy commands; the one-time code only when the login has a one-time password.
  window.pane = &pane;
  for (Command command : needLogin) EXPECT_TRUE(mainMenu.validate(command));
  login->setOtpURL(std::nullopt);
  EXPECT_FALSE(mainMenu.validate(Command::copyOTPCode));
  EXPECT_TRUE(mainMenu.validate(Command::copyPassword));

  // A menu shows its commands enabled as they stand when it opens; the locked vault disables every one.
  QMenu* itemMenu = mainMenu.menuBar()->findChild<QMenu*>("itemMenu");
  ASSERT_TRUE(itemMenu);
  vault.lock();
  Q_EMIT itemMenu->aboutToShow();
  for (QAction* action : itemMenu->actions()) {
    EXPECT_TRUE(action->isSeparator() || !action->isEnabled()) << action->text().toStdString();
  }
  for (int c = 0; c <= static_cast<int>(Command::showInputHelper); ++c)
    EXPECT_FALSE(mainMenu.validate(static_cast<Command>(c)));
  mainMenu.perform(Command::importFromCSV);
  mainMenu.perform(Command::exportToOVDECAll);
  EXPECT_FALSE(prompts->hasPending());
  ASSERT_TRUE(vault.unlock());
  Q_EMIT itemMenu->aboutToShow();
  EXPECT_TRUE(mainMenu.action(Command::duplicateItem)->isEnabled());

  // Every command has its own shortcut or none.
  std::set<QString> shortcuts;
  for (int c = 0; c <= static_cast<int>(Command::showInputHelper); ++c) {
    const QKeySequence key = mainMenu.action(static_cast<Command>(c))->shortcut();
    if (!key.isEmpty()) {
      EXPECT_TRUE(shortcuts.insert(key.toString()).second) << key.toString().toStdString();
    }
  }
  EXPECT_EQ(mainMenu.action(Command::duplicateItem)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_D));
}

TEST_F(MainMenuTest, AnOwnFormatExportWithoutAnIconFinishesAndSaysSo) {
  // The icons folder's place is taken by a file: the export is written, and its alert tells of the icon.
  vault.store()->setIconForItem(window.rows[0], orv::Bytes{1, 2, 3}).value();
  window.selection = {0};
  const std::string path = (out / "icons.orvaloexport").string();
  ASSERT_TRUE(orv::writeFileAtomically(path + ".icons", orv::Bytes{'x'}));
  EXPECT_TRUE(runExport(Command::exportToOVDEC, path));
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, "Export Completed");
  EXPECT_TRUE(alerts->presented()[0].informativeText.startsWith("1 icon was left out of the export: "))
      << alerts->presented()[0].informativeText.toStdString();
}

TEST_F(MainMenuTest, OwnFormatExportsReadByPython) {
  // Cancelling the master password ends the export before any file is chosen; a wrong one is asked again.
  window.selection = {0, 1, 3};
  mainMenu.perform(Command::exportToOVDEC);
  ASSERT_TRUE(prompts->hasPending());
  EXPECT_FALSE(prompts->typePassword(orv::SecretString("wrong")));
  prompts->cancel();
  EXPECT_TRUE(choosers->asked().empty());

  const std::string path = (out / "selected").string();
  QSignalSpy finished(&mainMenu, &VTMMainMenu::exportDidFinish);
  mainMenu.perform(Command::exportToOVDEC);
  EXPECT_FALSE(prompts->typePassword(orv::SecretString("wrong")));
  ASSERT_TRUE(prompts->typePassword(orv::SecretString(kRightPassword)));
  ASSERT_EQ(choosers->asked().size(), 1u);
  const QNAFileChooserOptions& options = choosers->asked()[0];
  EXPECT_EQ(options.mode, QNAFileChooserOptions::Mode::SaveFile);
  EXPECT_EQ(options.title, kWarning);
  EXPECT_EQ(options.suggestedName, "3 items.orvaloexport");
  EXPECT_EQ(options.nameFilters, QStringList{"*.orvaloexport"});
  choosers->answer(path);  // the extension is added
  ASSERT_TRUE(mainMenu.exportSpinner());
  EXPECT_EQ(mainMenu.exportSpinner()->label()->text(), "Exporting...");
  ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
  EXPECT_TRUE(finished.at(0).at(0).toBool());
  EXPECT_FALSE(mainMenu.exportSpinner());
  EXPECT_EQ(python(kReadJSON, path + ".orvaloexport"),
            "3\nlogin Ann's mail False True\nlogin Bob False True\nsecurenote Note False True\n");

  // All items, the archived one included; one selected item proposes "1 item".
  EXPECT_TRUE(runExport(Command::exportToOVDECAll, (out / "all.orvaloexport").string()));
  EXPECT_EQ(choosers->asked().back().suggestedName, "4 items.orvaloexport");
  const std::string all = python(kReadJSON, (out / "all.orvaloexport").string());
  EXPECT_EQ(all.substr(0, 2), "4\n");
  EXPECT_NE(all.find("login Old True True"), std::string::npos);
  window.selection = {1};
  EXPECT_TRUE(runExport(Command::exportToOVDEC, (out / "one.orvaloexport").string()));
  EXPECT_EQ(choosers->asked().back().suggestedName, "1 item.orvaloexport");

  // Cancelling the save chooser writes nothing.
  mainMenu.perform(Command::exportToOVDEC);
  ASSERT_TRUE(prompts->typePassword(orv::SecretString(kRightPassword)));
  choosers->answer(std::nullopt);
  EXPECT_FALSE(mainMenu.exportSpinner());
  EXPECT_TRUE(alerts->presented().empty());
}

TEST_F(MainMenuTest, OwnFormatExportErrorIsShown) {
  // An attachment whose sealed file is missing: the exporter's error on the window, no JSON file.
  VTAttachment attachment;
  attachment.setUuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  attachment.setFileName("missing.txt");
  vault.store()->updateItem(window.rows[1],
                            [&](VTItem& record) { record.setAttachments(std::vector<VTAttachment>{attachment}); });
  window.selection = {1};
  const std::string path = (out / "broken.orvaloexport").string();
  EXPECT_FALSE(runExport(Command::exportToOVDEC, path));
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, "Error");
  EXPECT_TRUE(alerts->presented()[0].informativeText.contains("The attachment was lost."))
      << alerts->presented()[0].informativeText.toStdString();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MainMenuTest, CSVExportsReadByPython) {
  // Per-kind CSV of two logins: the kind's columns, tags joined by ";", no line break at the end.
  window.selection = {0, 1};
  const std::string logins = (out / "logins.csv").string();
  EXPECT_TRUE(runExport(Command::exportToCSV, logins));
  EXPECT_EQ(choosers->asked().back().suggestedName, "2 items.csv");
  EXPECT_EQ(choosers->asked().back().title, kWarning);
  EXPECT_EQ(orv::test::modeOf(logins), 0600u);
  const std::string rows = python(kReadCSV, logins);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(rows.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u);
  std::string header;
  for (const auto& field : VTLoginItem::csvDataFields()) header += (header.empty() ? "" : "|") + field;
  EXPECT_EQ(lines[0], header);
  EXPECT_NE(lines[1].find("|pa,ss\"word|"), std::string::npos);
  EXPECT_NE(lines[1].find("|work;mail|"), std::string::npos);

  // Safari-style CSV: the fixed header, the first domain after "https://", an empty Url without a domain.
  const std::string safari = (out / "safari.csv").string();
  EXPECT_TRUE(runExport(Command::exportToSafariCSV, safari));
  EXPECT_EQ(python(kReadCSV, safari),
            "Title|Url|Username|Password|OTPAuth\n"
            "Ann's mail|https://example.com|ann@example.com|pa,ss\"word|otpauth://totp/Ann?secret=JBSWY3DPEHPK3PXP\n"
            "Bob||bob|hunter2|\n");

  // A file that cannot be written (its folder is missing): the error on the window, no success.
  EXPECT_FALSE(runExport(Command::exportToCSV, (out / "missing" / "logins.csv").string()));
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, "Error");
  EXPECT_FALSE(std::filesystem::exists(out / "missing"));

  // Mixed kinds, or anything but logins for Safari (also nothing selected): the alert, no chooser.
  struct Case {
    std::vector<int> selection;
    Command command;
    const char* alert;
  };
  const std::size_t chosen = choosers->asked().size();
  for (const Case& c :
       {Case{{0, 1, 3}, Command::exportToCSV, "You can only export items in a same type to a CSV file."},
        Case{{0, 3}, Command::exportToSafariCSV, "You can only export login items to a Safari CSV file."},
        Case{{}, Command::exportToSafariCSV, "You can only export login items to a Safari CSV file."}}) {
    window.selection = c.selection;
    mainMenu.perform(c.command);
    ASSERT_TRUE(prompts->typePassword(orv::SecretString(kRightPassword)));
    ASSERT_FALSE(alerts->presented().empty());
    EXPECT_EQ(alerts->presented().back().messageText, c.alert);
  }
  EXPECT_EQ(choosers->asked().size(), chosen);
}

TEST_F(MainMenuTest, ImportCommandsReachTheShellEntries) {
  // The entries as the shell provides them: a chooser, then the importer into the current store.
  mw_test::FixtureVault target;
  std::vector<QWidget*> windows;
  std::unique_ptr<VTMCSVImport> csvImport;
  VTMImportEntries entries;
  entries.importFromOVDEC = [&](QWidget* w) {
    windows.push_back(w);
    QNAPresenters::fileChoosers().chooseFile(w, {}, [&](std::optional<std::string> path) {
      if (path)
        VTMShowAlertMessage(w, "Import Completed",
                            QString::fromStdString(importOVDEC(target.store(), *path, true).resultMessage()));
    });
  };
  entries.importFrom1P = [&](QWidget* w) {
    windows.push_back(w);
    QNAPresenters::fileChoosers().chooseFile(w, {}, [&](std::optional<std::string> path) {
      if (path)
        VTMShowAlertMessage(w, "Import Completed",
                            QString::fromStdString(import1PasswordData(target.store(), *path, true).resultMessage()));
    });
  };
  entries.importFromCSV = [&](QWidget* w) {
    windows.push_back(w);
    csvImport = std::make_unique<VTMCSVImport>([&] { return target.store(); });
    csvImport->showInWindow(w);
  };

  // Without the shell's entries the commands do nothing.
  mainMenu.perform(Command::importFromOVDEC);
  EXPECT_FALSE(choosers->hasPending());
  mainMenu.setImportEntries(entries);

  // Own format: what this vault exported comes into the other one.
  window.selection = {0, 1, 3};
  ASSERT_TRUE(runExport(Command::exportToOVDEC, (out / "export.orvaloexport").string()));
  mainMenu.action(Command::importFromOVDEC)->trigger();
  choosers->answer((out / "export.orvaloexport").string());
  EXPECT_EQ(alerts->presented().back().informativeText, "3 items imported.");
  EXPECT_EQ(target.store()->allItemsIncludedArchived().size(), 3u);

  // 1PIF.
  const std::string pif = (out / "data.1pif").string();
  std::ofstream(pif)
      << R"({"uuid":"A1","typeName":"webforms.WebForm","title":"Forum","location":"https://forum.example.net","secureContents":{"fields":[{"designation":"username","value":"zed"},{"designation":"password","value":"pw"}]}})"
      << "\n***5642bee8-a5ff-11dc-8314-0800200c9a66***\n"
      << R"({"uuid":"A2","typeName":"securenotes.SecureNote","title":"Safe","secureContents":{"notesPlain":"n"}})"
      << "\n";
  mainMenu.action(Command::importFrom1P)->trigger();
  choosers->answer(pif);
  EXPECT_EQ(alerts->presented().back().informativeText, "2 items imported.");
  EXPECT_EQ(target.store()->allItemsIncludedArchived().size(), 5u);

  // CSV: the sheet comes up on the window.
  mainMenu.action(Command::importFromCSV)->trigger();
  ASSERT_EQ(sheets->stepSheets().size(), 1u);
  EXPECT_EQ(sheets->stepSheets()[0], csvImport->modal());
  EXPECT_EQ(windows, (std::vector<QWidget*>{window.window(), window.window(), window.window()}));
  csvImport.reset();
}

TEST_F(MainMenuTest, CopyCommandsAndInputHelper) {
  auto login = std::dynamic_pointer_cast<VTLoginItem>(window.rows[0]);
  std::vector<std::string> verified;
  bool pass = true;
  std::vector<std::shared_ptr<VTLoginItem>> helpers;
  VTMLoginItemCommands pane(
      login, window.window(), nullptr,
      [&](const VTItem& item, std::function<void(bool)> completion) {
        verified.push_back(item.title().value_or(""));
        completion(pass);
      },
      [&](const std::shared_ptr<VTLoginItem>& item) { helpers.push_back(item); });
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QString concealed = "org.nspasteboard.ConcealedType";
  clipboard->setText("before");

  // A server shown (no login pane): the copy commands do nothing, even when sent.
  mainMenu.perform(Command::copyPassword);
  mainMenu.copyPassword();
  EXPECT_EQ(clipboard->text(), "before");

  window.pane = &pane;
  // The user name: plain text, no verification.
  mainMenu.perform(Command::copyUsername);
  EXPECT_EQ(clipboard->text(), "ann@example.com");
  EXPECT_FALSE(clipboard->mimeData()->hasFormat(concealed));
  EXPECT_TRUE(verified.empty());

  // The password: after verification, with the concealed markers; refused verification copies nothing.
  pass = false;
  mainMenu.perform(Command::copyPassword);
  EXPECT_EQ(clipboard->text(), "ann@example.com");
  pass = true;
  mainMenu.perform(Command::copyPassword);
  EXPECT_EQ(clipboard->text(), "pa,ss\"word");
  EXPECT_EQ(clipboard->mimeData()->data(concealed), QByteArray("true"));
  EXPECT_EQ(clipboard->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_EQ(verified, (std::vector<std::string>{"Ann's mail", "Ann's mail"}));

  // The one-time code: after verification, plain text, the code oathtool gives for the secret now.
  const std::string before = orv::test::runCommand("oathtool --totp -b JBSWY3DPEHPK3PXP");
  mainMenu.perform(Command::copyOTPCode);
  const std::string after = orv::test::runCommand("oathtool --totp -b JBSWY3DPEHPK3PXP");
  const std::string code = clipboard->text().toStdString() + "\n";
  EXPECT_TRUE(code == before || code == after) << code;
  EXPECT_FALSE(clipboard->mimeData()->hasFormat(concealed));
  EXPECT_EQ(verified.size(), 3u);

  mainMenu.action(Command::showInputHelper)->trigger();
  EXPECT_EQ(helpers, std::vector<std::shared_ptr<VTLoginItem>>{login});

  // Find and edit reach the window.
  mainMenu.action(Command::find)->trigger();
  EXPECT_EQ(window.findCount, 1);
  window.selection = {0};
  mainMenu.action(Command::editItem)->trigger();
  EXPECT_EQ(window.editCount, 1);
}

}  // namespace
