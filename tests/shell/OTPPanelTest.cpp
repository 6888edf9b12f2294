// The one-time-code panel: the code equals oathtool's for the same moment, it is made once per period and
// changes exactly when the clock crosses a period's end, the seconds left count down, "Copy" puts the code
// on the clipboard with the concealed markers and closes the panel, Escape in any window of the application
// closes it, and the "Type" button only exists once the keyboard helper is installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <functional>
#include <string>

#include "common/QtTestSupport.h"

#include "shell/VTMWindowHelpers.h"
#include "shell/autofill/VTMKeyboardTyping.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "vault/VTItemKinds.h"

namespace {

constexpr const char* kSecret = "JBSWY3DPEHPK3PXP";

// oathtool's TOTP code of the secret at the Unix time.
std::string oathtool(std::int64_t unixTime) {
  const std::string command = std::string("oathtool --totp -b ") + kSecret + " --now '@" + std::to_string(unixTime) +
                              "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class OTPPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    login = std::make_shared<VTLoginItem>();
    login->setTitle(std::string("Example"));
    login->setOtpURL(std::string("otpauth://totp/Example:alice?secret=") + kSecret + "&issuer=Example");
  }
  void TearDown() override {
    for (auto* panel : VTMWindowController::allActiveInstances<VTMOTPInputWindowController>()) panel->close();
    QApplication::processEvents();
  }
  // A panel whose clock reads `now` seconds since 1970.
  VTMOTPInputWindowController* open() {
    auto* panel = new VTMOTPInputWindowController(login, [this] { ++permissionRequests; }, typing);
    panel->setClock([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
    panel->generateCode();
    panel->updateLabelAnimated(false);
    panel->showAndHoldReference();
    return panel;
  }
  // Deferred deletes run meanwhile too: a closed panel is gone once its deleteLater ran.
  static bool waitFor(const std::function<bool()>& condition) {
    return orv::test::qt::waitFor([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return condition();
    });
  }

  std::shared_ptr<VTLoginItem> login;
  std::int64_t now = 1'765'000'009;  // 11 s before a period's end
  int permissionRequests = 0;
  VTMKeyboardTyping typing;  // what the panels type with (unset: no "Type" button)
};

TEST_F(OTPPanelTest, CodeFollowsThePeriodsAsOathtoolMakesThem) {
  ASSERT_FALSE(oathtool(now).empty()) << "oathtool is missing";
  QPointer<VTMOTPInputWindowController> panel = open();
  EXPECT_EQ(panel->period(), 30);
  EXPECT_EQ(panel->labelText().toStdString(), oathtool(now));
  EXPECT_EQ(panel->remainingSeconds(), 11);
  EXPECT_EQ(panel->window()->findChild<QLabel*>("remainingLabel")->text(), "11 s");
  const auto firstRound = panel->round();
  const QString first = panel->labelText();

  // Ticks within the period change nothing; the tick after its end brings the next code, faded in.
  for (int tick = 0; tick < 10; ++tick) {
    ++now;
    panel->timer();
    EXPECT_EQ(panel->round(), firstRound);
    EXPECT_EQ(panel->labelText(), first);
  }
  now += 1;  // the period's end
  panel->timer();
  EXPECT_EQ(panel->round(), firstRound + 1);
  EXPECT_EQ(panel->code(), oathtool(now));
  ASSERT_TRUE(waitFor([&] { return panel->labelText().toStdString() == oathtool(now); }));
  EXPECT_EQ(panel->remainingSeconds(), 30);
}

TEST_F(OTPPanelTest, CopyTypeAndEscape) {
  // Copy: the code with the concealed markers; the panel closes.
  QPointer<VTMOTPInputWindowController> panel = open();
  auto* autoType = panel->window()->findChild<QPushButton*>("autoTypeButton");
  EXPECT_TRUE(autoType->isHidden());  // no keyboard helper yet
  EXPECT_TRUE(panel->window()->findChild<QPushButton*>("copyButton")->isDefault());
  QTest::mouseClick(panel->window()->findChild<QPushButton*>("copyButton"), Qt::LeftButton);
  const QMimeData* data = QApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text().toStdString(), oathtool(now));
  EXPECT_EQ(data->data(kVTMConcealedType), "true");
  EXPECT_EQ(data->data(kVTMPasswordManagerHint), "secret");
  ASSERT_TRUE(waitFor([&] { return !panel; }));

  // Type: without the permission the preferences are asked for and the panel stays; with it the code is typed.
  std::vector<std::string> typed;
  bool allowed = false;
  typing.setupCompleted = [&] { return allowed; };
  typing.typeString = [&](const std::string& text) { typed.push_back(text); };
  panel = open();
  autoType = panel->window()->findChild<QPushButton*>("autoTypeButton");
  EXPECT_FALSE(autoType->isHidden());
  QTest::mouseClick(autoType, Qt::LeftButton);
  EXPECT_EQ(permissionRequests, 1);
  EXPECT_TRUE(panel->window()->isVisible());
  allowed = true;
  QTest::mouseClick(autoType, Qt::LeftButton);
  EXPECT_EQ(typed, (std::vector<std::string>{oathtool(now)}));
  ASSERT_TRUE(waitFor([&] { return !panel; }));

  // Escape in another window of the application closes the panel; other keys do not.
  panel = open();
  QWidget other;
  other.show();
  QTest::keyClick(&other, Qt::Key_A);
  EXPECT_TRUE(panel && panel->window()->isVisible());
  QTest::keyClick(&other, Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !panel; }));
}

}  // namespace
