// The server editor on a fixture vault: adding and editing a server with every field stores what was typed
// (read back from the store and after a fresh unlock), the port and one-time-password checks, and the key
// that is stored: a generated or dropped key as ssh-keygen reads it, a deleted key removed, an untouched key
// kept as stored even when it no longer parses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <filesystem>
#include <fstream>

#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "mainwindow/OtherEditorsTestTyping.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/editors/VTMServerItemDetailEditViewController.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "shell/ShellRealServices.h"
#include "ssh/VTSSHKey.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

using namespace mw_test;
using namespace editor_test;

namespace {

constexpr const char* kServerEditor = "VTMServerItemDetailEditViewController";

class ServerEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::MainRunLoop::adoptCurrentThreadAsMain();
    VTMRegisterItemEditors();
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    window.resize(560, 1200);
  }
  void TearDown() override {
    drain();
    QNAPresenters::setAlertPresenter(nullptr);
  }

  VTMServerItemDetailEditViewController* open(const ItemPtr& item) {
    VTMItemEditing* editing = VTMMakeItemEditor(kServerEditor, &window);
    auto* editor = dynamic_cast<VTMServerItemDetailEditViewController*>(editing);
    EXPECT_TRUE(editor);
    if (!editor) return nullptr;
    editor->setStore(vault.store());
    editor->setItem(item);
    editor->setContext(makeRealShellContext());
    completions.clear();
    editor->setCompletionHandler([this](bool changed, const ItemPtr& saved) { completions.push_back({changed, saved}); });
    editor->editorView()->setGeometry(0, 0, 560, 1200);
    editor->show();
    window.show();
    drain();
    return editor;
  }

  void type(VTMServerItemDetailEditViewController* editor, const std::string& section, const std::string& text) {
    VTMListCellView* row = editor->existingFieldForSection(section);
    ASSERT_TRUE(row) << section;
    ASSERT_TRUE(typeIntoRow(row, text)) << section;
  }

  // Saves; true when the editor finished with a write.
  bool save(VTMServerItemDetailEditViewController* editor) {
    editor->done();
    drain();
    return completions.size() == 1 && completions[0].first;
  }

  std::shared_ptr<VTServerItem> stored(const std::string& uuid) {
    return std::dynamic_pointer_cast<VTServerItem>(vault.store()->itemWithUUID(uuid));
  }

  FixtureVault vault;
  QWidget window;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::vector<std::pair<bool, ItemPtr>> completions;
};

using Getter = VTOptionalString (VTServerItem::*)() const;

struct FieldCase {
  std::string section;
  std::string addTyped;
  std::optional<std::string> addStored;
  std::string editTyped;
  std::optional<std::string> editStored;
  std::function<std::optional<std::string>(const VTServerItem&)> stored;
};

std::function<std::optional<std::string>(const VTServerItem&)> get(Getter getter) {
  return [getter](const VTServerItem& item) { return (item.*getter)(); };
}

}  // namespace

