// The item list's cell and row drawing: the subtitle of each item kind with and without masking, the
// favourite star and the labels' width, the separator and the rounded selection of the rows, and the rows the
// model reports (title rows, the footer, the separators they ask for).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QWidget>

#include "kit/QNDate.h"
#include "mainwindow/list/VTItemCell.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/ShellRealServices.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "vault/VTItemKinds.h"

namespace {

using ItemPtr = std::shared_ptr<VTItem>;
constexpr std::int64_t kUpdated = 1760000000;  // 2025-10-09 08:53:20 UTC
// The masked subtitle has a fixed length: the two-digit account number "12" and the long secret
// note below both give these twelve bullets, so the length of a hidden value does not show.
const std::string kBullets12 = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Each test gets its own services and its own fake security policy, so a test may replace the
// policy, as the subtitle test does at its end, without touching the next one.
class ItemListCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default services are copied into an object the fixture owns, so only the policy has to
    // be replaced. This must happen before a cell asks for a subtitle.
    paneServices = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
    paneServices->securityPolicy = [](std::int32_t level) -> std::optional<VTItemSecurityPolicy> {
      // Level 1 masks, levels 0 and -1 do not.
      return VTItemSecurityPolicy(true, level == 1 ? VTVerificationMethod::masterPassword : VTVerificationMethod::none,
                                  level != 1);
    };
  }
  std::shared_ptr<VTMPaneServices> paneServices;

  // The expected date comes from the formatter itself instead of a literal, so the test does not
  // depend on the machine's locale or time zone. It is what an item with nothing better to show
  // falls back to.
  static std::string date() {
    return QN_dateAndTimeStringWithStyle(QNTimePoint{std::chrono::seconds(kUpdated)}, QNDateStyleMedium);
  }
  // Static, so the captureless lambdas of the case table can call it. The update time is set on
  // each item because the date subtitle needs it, and the level picks masking: 1 masks, 0 does
  // not.
  template <typename T>
  static std::shared_ptr<T> make(std::int32_t level) {
    auto item = std::make_shared<T>();
    item->setTitle(std::string("Item"));
    item->setUpdatedAt(kUpdated);
    item->setSecurityLevel(level);
    return item;
  }
};

TEST_F(ItemListCellTest, SubtitleOfEveryKind) {
  // The item is built by a function, so it exists only while its case runs; the name goes into the
  // failure message.
  struct Case {
    const char* name;
    std::function<ItemPtr()> make;
    std::string subtitle;
  };
  const std::vector<Case> cases = {
      {"login without data", [] { return make<VTLoginItem>(0); }, "No Data"},
      {"login with a password only",
       [] {
         auto item = make<VTLoginItem>(0);
         item->setPassword(std::string("secret"));
         return item;
       },
       "Password Only"},
      {"login with a user name, masked level",
       [] {
         // Level 1 masks, yet the user name is expected in clear: for a login the policy does not
         // hide this subtitle.
         auto item = make<VTLoginItem>(1);
         item->setUsername(std::string("ann"));
         item->setPassword(std::string("secret"));
         return item;
       },
       "ann"},
      {"password item", [] { return make<VTPasswordItem>(0); }, date()},
      {"masked card",
       [] {
         auto item = make<VTBankCardItem>(1);
         item->setCardNumber(std::string("4111111111111111"));
         return item;
       },
       kBullets12},
      {"card with 16 digits",
       [] {
         // With 16 digits the first and last four stay readable and the eight between become
         // bullets, in groups of four.
         auto item = make<VTBankCardItem>(0);
         item->setCardNumber(std::string("4111222233334444"));
         return item;
       },
       "4111 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022 4444"},
      {"card with 15 digits",
       [] {
         // With 15 digits the groups are 4, 6 and 5: "3782", six bullets for 822463, then one
         // bullet and "0005" for 10005. Eight digits shown and seven hidden make up the 15.
         auto item = make<VTBankCardItem>(0);
         item->setCardNumber(std::string("378282246310005"));
         return item;
       },
       "3782 \u2022\u2022\u2022\u2022\u2022\u2022 \u20220005"},
      {"masked bank account, short number",
       [] {
         auto item = make<VTBankAccountItem>(1);
         item->setAccountNumber(std::string("12"));
         return item;
       },
       kBullets12},
      {"bank account with an empty number",
       [] {
         auto item = make<VTBankAccountItem>(0);
         item->setAccountNumber(std::string(""));
         return item;
       },
       date()},
      {"identification",
       [] {
         auto item = make<VTIdentificationItem>(0);
         item->setIdentificationNumber(std::string("X123"));
         return item;
       },
       "X123"},
      {"masked identification",
       [] {
         auto item = make<VTIdentificationItem>(1);
         item->setIdentificationNumber(std::string("X123"));
         return item;
       },
       kBullets12},
      {"secure note",
       [] {
         // The line break becomes a blank, so a note of several lines gives a subtitle of one
         // line.
         auto item = make<VTSecureNoteItem>(0);
         item->setNotes(std::string("first line\nsecond"));
         return item;
       },
       "first line second"},
      {"secure note without notes", [] { return make<VTSecureNoteItem>(0); }, date()},
      {"masked secure note",
       [] {
         auto item = make<VTSecureNoteItem>(1);
         item->setNotes(std::string("a very long secret note that must not show its length"));
         return item;
       },
       kBullets12},
      {"software licence",
       [] {
         // Level 1 again, but the licensee is not a hidden value and shows as it is; the server's
         // host name below behaves the same.
         auto item = make<VTSoftwareLicenseItem>(1);
         item->setLicensedTo(std::string("ACME"));
         return item;
       },
       "ACME"},
      {"software licence without a licensee", [] { return make<VTSoftwareLicenseItem>(0); }, date()},
      {"server",
       [] {
         auto item = make<VTServerItem>(1);
         item->setServerHostname(std::string("db.example"));
         return item;
       },
       "db.example"},
      {"server without a host name", [] { return make<VTServerItem>(0); }, date()},
  };
  for (const auto& c : cases) {
    const auto item = c.make();
    EXPECT_EQ(VTItemCell::subtitleForItem(*item, paneServices.get()).toStdString(), c.subtitle) << c.name;
  }

  // Without a stored policy the hidden values stay masked.
  paneServices->securityPolicy = [](std::int32_t) { return std::optional<VTItemSecurityPolicy>(); };
  // Level 0 showed its values in clear above, so the bullets here can only come from the missing
  // policy.
  auto note = make<VTSecureNoteItem>(0);
  note->setNotes(std::string("hidden"));
  EXPECT_EQ(VTItemCell::subtitleForItem(*note, paneServices.get()).toStdString(), kBullets12);
}

