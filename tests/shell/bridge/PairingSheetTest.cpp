// Pairing a browser extension through the sheet on the real main window: the independent client sends its
// key bytes, the test types the code the client shows into the sheet, and only the right code lets the
// client read its id back, register and be answered.
#include <QLabel>
#include <QPushButton>

#include <algorithm>

#include "kitui/ZNMSheetModal.h"
#include "shell/autofill/VTMCodeInputView.h"
#include "shell/autofill/VTMPairingSheet.h"
#include "bridge/BridgeWindowsSupport.h"

using namespace bridge_windows_test;

namespace {

class PairingSheetTest : public BridgeWindowsFixture {
 protected:
  // Sends a challenge with fresh key bytes and waits for a new sheet; the bytes sent.
  std::string challenge(const std::string& conn, const std::string& clientName) {
    previous_ = application->lastPairingSheet();
    const std::string received = bridge_test::randomKeyBase64();
    send(conn, json({{"type", "challenge"}, {"encryptedKey", received}, {"clientName", clientName}}));
    EXPECT_TRUE(waitFor([&] {
      auto sheet = application->lastPairingSheet();
      return sheet && sheet != previous_ && sheet->window() && sheet->window()->isVisible();
    }));
    return received;
  }
  std::shared_ptr<ZNMSheetModal> sheet() const { return application->lastPairingSheet(); }
  VTMCodeInputView* codeView() const {
    auto shown = sheet();
    return shown ? qobject_cast<VTMCodeInputView*>(shown->contentView()) : nullptr;
  }
  // The frame that answers the typed code, opened with the key the client derived from its code.
  orv::Value proofWithClientCode(const std::string& conn, const std::string& received, const std::string& code) {
    const std::string clientKey = client.call({{"op", "mask"}, {"key", received}, {"code", code}})["key"].string();
    auto result = receive(conn);
    EXPECT_EQ(result["type"].string(), "challengeResult") << result.debugDescription();
    lastClientKey_ = clientKey;
    return client.call({{"op", "unseal"}, {"key", clientKey}, {"data", result["message"]["cipherText"].string()}});
  }

  std::shared_ptr<ZNMSheetModal> previous_;
  std::string lastClientKey_;
};

TEST_F(PairingSheetTest, TypedCodePairsAndWrongCodesStoreNothing) {
  ASSERT_TRUE(connect("a", "clientId=ext-1&clientName=chrome")["ok"].toBool());

  // A wrong code: the client cannot read its id back, so it never registers; nothing is stored.
  std::string received = challenge("a", "Chrome");
  ASSERT_TRUE(codeView());
  EXPECT_EQ(sheet()->titleLabel()->text(), "Pair New Chrome Extension");
  EXPECT_EQ(sheet()->subtitleLabel()->text().toStdString(), kVTMPairingSheetSubtitle);
  EXPECT_EQ(sheet()->window()->parentWidget(), mainWindow());
  EXPECT_TRUE(sheet()->window()->isModal());
  EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == codeView()->textView(); }, 3000));
  QTest::keyClicks(codeView()->textView(), "65a4x3");  // the letters are refused
  EXPECT_EQ(codeView()->code(), "6543");
  QTest::keyClick(codeView()->textView(), Qt::Key_Return);  // Return before six digits changes nothing
  EXPECT_TRUE(sheet()->window()->isVisible());
  QTest::keyClicks(codeView()->textView(), "21");
  auto wrong = proofWithClientCode("a", received, "123456");
  EXPECT_FALSE(wrong["ok"].toBool() && wrong["text"].string() == "ext-1") << wrong.debugDescription();
  EXPECT_TRUE(waitFor([&] { return !previous_ || !sheet() || !sheet()->window()->isVisible(); }));
  EXPECT_TRUE(VTSensitiveSettings::sharedSettings()->extensionKeys().isNull() ||
              !VTSensitiveSettings::sharedSettings()->extensionKeys().map().contains("ext-1"));
  sendEnvelope("a", "requestLoginDetail",
               {{"tabId", "t"}, {"pageURL", "https://example.com/"}, {"reason", "auto"}}, lastClientKey_);
  EXPECT_EQ(receive("a")["text"].string(), R"({"type":"unauthorized"})");

  // Escape closes a new sheet; the client hears nothing and nothing is stored.
  challenge("a", "Chrome");
  QTest::keyClicks(codeView()->textView(), "123");
  QTest::keyClick(codeView()->textView(), Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return !sheet() || !sheet()->window() || !sheet()->window()->isVisible(); }));
  EXPECT_FALSE(receive("a", bridge_test::randomKeyBase64(), 1)["ok"].toBool());

  // The right code: the client reads its id back, registers, and a later request is answered.
  received = challenge("a", "Chrome");
  QTest::keyClicks(codeView()->textView(), "123456");
  auto proof = proofWithClientCode("a", received, "123456");
  ASSERT_TRUE(proof["ok"].toBool()) << proof.debugDescription();
  EXPECT_EQ(proof["text"].string(), "ext-1");
  EXPECT_TRUE(waitFor([&] { return !sheet() || !sheet()->window() || !sheet()->window()->isVisible(); }));
  send("a", R"({"type":"register"})");
  ASSERT_TRUE(waitFor([] {
    auto keys = VTSensitiveSettings::sharedSettings()->extensionKeys();
    return keys.isMap() && keys.map().contains("ext-1");
  }));
  EXPECT_EQ(VTSensitiveSettings::sharedSettings()->extensionKeys()["ext-1"]["key"].string(), lastClientKey_);
  sendEnvelope("a", "requestLoginDetail",
               {{"tabId", "t"}, {"pageURL", "https://example.com/"}, {"reason", "auto"}}, lastClientKey_);
  auto answer = receive("a", lastClientKey_);
  EXPECT_EQ(answer["type"].string(), "requestLoginDetailResult") << answer.debugDescription();
  EXPECT_EQ(answer["payload"]["username"].string(), "alice");
  EXPECT_EQ(answer["payload"]["password"].string(), "alice-password");
}

