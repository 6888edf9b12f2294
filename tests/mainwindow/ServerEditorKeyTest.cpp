// The server editor's private-key row: keys taken from a file (dropped or chosen), from text (pasted or
// dropped) and newly generated, each checked against what ssh-keygen derives from the text that would be
// stored; refused texts and files keep the previous key; Delete offers the drop area again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <filesystem>
#include <fstream>

#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "mainwindow/editors/VTMServerItemKeyEditing.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "ssh/VTSSHKey.h"
#include "sshagent/VTMSSHManager.h"

using namespace mw_test;

namespace {

void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// A key protected by a passphrase, in the OpenSSH format or as traditional PEM.
std::string protectedKey(bool pem) {
  orv::test::TempDir dir;
  const auto path = dir / "id";
  std::string command = "ssh-keygen -q -N 'pass phrase' -C locked -f " + orv::test::shellQuote(path.string());
  command += pem ? " -t rsa -b 2048 -m PEM" : " -t ed25519";
  int status = -1;
  orv::test::runCommand(command, &status);
  EXPECT_EQ(status, 0);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void dropOn(QWidget* view, QMimeData* data) {
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &drop);
}

class ServerEditorKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    choosers = std::make_shared<QNAScriptedFileChooserPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setFileChooserPresenter(choosers);
    owner.resize(500, 400);
    keys = std::make_unique<VTMServerItemKeyEditing>(&owner);
    keys->setDidChangeHandler([this] { ++changes; });
  }
  void TearDown() override {
    keys.reset();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setFileChooserPresenter(nullptr);
  }

  // The row shows exactly one view: the key's subcell when there is a key, else the drop area.
  void expectRowShows(bool key) {
    VTMAttachmentCell* cell = keys->existingKeyCell();
    ASSERT_TRUE(cell);
    ASSERT_EQ(cell->stackView()->count(), 1);
    QWidget* shown = cell->stackView()->itemAt(0)->widget();
    if (key) {
      ASSERT_TRUE(keys->keySubcell());
      EXPECT_EQ(shown, keys->keySubcell());
      EXPECT_FALSE(keys->addKeyView());
    } else {
      ASSERT_TRUE(keys->addKeyView());
      EXPECT_EQ(shown, keys->addKeyView());
      EXPECT_FALSE(keys->keySubcell());
      EXPECT_EQ(keys->addKeyView()->label()->text(), QStringLiteral("Drag and drop private key here or"));
      EXPECT_EQ(keys->addKeyView()->height(), 72);
    }
  }

  // The key that would be stored is the one shown, and ssh-keygen reads the same public key and fingerprint
  // from its text.
  void expectStoredKeyMatchesSshKeygen(const std::string& context) {
    const std::optional<std::string> text = keys->keyTextToStore();
    ASSERT_TRUE(text) << context;
    const auto& key = keys->selectedSSHKey();
    ASSERT_TRUE(key) << context;
    const std::string publicLine = sshKeygenPublicKey(*text);
    ASSERT_FALSE(publicLine.empty()) << context;
    // ssh-keygen -y prints the comment as well; the key type and blob must agree.
    std::string ours = key->genericPublicKeyString();
    EXPECT_EQ(publicLine.substr(0, publicLine.find(' ', publicLine.find(' ') + 1)),
              ours.substr(0, ours.find(' ', ours.find(' ') + 1)))
        << context;
    ASSERT_TRUE(keys->keySubcell()) << context;
    EXPECT_EQ(keys->keySubcell()->detailLabel()->text().toStdString(), sshKeygenFingerprint(*text)) << context;
    EXPECT_EQ(keys->keySubcell()->filenameLabel()->text().toStdString(), key->description()) << context;
  }

  // Public: the table of ways in reaches them through the fixture.
 public:
  QWidget owner;
  std::unique_ptr<VTMServerItemKeyEditing> keys;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedFileChooserPresenter> choosers;
  int changes = 0;
};

}  // namespace