// The star needs both a favourite index on the item and a cell that has not been told to leave it
// out. The cell's setting wins over the item.
TEST_F(ItemListCellTest, FavouriteStarAndLabelWidth) {
  VTItemCell cell;
  auto item = make<VTLoginItem>(0);
  EXPECT_FALSE(cell.favoriteIconVisible(*item));
  item->setFavIdx(1000);
  EXPECT_TRUE(cell.favoriteIconVisible(*item));
  cell.setDoNotShowFavoriteIcon(true);
  EXPECT_FALSE(cell.favoriteIconVisible(*item));

  const QRectF row(0, 0, 300, 50);
  const double withStar = VTItemCell::labelWidth(row, true);
  const double without = VTItemCell::labelWidth(row, false);
  // The star takes its own width plus a gap of 5 from the labels.
  EXPECT_DOUBLE_EQ(without - withStar, VTItemCell::favoriteIconRect(row).width() + 5);
  // Without the star the labels run from the title's left edge to 12 before the row's right edge:
  // in this row, 300 - x - 12.
  EXPECT_DOUBLE_EQ(without, row.width() - VTItemCell::titleRect(row, without, QFontMetricsF(QFont())).x() - 12);
}

// A cell keeps the labels' elided texts from paint to paint: painted again at another width or in another
// font, a row looks as a new cell paints it there, never with a text elided for an earlier width or font.
TEST_F(ItemListCellTest, ElidedLabelsFollowTheWidthAndFont) {
  auto item = make<VTPasswordItem>(0);
  item->setTitle(std::string("A title far too long to fit into a narrow row of the list, so it is elided"));
  QStandardItemModel model(1, 1);
  model.setData(model.index(0, 0), QString::fromStdString(*item->title()), Qt::DisplayRole);
  model.setData(model.index(0, 0), QVariant::fromValue(std::shared_ptr<VTItem>(item)), kVTMAutofillItemRole);
  QWidget view;
  // Paints one unselected row into an image of exactly the given width, so two cells can be
  // compared pixel by pixel.
  auto render = [&](const VTItemCell& cell, int width, const QFont& font) {
    QImage image(width, VTItemCell::kItemRowHeight, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.initFrom(&view);
    option.rect = QRect(0, 0, width, VTItemCell::kItemRowHeight);
    option.font = font;
    option.state &= ~QStyle::State_Selected;
    cell.paint(&painter, option, model.index(0, 0));
    return image;
  };
  QFont larger = view.font();
  larger.setPointSizeF(larger.pointSizeF() * 1.5);
  struct Step {
    int width;
    QFont font;
  };
  // The order matters: 600, 220, 600 returns to an earlier width, the two steps at 220 after it
  // change only the font, and 221 differs from the step before by a single pixel.
  const std::vector<Step> steps = {{600, view.font()}, {220, view.font()}, {600, view.font()},
                                   {220, larger},      {220, view.font()}, {221, view.font()}};
  // This cell lives through all steps and carries its kept texts along, while the reference is
  // built anew for each step.
  VTItemCell kept(paneServices);
  for (const Step& step : steps) {
    VTItemCell fresh(paneServices);
    EXPECT_EQ(render(kept, step.width, step.font), render(fresh, step.width, step.font))
        << "width " << step.width << " point size " << step.font.pointSizeF();
  }
  // The widths differ in what they show (the test would pass on a cell that never elides otherwise).
  VTItemCell fresh(paneServices);
  // Both pictures are cut to their left 200 pixels, since images of different sizes would be
  // unequal whatever they show.
  EXPECT_NE(render(fresh, 220, view.font()).copy(0, 0, 200, VTItemCell::kItemRowHeight),
            render(fresh, 600, view.font()).copy(0, 0, 200, VTItemCell::kItemRowHeight));
}

// The row backgrounds: a separator from x 50 under unselected rows, one rounded block for a run of selected
// rows, the line under a section title even when selected.
TEST_F(ItemListCellTest, RowBackgrounds) {
  QWidget view;
  QPalette palette = view.palette();
  // Both colour groups get the same opaque blue, so the result does not depend on whether the
  // window is active.
  palette.setColor(QPalette::Active, QPalette::Highlight, QColor(0, 0, 255));
  palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0, 0, 255));
  view.setPalette(palette);
  // The image starts transparent, so a pixel's alpha alone tells whether the row drew there.
  auto render = [&](const VTMItemTableRowView::State& state) {
    QImage image(300, 50, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    VTMItemTableRowView::draw(painter, QRectF(0, 0, 300, 50), state, &view);
    return image;
  };
  // More than half opaque counts as filled, so a faintly covered pixel on a smoothed corner does
  // not.
  auto filled = [](const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) > 128; };

  VTMItemTableRowView::State plain;
  plain.selected = false;
  QImage image = render(plain);
  EXPECT_TRUE(qAlpha(image.pixel(100, 49)) > 0) << "separator";
  EXPECT_EQ(qAlpha(image.pixel(40, 49)), 0) << "the separator starts at x 50";
  plain.doNotDrawSeparator = true;
  EXPECT_EQ(qAlpha(render(plain).pixel(100, 49)), 0);
  // Reset first, so that the selected row below is the only reason left for the separator to be
  // missing.
  plain.doNotDrawSeparator = false;
  plain.nextSelected = true;
  EXPECT_EQ(qAlpha(render(plain).pixel(100, 49)), 0) << "no separator above a selected row";

  VTMItemTableRowView::State single;
  single.selected = true;
  image = render(single);
  EXPECT_TRUE(filled(image, 150, 25));
  // x 9 lies inside the inset of 8, so this pixel is empty because of the corner's curve and not
  // because of the inset.
  EXPECT_FALSE(filled(image, 9, 1)) << "rounded corner";
  EXPECT_FALSE(filled(image, 290, 48)) << "rounded corner";
  EXPECT_FALSE(filled(image, 4, 25)) << "inset by 8";

  // With selected rows on both sides the corners are square and the fill reaches the top and
  // bottom edges, so neighbouring rows join without a gap.
  VTMItemTableRowView::State middle = single;
  middle.previousSelected = true;
  middle.nextSelected = true;
  image = render(middle);
  EXPECT_TRUE(filled(image, 9, 0));
  EXPECT_TRUE(filled(image, 290, 49));
  EXPECT_TRUE(filled(image, 9, 49));

  VTMItemTableRowView::State group;
  group.groupRow = true;
  group.selected = true;
  image = render(group);
  // 50 - 6 = 44. The row is marked selected as well, so the empty middle checked next shows that a
  // title row ignores the selection.
  EXPECT_TRUE(qAlpha(image.pixel(150, 44)) > 0) << "line at H - 6";
  EXPECT_EQ(qAlpha(image.pixel(150, 25)), 0) << "a title row draws no selection";
}

}  // namespace