TEST_F(ServerEditorTest, AddingAndEditingAServerStoresWhatWasTyped) {
  const std::vector<FieldCase> fields{
      {"serverHostname", " build.example.com ", "build.example.com", "10.0.0.7", "10.0.0.7",
       get(&VTServerItem::serverHostname)},
      {"sshHost", "build", "build", "", std::nullopt, get(&VTServerItem::sshHost)},
      {"sshPort", " 2222 ", "2222", "22abc", "22abc", get(&VTServerItem::sshPort)},
      {"sshUsername", "deploy ", "deploy", "root", "root", get(&VTServerItem::sshUsername)},
      {"sshPassword", "  s3rver Pass  ", "s3rver Pass", "", std::nullopt, get(&VTServerItem::sshPassword)},
      {"sshAdditionalParameters", "ForwardAgent no\nCompression yes\n\n", "ForwardAgent no\nCompression yes", "  ",
       std::nullopt, [](const VTServerItem& item) { return extraField(item, "sshAdditionalParameters"); }},
      {"notes", "server notes ", "server notes ", "", std::nullopt, [](const VTServerItem& item) { return item.notes(); }},
  };
  VTMServerItemDetailEditViewController* editor = open(nullptr);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->availableSections(),
            (std::vector<std::string>{"serverHostname", "sshHost", "sshPort", "sshUsername", "sshPassword", "sshKey",
                                      "otp", "sshAdditionalParameters", "notes"}));
  EXPECT_EQ(editor->titleField()->text(), QStringLiteral("New Server"));
  EXPECT_EQ(editor->mainAreaIndex(), 0);
  typeInto(editor->titleField(), "Build Server");
  for (const FieldCase& f : fields) type(editor, f.section, f.addTyped);
  editor->otpURLcompleted(QString::fromLatin1(kFixtureOTPURL));
  editor->generateNewKey();
  const std::string keyText(editor->selectedSSHKey()->originalText());
  ASSERT_TRUE(save(editor)) << (alerts->presented().empty() ? "" : alerts->presented().back().messageText.toStdString());
  const std::string uuid = *completions[0].second->uuid();
  editor->deleteLater();

  const auto expectStored = [&](bool edited, const std::optional<std::string>& otp,
                                const std::optional<std::string>& key) {
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        vault.lock();
        ASSERT_TRUE(vault.unlock());
      }
      auto server = stored(uuid);
      ASSERT_TRUE(server);
      EXPECT_EQ(server->title(), "Build Server");
      for (const FieldCase& f : fields)
        EXPECT_EQ(f.stored(*server), edited ? f.editStored : f.addStored) << f.section << " pass " << pass;
      EXPECT_EQ(server->sshOTPURL(), otp);
      EXPECT_EQ(server->sshKey(), key);
    }
  };
  expectStored(false, std::string(kFixtureOTPURL), keyText);
  // ssh-keygen reads the stored key as the one generated.
  EXPECT_EQ(sshKeygenPublicKey(*stored(uuid)->sshKey()), stored(uuid)->keyObject()->genericPublicKeyString());

  editor = open(stored(uuid));
  ASSERT_TRUE(editor);
  ASSERT_TRUE(editor->selectedSSHKey());
  EXPECT_EQ(editor->keyEditing().keySubcell()->filenameLabel()->text().toStdString(),
            editor->selectedSSHKey()->description());
  for (const FieldCase& f : fields) type(editor, f.section, f.editTyped);
  type(editor, "otp", std::string("  ") + kFixtureOTPSecret + " ");
  ASSERT_TRUE(save(editor));
  expectStored(true, std::string(kFixtureOTPSecret), keyText);
}

TEST_F(ServerEditorTest, PortAndOneTimePasswordAreCheckedBeforeSaving) {
  struct Case {
    const char* port;
    bool accepted;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"", true, std::nullopt},     {"22", true, "22"},          {" 65535 ", true, "65535"},
      {"1", true, "1"},             {"22 ssh", true, "22 ssh"},  {"0", false, {}},
      {"65536", false, {}},         {"ssh", false, {}},          {"-22", false, {}},
      {"99999999999", false, {}},
  };
  auto server = std::make_shared<VTServerItem>();
  server->setTitle(std::string("Ports"));
  vault.store()->addItem(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(VTMServerItemDetailEditViewController::isValidPortText(QString::fromLatin1(c.port)), c.accepted);
    // Each case starts from a stored port, so that typing is always a change.
    vault.store()->updateItem(server, [](VTItem& record) {
      dynamic_cast<VTServerItem&>(record).setSshPort(std::string("2200"));
    });
    VTMServerItemDetailEditViewController* editor = open(server);
    type(editor, "sshPort", c.port);
    const std::size_t before = alerts->presented().size();
    EXPECT_EQ(save(editor), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(server->sshPort(), c.stored);
      EXPECT_EQ(alerts->presented().size(), before);
    } else {
      EXPECT_TRUE(completions.empty()) << "the editor stays open";
      ASSERT_EQ(alerts->presented().size(), before + 1);
      EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Invalid SSH Port"));
      EXPECT_EQ(alerts->presented().back().informativeText, QStringLiteral("Please correct the SSH port."));
    }
    editor->deleteLater();
    drain();
  }

  // An invalid one-time password is reported first, before the port.
  VTMServerItemDetailEditViewController* editor = open(server);
  editor->otpURLcompleted(QString::fromLatin1(kFixtureOTPURL));
  type(editor, "otp", "otpauth://totp/x?issuer=none");
  type(editor, "sshPort", "0");
  EXPECT_FALSE(save(editor));
  ASSERT_FALSE(alerts->presented().empty());
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Invalid OTP URL"));
  EXPECT_EQ(alerts->presented().back().informativeText, QStringLiteral("Please correct the One-Time Password URL."));
  EXPECT_TRUE(completions.empty());
  // Deleting the one-time password and fixing the port saves; no one-time password is stored.
  editor->deleteOTP();
  type(editor, "sshPort", "22");
  EXPECT_TRUE(save(editor));
  EXPECT_EQ(server->sshOTPURL(), std::nullopt);
}