TEST_F(ServerEditorKeyTest, KeysFromEveryWayInMatchSshKeygen) {
  orv::test::TempDir dir;
  struct Way {
    const char* name;
    const char* type;
    std::function<void(ServerEditorKeyTest&, const std::string& text, const std::filesystem::path& file)> add;
  };
  const std::vector<Way> ways{
      {"pasted", "ed25519",
       [](ServerEditorKeyTest& t, const std::string& text, const std::filesystem::path&) {
         QApplication::clipboard()->setText(QString::fromStdString(text));
         t.keys->addKeyView()->paste();
       }},
      {"text dropped", "ecdsa",
       [](ServerEditorKeyTest& t, const std::string& text, const std::filesystem::path&) {
         auto* data = new QMimeData;
         data->setText(QString::fromStdString(text));
         dropOn(t.keys->addKeyView(), data);
         delete data;
       }},
      {"file dropped", "rsa",
       [](ServerEditorKeyTest& t, const std::string&, const std::filesystem::path& file) {
         auto* data = new QMimeData;
         data->setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
         dropOn(t.keys->addKeyView(), data);
         delete data;
       }},
      {"file chosen", "ed25519",
       [](ServerEditorKeyTest& t, const std::string&, const std::filesystem::path& file) {
         t.keys->addKeyView()->selectButton()->click();
         ASSERT_TRUE(t.choosers->hasPending());
         t.choosers->answer(file.string());
       }},
  };
  for (const Way& way : ways) {
    keys = std::make_unique<VTMServerItemKeyEditing>(&owner);
    keys->setDidChangeHandler([this] { ++changes; });
    changes = 0;
    keys->keyCell(std::nullopt);
    expectRowShows(false);
    const std::string text = generateSSHKey(way.type, std::string("way@") + way.name);
    const auto file = dir / (std::string("key-") + way.type);
    writeFile(file, text);
    way.add(*this, text, file);
    EXPECT_TRUE(alerts->presented().empty()) << way.name;
    EXPECT_TRUE(keys->keyChanged()) << way.name;
    EXPECT_EQ(changes, 1) << way.name;
    expectRowShows(true);
    EXPECT_EQ(keys->keyTextToStore(), text) << way.name;
    expectStoredKeyMatchesSshKeygen(way.name);
  }
}

