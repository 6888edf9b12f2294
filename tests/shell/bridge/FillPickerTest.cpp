// The fill picker opened by a toolbar request of a paired extension: at the pointer, ranked for the page,
// narrowed by the search (which covers all logins), answered with the chosen login on Return and with
// nothing on Escape; the arrows move the choice while the search field keeps the keyboard.
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QListView>
#include <QMenu>

#include "bridge/BridgeWindowsSupport.h"
#include "common/ModelTesters.h"
#include "shell/autofill/VTMBrowserWindowController.h"
#include "shell/autofill/VTMFloatingWindow.h"

using namespace bridge_windows_test;

namespace {

class FillPickerTest : public BridgeWindowsFixture {
 protected:
  void SetUp() override {
    BridgeWindowsFixture::SetUp();
    bob = addLogin("Example Bob", {"example.com"}, "bob", "bob-password");
    carol = addLogin("Carol's Shop", {"shop.org"}, "carol", "carol-password");
    ASSERT_TRUE(connect("a", "clientId=ext-5&clientName=chrome")["ok"].toBool());
    clientKey = pairThroughSheet("a", "ext-5");
    ASSERT_FALSE(clientKey.empty());
  }
  // A toolbar request for the page; the picker it opens.
  VTMBrowserWindowController* request(const std::string& pageURL, const orv::Value& username = orv::Value()) {
    auto before = application->lastFillPicker();
    sendEnvelope("a", "requestLoginDetail",
                 {{"tabId", 7}, {"pageURL", pageURL}, {"reason", "toolbar"}, {"username", username}}, clientKey);
    waitFor([&] {
      auto picker = application->lastFillPicker();
      return picker && picker != before && picker->controller() && picker->controller()->window()->isVisible();
    });
    auto picker = application->lastFillPicker();
    if (!picker || picker == before) return nullptr;
    // The rows' model checked through every search and answer the test drives.
    EXPECT_GE(orv::test::attachModelTesters(picker->controller()->window()), 1);
    return picker->controller();
  }
  static QStringList titles(VTMBrowserWindowController* picker) {
    QStringList rows;
    for (int row = 0; row < picker->model()->rowCount(QModelIndex()); ++row)
      rows << picker->model()->index(row, 0).data().toString();
    return rows;
  }

  std::shared_ptr<VTLoginItem> bob;
  std::shared_ptr<VTLoginItem> carol;
  std::string clientKey;
};

TEST_F(FillPickerTest, SearchNarrowsReturnAnswersEscapeAnswersNothing) {
  QCursor::setPos(QPoint(400, 300));
  QPointer<VTMBrowserWindowController> picker = request("https://example.com/login", orv::Value(std::string("bob")));
  ASSERT_TRUE(picker);
  QWidget* window = picker->window();
  auto* search = window->findChild<QLineEdit*>("searchTextField");
  auto* table = window->findChild<QListView*>("tableView");
  EXPECT_EQ(window->pos(), VTMTopLeftAtMouse(QCursor::pos(), window->screen()->geometry(), window->size()));
  EXPECT_TRUE(window->windowFlags() & Qt::Tool);
  EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == search; }, 3000));
  // The page's logins, the one with the typed user name first; two rows: 56 x 2 + 99.
  EXPECT_EQ(titles(picker), (QStringList{"Example Bob", "Example Alice"}));
  EXPECT_EQ(picker->category(), VTMBrowserWindowController::kCategoryThisPage);
  EXPECT_EQ(window->height(), 2 * 56 + 99);
  // The arrows move the choice; the search field keeps the keyboard.
  EXPECT_EQ(table->currentIndex().row(), 0);
  QTest::keyClick(search, Qt::Key_Down);
  EXPECT_EQ(table->currentIndex().row(), 1);
  QTest::keyClick(search, Qt::Key_Up);
  EXPECT_EQ(table->currentIndex().row(), 0);
  EXPECT_EQ(QApplication::focusWidget(), search);

  // Searching covers all logins.
  QTest::keyClicks(search, "carol");
  EXPECT_EQ(picker->category(), VTMBrowserWindowController::kCategoryAllLogins);
  EXPECT_EQ(titles(picker), QStringList{"Carol's Shop"});
  EXPECT_EQ(window->height(), 155);
  QTest::keyClick(search, Qt::Key_Return);
  auto answer = receive("a", clientKey);
  EXPECT_EQ(answer["type"].string(), "requestLoginDetailResult") << answer.debugDescription();
  EXPECT_EQ(answer["payload"]["username"].string(), "carol");
  EXPECT_EQ(answer["payload"]["password"].string(), "carol-password");
  EXPECT_EQ(answer["payload"]["tabId"].toInt(), 7);
  EXPECT_TRUE(waitFor([&] { return !picker; }));

  // Escape: the picker closes and the client hears nothing.
  picker = request("https://example.com/login");
  ASSERT_TRUE(picker);
  search = picker->window()->findChild<QLineEdit*>("searchTextField");
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return !picker; }));
  EXPECT_FALSE(receive("a", clientKey, 1)["ok"].toBool());

  // Choosing "this page" while a search is typed clears the search; Return without a row does nothing.
  picker = request("https://nothing-here.example.net/");
  ASSERT_TRUE(picker);
  search = picker->window()->findChild<QLineEdit*>("searchTextField");
  EXPECT_TRUE(titles(picker).isEmpty());
  EXPECT_EQ(picker->window()->height(), 155);
  QTest::keyClicks(search, "zzz");
  QTest::keyClick(search, Qt::Key_Return);
  EXPECT_TRUE(picker && picker->window()->isVisible());
  picker->categoryButton(VTMBrowserWindowController::kCategoryThisPage);
  EXPECT_TRUE(search->text().isEmpty());
  picker->cancel();
}

TEST_F(FillPickerTest, ContextMenuOffersTheOtherFillAndTheCode) {
  bob->setOtpURL(std::string("otpauth://totp/b?secret=JBSWY3DPEHPK3PXP"));
  VTUserDefaults::sharedDefaults()->setBrowserAutoSubmit(true);
  QPointer<VTMBrowserWindowController> picker = request("https://example.com/login", orv::Value(std::string("bob")));
  ASSERT_TRUE(picker);
  auto names = [](QMenu* menu) {
    QStringList list;
    for (QAction* action : menu->actions())
      if (!action->isSeparator()) list << action->text();
    return list;
  };
  QPointer<QMenu> withCode = picker->contextMenuForRow(0);  // bob
  EXPECT_EQ(names(withCode), (QStringList{"Copy Username", "Copy Password", "Open Input Helper", "Copy OTP Code",
                                          "Fill without OTP Helper", "Fill without Submitting"}));
  QPointer<QMenu> without = picker->contextMenuForRow(1);  // alice
  EXPECT_EQ(names(without),
            (QStringList{"Copy Username", "Copy Password", "Open Input Helper", "Fill without Submitting"}));
  // "Fill without Submitting" answers with the override.
  for (QAction* action : without->actions())
    if (action->text() == "Fill without Submitting") action->trigger();
  auto answer = receive("a", clientKey);
  EXPECT_EQ(answer["payload"]["username"].string(), "alice");
  EXPECT_FALSE(answer["payload"]["submit"].toBool());
  delete withCode.data();
  delete without.data();
}

}  // namespace
