// Screenshots of filling other applications: the login chooser at a field (three logins, one without a
// user name, one hovered) and the input helper of a login with a one-time code, masked and revealed, and of a
// bank card.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "shell/ShellDoubles.h"
#include "shell/axfill/VTMAppLoginSelectionWindowController.h"
#include "shell/axfill/VTMInputHelpWindowController.h"
#include "shell/axfill/VTMKeyboardHelper.h"
#include "ui/ShotSupport.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemKinds.h"

namespace {

// Builds a throwaway vault with three logins, photographs the login chooser over it, then
// photographs three input helpers for items that are made in memory and not inserted into the
// vault. The chooser lives in its own block, so it is gone before the first helper opens. The
// helpers share one keyboard double through a single context.
void shootAXFill(shots::Shooter& s) {
  orv::test::TempDir dir;
  vault_test::TestKey key;
  auto store = vault_test::createVault((dir / "shots.orvalodb").string(), key);
  const char* rows[][3] = {{"Example", "alice@example.com", "a"},
                           {"Example Staging", "", "b"},
                           {"Example Admin", "admin", "c"}};
  for (const auto& row : rows) {
    auto login = vault_test::makeLogin(row[0]);
    // All three logins are saved for example.com, while the chooser below is asked for
    // app.example.com, a subdomain of it.
    login->setDomains(std::vector<std::string>{"example.com"});
    login->setUsername(row[1]);
    vault_test::insertIntoTrunk(store, login);
  }
  {
    VTMAppLoginSelectionWindowController chooser(store);
    chooser.setDomain("app.example.com");
    // Equals the user name of the third login, so the chooser opens for a field that already holds
    // a known name.
    chooser.setExistingUsername(std::string("admin"));
    chooser.showWindow();
    (void)QTest::qWaitForWindowExposed(chooser.window());
    s.save(chooser.window(), QStringLiteral("axfill-chooser"));
    // Rows count from zero, so this selects the second one; a selection takes the place of a real
    // pointer.
    chooser.tableView()->selectRow(1);  // the row under the pointer
    s.save(chooser.window(), QStringLiteral("axfill-chooser-hover"));
    chooser.close();
  }

  // Declared before the context built from it, so it is destroyed after the context.
  VTMKeyboardHelper keyboard(std::make_unique<orv::KeySynthesizerDouble>(U"abc", U""));
  const std::shared_ptr<const ShellContext> context = ShellContextTypingWith(keyboard);
  auto login = vault_test::makeLogin("Example");
  login->setUsername("alice@example.com");
  login->setPassword("correct horse battery");
  // A time-based code depends on the clock, so its digits can differ from run to run.
  login->setOtpURL("otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example");
  auto* helper = new VTMInputHelpWindowController(context);
  // Masking is chosen before the item is configured; the second helper leaves this call out.
  helper->setMaskPassword(true);
  helper->configureWithItem(login);
  helper->showAndHoldReference();
  (void)QTest::qWaitForWindowExposed(helper->window());
  s.save(helper->window(), QStringLiteral("axfill-input-helper"));
  helper->close();
  // Unmasked (a policy that reveals secrets).
  auto* revealed = new VTMInputHelpWindowController(context);
  revealed->configureWithItem(login);
  revealed->showAndHoldReference();
  (void)QTest::qWaitForWindowExposed(revealed->window());
  s.save(revealed->window(), QStringLiteral("axfill-input-helper-revealed"));
  revealed->close();

  auto card = std::make_shared<VTBankCardItem>();
  card->setCardNumber("4111111111111111");
  card->setCardVerificationCode("123");
  // The line break gives the card a value of two lines.
  card->setOtherFields(orv::Map{{"billingAddress", orv::Value("1 Main Street\nSpringfield")}});
  auto* cardHelper = new VTMInputHelpWindowController(context);
  cardHelper->setMaskPassword(true);
  cardHelper->configureWithItem(card);
  cardHelper->showAndHoldReference();
  (void)QTest::qWaitForWindowExposed(cardHelper->window());
  s.save(cardHelper->window(), QStringLiteral("axfill-input-helper-card"));
  cardHelper->close();
  shots::settle();
}

// Constructed during static initialization, so the function is registered before main starts
// walking the registry. The order between source files is not fixed, so a shot function must not
// rely on another having run.
static shots::Registration registration("axfill", shootAXFill);

}  // namespace
