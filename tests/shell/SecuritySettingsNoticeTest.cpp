// Security settings that could not be loaded (no Secret Service, a locked keyring): the user is told once at
// start-up why, and how to mend it.
#include <algorithm>

#include "shell/ShellFixture.h"

namespace {

class SecuritySettingsNoticeTest : public ShellFixture {
 protected:
  std::size_t notices() const {
    return static_cast<std::size_t>(std::count_if(alerts->presented().begin(), alerts->presented().end(),
                                                  [](const QNAAlert& a) {
                                                    return a.messageText ==
                                                           QStringLiteral("Your security settings could not be loaded");
                                                  }));
  }
};

}  // namespace

TEST_F(SecuritySettingsNoticeTest, AnUnusableKeyringIsToldOnceWithTheWayOut) {
  services.sensitiveSettings->unavailableReason_ = "the keychain is locked";
  launch(true);
  ASSERT_EQ(notices(), 1u);
  const auto it = std::find_if(alerts->presented().begin(), alerts->presented().end(), [](const QNAAlert& a) {
    return a.messageText == QStringLiteral("Your security settings could not be loaded");
  });
  EXPECT_TRUE(it->informativeText.contains(QStringLiteral("the keychain is locked")));
  EXPECT_TRUE(it->informativeText.contains(QStringLiteral("master password")));
  EXPECT_TRUE(it->informativeText.contains(QStringLiteral("Unlock your login keyring")));
  EXPECT_EQ(it->style, QNAAlert::Style::Warning);
  // Unlocking and locking the vault afterwards says nothing more.
  unlockVault();
  QApplication::processEvents();
  EXPECT_EQ(notices(), 1u);
}

TEST_F(SecuritySettingsNoticeTest, LoadedSettingsSayNothing) {
  launch(true);
  EXPECT_EQ(notices(), 0u);
}