TEST_F(ServerEditorTest, KeyIsStoredOnlyWhenTouched) {
  const std::string original = generateSSHKey("ed25519", "original@server");
  const std::string broken = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  orv::test::TempDir dir;
  const std::string dropped = generateSSHKey("rsa", "dropped@server");
  const auto droppedFile = dir / "id_rsa";
  std::ofstream(droppedFile) << dropped;

  struct Case {
    const char* name;
    std::string storedBefore;
    std::function<void(VTMServerItemDetailEditViewController*)> act;
    std::optional<std::string> expected;  // nullopt: no key stored
    bool expectGenerated = false;
  };
  const std::vector<Case> cases{
      {"an untouched key whose text no longer parses stays", broken,
       [](VTMServerItemDetailEditViewController* e) { typeIntoRow(e->existingFieldForSection("sshUsername"), "u"); },
       broken},
      {"a generated key replaces the stored one", original,
       [](VTMServerItemDetailEditViewController* e) {
         e->keyEditing().removeKey();
         e->keyEditing().addKeyView()->generateButton()->click();
       },
       std::nullopt, true},
      {"generating, then deleting removes the stored key", original,
       [](VTMServerItemDetailEditViewController* e) {
         e->keyEditing().removeKey();
         e->generateNewKey();
         auto* subcell = e->keyEditing().keySubcell();
         subcell->segmentedButtonDidClickButtonAtIndex(subcell->segmentedButton(), 0);
       },
       std::nullopt},
      {"a dropped file replaces the unparsable key", broken,
       [&](VTMServerItemDetailEditViewController* e) {
         ASSERT_TRUE(e->keyEditing().addKeyView()) << "a stored text that does not parse shows the drop area";
         QMimeData data;
         data.setUrls({QUrl::fromLocalFile(QString::fromStdString(droppedFile.string()))});
         QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
         QApplication::sendEvent(e->keyEditing().addKeyView(), &enter);
         QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
         QApplication::sendEvent(e->keyEditing().addKeyView(), &drop);
       },
       dropped},
      {"a passphrase-protected paste keeps the stored key", original,
       [](VTMServerItemDetailEditViewController* e) {
         orv::test::TempDir keyDir;
         orv::test::runCommand("ssh-keygen -q -t ed25519 -N secret -f " + orv::test::shellQuote((keyDir / "k").string()));
         std::ifstream in(keyDir / "k");
         e->addPrivateKeyWithText(std::string(std::istreambuf_iterator<char>(in), {}));
         typeIntoRow(e->existingFieldForSection("sshUsername"), "u");
       },
       original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<VTServerItem>();
    server->setTitle(std::string("Keys"));
    server->setSshKey(c.storedBefore);
    vault.store()->addItem(server);
    VTMServerItemDetailEditViewController* editor = open(server);
    ASSERT_TRUE(editor);
    c.act(editor);
    ASSERT_TRUE(save(editor));
    auto saved = stored(*server->uuid());
    if (c.expectGenerated) {
      ASSERT_TRUE(saved->sshKey());
      EXPECT_NE(saved->sshKey(), c.storedBefore);
      ASSERT_TRUE(saved->keyObject());
      EXPECT_EQ(saved->keyObject()->type(), kVTSSHKeyTypeEd25519);
      EXPECT_EQ(sshKeygenPublicKey(*saved->sshKey()), saved->keyObject()->genericPublicKeyString());
      EXPECT_EQ(sshKeygenFingerprint(*saved->sshKey()), VTMSSHKeyFingerprint(saved->keyObject().get()).toStdString());
    } else {
      EXPECT_EQ(saved->sshKey(), c.expected);
    }
    editor->deleteLater();
    drain();
  }
  // The refused paste showed the parser's reason.
  ASSERT_FALSE(alerts->presented().empty());
  EXPECT_EQ(alerts->presented().back().informativeText,
            QStringLiteral("Failed to parse the key file: The key file is protected by passphrase. Please remove it first."));
}

TEST_F(ServerEditorTest, RowsCarryTheirTitlesAndTheKeyRowIsMadeOnce) {
  auto server = std::dynamic_pointer_cast<VTServerItem>(makeServer());
  vault.store()->addItem(server);
  VTMServerItemDetailEditViewController* editor = open(server);
  ASSERT_TRUE(editor);
  const std::vector<std::tuple<std::string, QString, QString>> rows{
      {"serverHostname", "Server Address", "Domain/IP/Hostname"},
      {"sshHost", "SSH Host Alias", "Alias for SSH command"},
      {"sshPort", "SSH Port", "SSH Port"},
      {"sshUsername", "SSH Username", "SSH Username"},
      {"sshPassword", "SSH Password", "SSH Password"},
  };
  for (const auto& [section, title, placeholder] : rows) {
    auto* row = dynamic_cast<VTMLabeledTextFieldCellViewEditable*>(editor->existingFieldForSection(section));
    ASSERT_TRUE(row) << section;
    EXPECT_EQ(row->title(), title);
    EXPECT_EQ(row->contentTextField()->placeholderText(), placeholder);
  }
  EXPECT_EQ(editor->existingFieldForSection("sshPort")->value(), QStringLiteral("2222"));
  VTMListCellView* otp = editor->existingFieldForSection("otp");
  ASSERT_TRUE(otp);
  EXPECT_EQ(otp->title(), QStringLiteral("SSH Login OTP"));
  EXPECT_EQ(otp->value(), QString::fromLatin1(kFixtureOTPSecret));
  VTMListCellView* extra = editor->existingFieldForSection("sshAdditionalParameters");
  ASSERT_TRUE(dynamic_cast<VTMLabeledCellWithTextView*>(extra));
  EXPECT_EQ(extra->title(), QStringLiteral("SSH Additional Parameters"));
  EXPECT_EQ(dynamic_cast<VTMLabeledCellWithTextView*>(extra)->placeholderTextField()->text(),
            QStringLiteral("Multiline Parameters (ssh-config)"));

  VTMAttachmentCell* keyRow = editor->keyCell();
  ASSERT_TRUE(keyRow);
  EXPECT_EQ(editor->existingFieldForSection("sshKey"), keyRow);
  EXPECT_EQ(keyRow->title(), QStringLiteral("SSH Private Key"));
  EXPECT_EQ(keyRow->stackView()->count(), 1);
  EXPECT_EQ(editor->keyEditing().keySubcell()->detailLabel()->text().toStdString(),
            sshKeygenFingerprint(*server->sshKey()));
  // Rebuilding the rows gives the same key row with its current content.
  editor->generateNewKey();
  const auto generated = editor->selectedSSHKey();
  editor->reloadStackViewWithFields(editor->reloadFields());
  EXPECT_EQ(editor->existingFieldForSection("sshKey"), keyRow);
  EXPECT_EQ(editor->selectedSSHKey(), generated);
  EXPECT_EQ(keyRow->stackView()->count(), 1);
}
