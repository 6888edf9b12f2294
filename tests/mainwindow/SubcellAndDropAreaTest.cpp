// The attachment and SSH-key subcells and the editors' drop areas.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include "mainwindow/fields/VTMAttachmentCells.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "ssh/VTSSHKey.h"

using namespace mw_test;

namespace {

struct DropResult {
  bool accepted = false;
  Qt::DropAction action = Qt::IgnoreAction;
};

DropResult drop(QWidget* view, QMimeData* data, Qt::DropActions allowed) {
  DropResult result;
  QDragEnterEvent enter(QPoint(20, 20), allowed, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &enter);
  result.accepted = enter.isAccepted();
  result.action = enter.dropAction();
  if (!result.accepted) return result;
  QDropEvent dropEvent(QPointF(20, 20), allowed, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &dropEvent);
  return result;
}

struct Recorder : VTMAttachmentItemSubcellViewDelegate {
  std::vector<std::int64_t> clicks;
  void attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView*, std::int64_t index) override {
    clicks.push_back(index);
  }
};

}  // namespace

TEST(SubcellAndDropAreaTest, KeySubcellShowsTheFingerprintSshKeygenGivesAndCopiesThePublicKey) {
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    const std::string text = generateSSHKey(type, "subcell@test");
    auto parsed = VTSSHKey::initWithKeyText(text);
    ASSERT_TRUE(parsed) << type;
    const auto& key = *parsed;
    std::unique_ptr<VTSSHKeyItemSubcellView> subcell(VTSSHKeyItemSubcellView::cell());
    subcell->setKey(key);
    EXPECT_EQ(subcell->detailLabel()->text().toStdString(), sshKeygenFingerprint(text)) << type;
    EXPECT_EQ(subcell->filenameLabel()->text().toStdString(), key->description());
    EXPECT_EQ(subcell->segmentedButton()->buttonTitles(),
              (QStringList{QStringLiteral("Copy Public Key"), QStringLiteral("Copy Private Key")}));
    subcell->segmentedButtonDidClickButtonAtIndex(subcell->segmentedButton(), 0);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), sshKeygenPublicKey(text)) << type;

    // With a delegate the clicks are the delegate's.
    Recorder recorder;
    subcell->setDelegate(&recorder);
    subcell->segmentedButtonDidClickButtonAtIndex(subcell->segmentedButton(), 1);
    EXPECT_EQ(recorder.clicks, std::vector<std::int64_t>{1});
  }
}

TEST(SubcellAndDropAreaTest, SubcellFamiliesOfferTheirButtons) {
  std::unique_ptr<VTMAttachmentItemSubcellView> pane(VTMAttachmentItemSubcellView::cell());
  std::unique_ptr<VTMAttachmentItemSubcellViewEditable> editor(VTMAttachmentItemSubcellViewEditable::cell());
  std::unique_ptr<VTMSSHKeyItemSubcellViewEditable> key(VTMSSHKeyItemSubcellViewEditable::cell());
  EXPECT_EQ(pane->segmentedButton()->buttonTitles(),
            (QStringList{QStringLiteral("Preview"), QStringLiteral("Open"), QStringLiteral("Save as")}));
  EXPECT_EQ(editor->segmentedButton()->buttonTitles(), (QStringList{QStringLiteral("Rename"), QStringLiteral("Delete")}));
  EXPECT_EQ(key->segmentedButton()->buttonTitles(), QStringList{QStringLiteral("Delete")});
  EXPECT_EQ(pane->height(), 35);
  Recorder recorder;
  pane->setDelegate(&recorder);
  pane->segmentedButtonDidClickButtonAtIndex(pane->segmentedButton(), 2);
  EXPECT_EQ(recorder.clicks, std::vector<std::int64_t>{2});
}

TEST(SubcellAndDropAreaTest, DropAreasHandFilesInOrderAndKeyTextAfterThem) {
  std::unique_ptr<VTMAddAttachmentView> attachments(VTMAddAttachmentView::loadFromNib());
  std::vector<std::string> added;
  attachments->setAddBlock([&](const std::string& path) { added.push_back(path); });
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")), QUrl::fromLocalFile(QStringLiteral("/tmp/b.pdf")),
                 QUrl::fromLocalFile(QStringLiteral("/tmp/c.png"))});
  const DropResult copied = drop(attachments.get(), &files, Qt::CopyAction | Qt::MoveAction);
  EXPECT_TRUE(copied.accepted);
  EXPECT_EQ(copied.action, Qt::CopyAction);
  EXPECT_EQ(added, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b.pdf", "/tmp/c.png"}));
  EXPECT_FALSE(drop(attachments.get(), &files, Qt::MoveAction).accepted) << "a source that only moves gets nothing";

  std::unique_ptr<VTMAddSSHKeyView> keys(VTMAddSSHKeyView::loadFromNib());
  std::vector<std::string> events;
  keys->setAddBlock([&](const std::string& path) { events.push_back("file " + path); });
  EXPECT_EQ(keys->makeContextMenu(), nullptr) << "no text block: no paste menu";
  keys->setTextBlock([&](const std::string& text) { events.push_back("text " + text); });
  QMimeData text;
  text.setText(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
  drop(keys.get(), &text, Qt::CopyAction);
  QMimeData one;
  one.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/id_ed25519"))});
  drop(keys.get(), &one, Qt::CopyAction);
  EXPECT_EQ(events, (std::vector<std::string>{"text -----BEGIN OPENSSH PRIVATE KEY-----", "file /tmp/id_ed25519"}));
  // Files and text together: the files first, then the text; the files' own names as text are no text.
  events.clear();
  QMimeData both;
  both.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/k1")), QUrl::fromLocalFile(QStringLiteral("/tmp/k2"))});
  both.setText(QStringLiteral("key text"));
  drop(keys.get(), &both, Qt::CopyAction);
  EXPECT_EQ(events, (std::vector<std::string>{"file /tmp/k1", "file /tmp/k2", "text key text"}));
  events.clear();
  both.setText(QStringLiteral("file:///tmp/k1\nfile:///tmp/k2"));
  drop(keys.get(), &both, Qt::CopyAction);
  EXPECT_EQ(events, (std::vector<std::string>{"file /tmp/k1", "file /tmp/k2"}));

  std::unique_ptr<QMenu> menu(keys->makeContextMenu());
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Paste Private Key"));
  QApplication::clipboard()->setText(QStringLiteral("pasted key"));
  menu->actions()[0]->trigger();
  EXPECT_EQ(events.back(), "text pasted key");
}