// Ten connections each send "challenge" and close: at most one pairing sheet is ever up on the main window,
// and it closes with the connection that asked for it.
TEST_F(PairingSheetTest, OneSheetAtATimeClosedWithItsConnection) {
  auto shownSheets = [&] {
    int n = 0;
    for (auto* window : mainWindow()->findChildren<ZNMSheetModalWindow*>()) n += window->isVisible();
    return n;
  };
  int most = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string conn = "c" + std::to_string(i);
    ASSERT_TRUE(connect(conn, "clientId=ext-" + std::to_string(i) + "&clientName=chrome")["ok"].toBool());
    send(conn, json({{"type", "challenge"}, {"encryptedKey", bridge_test::randomKeyBase64()}, {"clientName", "Chrome"}}));
    // An envelope of the unpaired client is answered once the challenge before it was handled.
    sendEnvelope(conn, "getCurrentURLResult", {}, bridge_test::randomKeyBase64());
    EXPECT_EQ(receive(conn)["text"].string(), R"({"type":"unauthorized"})");
    drainEvents();
    most = std::max(most, shownSheets());
    client.call({{"op", "close"}, {"conn", conn}});
  }
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(waitFor([&] { return shownSheets() == 0; })) << shownSheets() << " sheets outlived their connections";
  EXPECT_TRUE(mainWindow()->isEnabled());
}

TEST_F(PairingSheetTest, CodeEntryRules) {
  VTMCodeInputView view;
  int calls = 0;
  view.setInputEnoughHandler([&](VTMCodeInputView&) { ++calls; });
  struct Case {
    QString current;
    QString piece;
    bool accepted;
  } cases[] = {{"", "123", true},  {"", "12a", false},  {"12345", "6", true}, {"123456", "7", false},
               {"", " 42", true},  {"", "-4", true},    {"1", "", true},      {"", "4 2", false}};
  for (const auto& c : cases)
    EXPECT_EQ(VTMCodeInputTextView::acceptsInsertion(c.current, c.piece), c.accepted)
        << c.current.toStdString() << " + " << c.piece.toStdString();
  EXPECT_TRUE(view.textView()->insertText("12345"));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(view.textView()->insertText("6"));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(view.textView()->insertText("7"));
  view.textView()->backspace();
  view.textView()->insertText("9");
  EXPECT_EQ(calls, 1);  // once only
  EXPECT_EQ(view.code(), "123459");
}

}  // namespace