TEST_F(ServerEditorKeyTest, GeneratedKeyIsAnEd25519KeySshKeygenReads) {
  keys->keyCell(std::nullopt);
  keys->addKeyView()->generateButton()->click();
  expectRowShows(true);
  EXPECT_TRUE(keys->keyChanged());
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(keys->selectedSSHKey());
  EXPECT_EQ(keys->selectedSSHKey()->type(), kVTSSHKeyTypeEd25519);
  const std::string text = *keys->keyTextToStore();
  EXPECT_NE(text.find("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string::npos);
  expectStoredKeyMatchesSshKeygen("generated");
  // Whole line, comment included: ssh-keygen -y reads the comment from the stored text.
  EXPECT_EQ(sshKeygenPublicKey(text), keys->selectedSSHKey()->genericPublicKeyString());
}

TEST_F(ServerEditorKeyTest, RefusedTextsAndFilesKeepThePreviousKey) {
  const std::string stored = generateSSHKey("ed25519", "stored@server");
  keys->keyCell(stored);
  expectRowShows(true);
  EXPECT_FALSE(keys->keyChanged());
  const auto previous = keys->selectedSSHKey();

  orv::test::TempDir dir;
  const auto binary = dir / "binary";
  writeFile(binary, std::string("\xff\xfe\x00\x81 not text", 12));
  struct Case {
    const char* name;
    std::function<bool()> add;
    const char* description;
  };
  const std::vector<Case> cases{
      {"OpenSSH key with a passphrase", [&] { return keys->addPrivateKeyWithText(protectedKey(false)); },
       "The key file is protected by passphrase. Please remove it first."},
      {"PEM key with a passphrase", [&] { return keys->addPrivateKeyWithText(protectedKey(true)); },
       "The key file is protected by passphrase. Please remove it first."},
      {"a file that is not UTF-8", [&] { return keys->addPrivateKeyFromFile(binary.string()); },
       "Invalid SSH private key file."},
      {"a file that does not exist", [&] { return keys->addPrivateKeyFromFile((dir / "missing").string()); },
       "Invalid SSH private key file."},
      {"a public key", [&] { return keys->addPrivateKeyWithText(sshKeygenPublicKey(stored)); },
       "Invalid SSH private key file."},
      {"empty text", [&] { return keys->addPrivateKeyWithText(""); }, "Invalid SSH private key file."},
      // Armoured data too short to be a key is an invalid key file too.
      {"armour around too little data",
       [&] {
         return keys->addPrivateKeyWithText(
             "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
       },
       "Invalid SSH private key file."},
  };
  for (const Case& c : cases) {
    const std::size_t before = alerts->presented().size();
    EXPECT_FALSE(c.add()) << c.name;
    ASSERT_EQ(alerts->presented().size(), before + 1) << c.name;
    EXPECT_EQ(alerts->presented().back().informativeText.toStdString(),
              std::string("Failed to parse the key file: ") + c.description)
        << c.name;
    EXPECT_EQ(keys->selectedSSHKey(), previous) << c.name;
    EXPECT_FALSE(keys->keyChanged()) << c.name;
    expectRowShows(true);
  }
  EXPECT_EQ(changes, 0);
}

TEST_F(ServerEditorKeyTest, DeleteOffersTheDropAreaAndStoresNoKey) {
  keys->keyCell(generateSSHKey("ed25519", "stored@server"));
  VTMAttachmentCell* cell = keys->existingKeyCell();
  keys->keySubcell()->segmentedButtonDidClickButtonAtIndex(keys->keySubcell()->segmentedButton(), 0);
  expectRowShows(false);
  EXPECT_TRUE(keys->keyChanged());
  EXPECT_EQ(keys->keyTextToStore(), std::nullopt);
  EXPECT_EQ(changes, 1);
  // The row is made once: asking again gives the same row with its current content.
  EXPECT_EQ(keys->keyCell(generateSSHKey("ed25519", "ignored@server")), cell);
  expectRowShows(false);

  // A new key replaces a shown one; the row still holds one view.
  keys->generateNewKey();
  const auto first = keys->selectedSSHKey();
  keys->addPrivateKeyWithText(generateSSHKey("ecdsa", "second@server"));
  expectRowShows(true);
  EXPECT_NE(keys->selectedSSHKey(), first);
  EXPECT_EQ(keys->selectedSSHKey()->type(), kVTSSHKeyTypeECDSA);
}

TEST_F(ServerEditorKeyTest, StoredTextThatNoLongerParsesShowsTheDropAreaUntouched) {
  keys->keyCell(std::string("-----BEGIN OPENSSH PRIVATE KEY-----\nbroken\n-----END OPENSSH PRIVATE KEY-----\n"));
  expectRowShows(false);
  EXPECT_FALSE(keys->keyChanged());
  EXPECT_TRUE(alerts->presented().empty());
}

TEST_F(ServerEditorKeyTest, ChooserStartsInTheUsersSshFolder) {
  orv::test::TempDir home;
  std::filesystem::create_directories(home / "real" / ".ssh");
  std::filesystem::create_directory_symlink(home / "real", home / "link");
  VTMSSHManager::setRealHomePathForTesting((home / "link").string());
  keys->keyCell(std::nullopt);
  keys->addKeyView()->selectFiles();
  VTMSSHManager::setRealHomePathForTesting(std::nullopt);
  ASSERT_EQ(choosers->asked().size(), 1u);
  EXPECT_EQ(choosers->asked()[0].directory.toStdString(),
            std::filesystem::canonical(home / "real" / ".ssh").string());
  choosers->answer(std::nullopt);
  expectRowShows(false);
  EXPECT_EQ(changes, 0);
}

TEST_F(ServerEditorKeyTest, SeveralDroppedFilesAreReadInTurnAndTheLastGoodKeyStays) {
  orv::test::TempDir dir;
  const std::string first = generateSSHKey("ed25519", "first@drop"), last = generateSSHKey("ecdsa", "last@drop");
  writeFile(dir / "first", first);
  writeFile(dir / "broken", "not a key");
  writeFile(dir / "last", last);
  writeFile(dir / "after", "not a key either");
  keys->keyCell(std::nullopt);
  auto* data = new QMimeData;
  QList<QUrl> urls;
  for (const char* name : {"first", "broken", "last", "after"})
    urls << QUrl::fromLocalFile(QString::fromStdString((dir / name).string()));
  data->setUrls(urls);
  dropOn(keys->addKeyView(), data);
  delete data;
  EXPECT_EQ(alerts->presented().size(), 2u) << "each refused file says so";
  EXPECT_EQ(keys->keyTextToStore(), last);
  EXPECT_EQ(changes, 2);
  expectRowShows(true);
}
