// The item icon: custom icon, favicon, first-letter tile and kind image in that order; favicons that arrive
// late or for an earlier request; the badge; the settings notification; the drawing; drops; the custom-icon
// data and cache. No test reaches a network other than the local test server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDropEvent>
#include <QFile>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <functional>

#include "FaviconTestServer.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTItemIconServices.h"
#include "mainwindow/icons/VTItemIconView.h"
#include "mainwindow/icons/VTLocalResourceCache.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/ShellRealServices.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

using Kind = VTItemIconContent::Kind;

// Writes a solid image through a buffer into memory and copies the bytes out. PNG loses nothing,
// so an opaque colour put in here can be compared exactly after the icon code has decoded it.
orv::Bytes pngBytes(QSize size, QColor color) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return orv::Bytes(data.begin(), data.end());
}

// Integer halves: a 40 by 40 image is read at (20, 20). A null image has no such pixel and gives
// an invalid colour, so a missing image fails the comparison instead of matching.
QColor centre(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

// As the preferences change it: the setting, then the notification the icons read it again on.
void setFirstLetter(bool on) {
  // The value is stored before the notification goes out, because the icons read it while handling
  // that notification.
  VTUserDefaults::sharedDefaults()->setUseFirstLetterAsDefaultIcon(on);
  orv::NotificationCenter::defaultCenter().post(kVTUserDefaultsAppearanceSettingsDidChanged);
}

// Counts the paint events of the object it is installed on. With a list that has to be the
// viewport, since a scroll area paints its contents there and not in the outer widget.
class PaintCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    // False lets the event continue to its receiver, so counting does not suppress the painting.
    return false;
  }
};

// The favicon service, the image cache and the user defaults are shared by the whole process,
// while the vault and the cache directory belong to one test. SetUp therefore puts the shared
// state back to a known start, and a test that changes it needs no clean-up of its own.
class ItemIconViewTest : public ::testing::Test {
 protected:
  // Starts with letters off, an own favicon directory, nothing remembered and a transport that
  // counts in attempts_. A test that wants answers from a server sets another transport
  // afterwards.
  void SetUp() override {
    setFirstLetter(false);
    favicon().setBasePath((cache_ / "Favicon").string());
    favicon().flushCache();
    favicon().setTransport(favicon_test::refusingTransport(attempts_));
  }
  static VTFavicon& favicon() { return VTFavicon::sharedInstance(); }
  // A borrowed pointer for the static contentForItem calls; the fixture keeps the ownership.
  const VTItemIconServices* icons() const { return icons_.get(); }

  // A favicon known from the file cache (as after an earlier launch); an empty colour records "no icon".
  void seedFavicon(const std::string& domain, std::optional<QColor> color) {
    const orv::Bytes bytes = color ? pngBytes(QSize(16, 16), *color) : orv::Bytes{};
    // A failed ASSERT leaves just this helper, not the test that called it; the failure is still
    // reported.
    ASSERT_TRUE(orv::writeFileAtomically(favicon().filePathForDomain(domain), bytes));
  }

  // Title and level are set before the item enters the store, so they need no updateItem. The
  // pointer returned is the one given to the store, and tests go on to use it for updates and
  // icons.
  template <typename T>
  std::shared_ptr<T> add(const std::string& title, std::int32_t level = 0) {
    auto item = std::make_shared<T>();
    item->setTitle(title);
    item->setSecurityLevel(level);
    vault_.store()->addItem(item);
    return item;
  }
  std::shared_ptr<VTLoginItem> addLogin(const std::string& title, const std::string& domain) {
    // The domain is set through updateItem because the login is already in the store by then. The
    // cast relies on the record having the class of the item passed in, which is VTLoginItem here.
    auto login = add<VTLoginItem>(title);
    vault_.store()->updateItem(login, [&](VTItem& record) {
      static_cast<VTLoginItem&>(record).setDomains(std::vector<std::string>{domain});
    });
    return login;
  }

  // Declared first and so destroyed last, after the vault and the icon services.
  orv::test::TempDir cache_;
  mw_test::FixtureVault vault_;
  // Built on the same favicon and cache singletons that the tests reach directly, so a seeded file
  // or a flush is seen by the views as well.
  std::shared_ptr<VTItemIconServices> icons_ = std::make_shared<VTItemIconServices>(
      makeRealShellContext(), VTFavicon::sharedInstance(), VTLocalResourceCache::sharedInstance());
  // Atomic and shared because it is handed to the transport of a process-wide service, while the
  // test reads it from its own side.
  std::shared_ptr<std::atomic<int>> attempts_ = std::make_shared<std::atomic<int>>(0);
};

// Each item is made so that one step of the order decides. The login with a custom icon also has a
// cached favicon, green against blue, so the colour shows which one won. The two cached answers,
// one of them "no icon", settle the logins without a request.
TEST_F(ItemIconViewTest, CustomIconThenFaviconThenLetterThenKindImage) {
  seedFavicon("example.test", Qt::blue);
  seedFavicon("nofavicon.test", std::nullopt);
  const auto withCustom = addLogin("With Custom", "www.example.test");
  vault_.store()->setIconForItem(withCustom, pngBytes(QSize(40, 40), Qt::green)).value();
  const auto withFavicon = addLogin("Example", "login.example.test");
  const auto withoutFavicon = addLogin("github", "nofavicon.test");
  const auto note = add<VTSecureNoteItem>("notes");
  const auto untitled = add<VTSecureNoteItem>("");
  const auto server = add<VTServerItem>("box");
  vault_.store()->setIconForItem(server, pngBytes(QSize(300, 300), Qt::yellow)).value();
  const auto lostIcon = add<VTBankCardItem>("card");
  // Points the card at an icon UUID for which no file was written, so the lookup of the custom
  // icon fails and the next steps have to take over.
  vault_.store()->updateItem(lostIcon, [](VTItem& r) { r.setIconUUID(std::string(32, 'a')); });

  // The expected columns after the kind apply to the kind named beside them; the loop skips the
  // others. "github" gives "G" and "notes" gives "N", so the letter is a capital whatever the
  // title has.
  const struct {
    const char* name;
    std::shared_ptr<VTItem> item;
    bool firstLetter;
    Kind kind;
    QColor imageCentre;  // Image
    bool isFavicon;      // Image
    QString letter;      // Letter
    QString kindImage;   // KindImage
  } rows[] = {
      {"custom icon before favicon", withCustom, true, Kind::Image, Qt::green, false, {}, {}},
      {"favicon of the first domain's registered domain", withFavicon, false, Kind::Image, Qt::blue, true, {}, {}},
      {"login without favicon, letters on", withoutFavicon, true, Kind::Letter, {}, false, "G", {}},
      {"login without favicon, letters off", withoutFavicon, false, Kind::KindImage, {}, false, {}, ":/item-icons/logins"},
      {"note, letters on", note, true, Kind::Letter, {}, false, "N", {}},
      {"untitled note, letters on", untitled, true, Kind::Letter, {}, false, "", {}},
      {"note, letters off", note, false, Kind::KindImage, {}, false, {}, ":/item-icons/secure-notes"},
      {"custom icon of another kind", server, false, Kind::Image, Qt::yellow, false, {}, {}},
      {"missing custom icon file falls back", lostIcon, false, Kind::KindImage, {}, false, {}, ":/item-icons/bank-cards"},
  };
  for (const auto& row : rows) {
    // Set before the view exists, so its first configuration already uses the row's setting.
    setFirstLetter(row.firstLetter);
    VTItemIconView view(icons_);
    view.resize(40, 40);
    view.configureWithItem(row.item);
    QWidget list;
    // The list painter decides the same.
    for (const VTItemIconContent& content : {view.content(), VTItemIconView::contentForItem(*row.item, &list, icons())}) {
      // ASSERT, because the fields compared below have a meaning for the expected kind alone; a
      // wrong kind ends the test here.
      ASSERT_EQ(content.kind, row.kind) << row.name;
      if (row.kind == Kind::Image) {
        EXPECT_EQ(centre(content.image), row.imageCentre) << row.name;
        EXPECT_EQ(content.isFavicon, row.isFavicon) << row.name;
      }
      if (row.kind == Kind::Letter) {
        EXPECT_EQ(content.letter, row.letter) << row.name;
        // The colour comes from the whole title, not from the letter, and a missing title counts
        // as an empty one.
        EXPECT_EQ(content.tileColor, VTFavicon::colorForTitle(row.item->title().value_or(""))) << row.name;
      }
      if (row.kind == Kind::KindImage) {
        EXPECT_EQ(content.kindImageName, row.kindImage) << row.name;
      }
    }
  }
  // The untitled tile has the colour of the empty title (the first, red).
  EXPECT_EQ(VTFavicon::colorForTitle(""), VTFavicon::colorForTitle("12345678"));
  // Nothing needed the network: a custom icon is never looked up as a favicon.
  EXPECT_EQ(attempts_->load(), 0);
  // Looks at the service too, since a lookup could have begun without having reached the transport
  // yet.
  EXPECT_FALSE(favicon().isFetching("example.test"));
}

// Checks the mapping first, then measures what is really painted. The placeholder class shares the
// image of the passwords.
TEST_F(ItemIconViewTest, KindImagesByExactClassAndDrawnAtTwiceTheirSizeAboveFiftyPoints) {
  const struct {
    const VTItemClass* kind;
    const char* image;
  } kinds[] = {
      {&VTBankCardItem::classInfo(), ":/item-icons/bank-cards"},
      {&VTIdentificationItem::classInfo(), ":/item-icons/identifications"},
      {&VTLoginItem::classInfo(), ":/item-icons/logins"},
      {&VTSecureNoteItem::classInfo(), ":/item-icons/secure-notes"},
      {&VTBankAccountItem::classInfo(), ":/item-icons/bank-accounts"},
      {&VTSoftwareLicenseItem::classInfo(), ":/item-icons/software-licenses"},
      {&VTServerItem::classInfo(), ":/item-icons/servers"},
      {&VTPasswordItem::classInfo(), ":/item-icons/passwords"},
      {&VTPlaceholderItem::classInfo(), ":/item-icons/passwords"},
  };
  // Comes before the existence checks, as Qt finds ":/" paths only among registered resources.
  VTItemIconInitResources();
  for (const auto& k : kinds) {
    EXPECT_EQ(VTItemIconKindImageName(k.kind), QLatin1String(k.image));
    EXPECT_TRUE(QFile::exists(QLatin1String(k.image))) << k.image;
  }
  // The extent of what the kind image drew: 20 points, or 40 in a view wider than 50 points.
  const auto drawnWidth = [](int side) {
    // A white canvas makes everything unpainted count as light in the scan below.
    QImage canvas(side, side, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    VTItemIconContent content;
    content.kind = Kind::KindImage;
    content.kindImageName = QStringLiteral(":/item-icons/bank-cards");
    VTItemIconView::paintContent(painter, QRectF(0, 0, side, side), content, false);
    // The painter has to be finished before the pixels are read back.
    painter.end();
    // The start values are crossed on purpose. If no dark pixel is found, the result is -1 - side
    // + 1, for example -64 for a side of 64, which cannot pass as a width. The outer 4 pixels are
    // left out so that the edge of the tile is not measured as part of the image.
    int left = side, right = -1;
    for (int y = 4; y < side - 4; ++y)
      for (int x = 4; x < side - 4; ++x)
        if (canvas.pixelColor(x, y).lightness() < 200) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    return right - left + 1;
  };
  // At 64 points the image is doubled: 16 becomes 32, with 2 pixels allowed for soft edges. A side
  // of exactly 50 is not above the limit and stays at 16.
  EXPECT_NEAR(drawnWidth(64), 32, 2);  // the card spans 16 of its 20 points
  EXPECT_NEAR(drawnWidth(50), 16, 2);
}

// Four domains are served by the local server, one for each way of asking: a plain view, reused
// views, an item being edited and the list painter. Each has its own domain, so an answer cached
// by one part cannot satisfy another.
TEST_F(ItemIconViewTest, FaviconsArriveLaterAndAnswersForEarlierRequestsAreIgnored) {
  favicon_test::Server server;
  favicon().setTransport(server.transport());
  const std::string red = server.pngFile("red.png", QSize(16, 16), Qt::red);
  // The address is relative, so each page leads to "i.png" on its own domain. A favicon therefore
  // takes two requests, the page and then the image.
  const std::string link = R"(<link rel="icon" href="i.png">)";
  server.setRoutes({
      {"slow.test/", QJsonObject{{"type", "text/html"}, {"body", QString::fromStdString(link)}}},
      {"slow.test/i.png", QJsonObject{{"type", "image/png"}, {"file", QString::fromStdString(red)}}},
      {"first.test/", QJsonObject{{"type", "text/html"}, {"body", QString::fromStdString(link)}}},
      {"first.test/i.png", QJsonObject{{"type", "image/png"}, {"file", QString::fromStdString(red)}}},
      {"late.test/", QJsonObject{{"type", "text/html"}, {"body", QString::fromStdString(link)}}},
      {"late.test/i.png", QJsonObject{{"type", "image/png"}, {"file", QString::fromStdString(red)}}},
      {"typed.test/", QJsonObject{{"type", "text/html"}, {"body", QString::fromStdString(link)}}},
      {"typed.test/i.png", QJsonObject{{"type", "image/png"}, {"file", QString::fromStdString(red)}}},
  });
  // Blue, where the server's icons are red, so the colour tells the cached icon from a fetched
  // one.
  seedFavicon("second.test", Qt::blue);

  // Not cached: the logins image until the favicon arrives.
  VTItemIconView view(icons_);
  view.resize(40, 40);
  view.configureWithItem(addLogin("Slow", "slow.test"));
  // Checked before the event loop runs again, while the answer cannot have been shown yet.
  EXPECT_EQ(view.content().kind, Kind::KindImage);
  ASSERT_TRUE(favicon_test::waitUntil([&] { return view.content().kind == Kind::Image; }));
  EXPECT_EQ(centre(view.content().image), QColor(Qt::red));

  // A view reused before the first login's favicon arrived keeps showing what it shows now.
  VTItemIconView reusedForNote(icons_), reusedForLogin(icons_);
  const auto first = addLogin("First", "first.test");
  reusedForNote.configureWithItem(first);
  reusedForLogin.configureWithItem(first);
  reusedForNote.configureWithItem(add<VTSecureNoteItem>("note"));
  reusedForLogin.configureWithItem(addLogin("Second", "second.test"));
  // Guards the test itself: if the fetch were already over, the checks below would pass without
  // any late answer having come.
  ASSERT_TRUE(favicon().isFetching("first.test"));
  ASSERT_TRUE(favicon_test::waitUntil([&] { return !favicon().isFetching("first.test"); }));
  // The fetch may be over while its answers still wait on the main loop. Draining delivers them,
  // so the checks see the views after the late answer and not before it.
  orv::MainRunLoop::drain();
  EXPECT_EQ(reusedForNote.content().kind, Kind::KindImage);
  EXPECT_EQ(reusedForNote.content().kindImageName, QStringLiteral(":/item-icons/secure-notes"));
  EXPECT_EQ(centre(reusedForLogin.content().image), QColor(Qt::blue));

  // An item being edited: with letters off a given kind shows its image and asks nothing.
  VTItemIconView editing(icons_);
  editing.configureWithDomain(std::string("typed.test"), "Typed", &VTLoginItem::classInfo());
  EXPECT_EQ(editing.content().kind, Kind::KindImage);
  EXPECT_FALSE(favicon().isFetching("typed.test"));
  // With letters on it asks for the favicon and shows the letter until it arrives.
  setFirstLetter(true);
  editing.configureWithDomain(std::string("www.typed.test"), "typed", &VTLoginItem::classInfo());
  EXPECT_EQ(editing.content().kind, Kind::Letter);
  EXPECT_EQ(editing.content().letter, QStringLiteral("T"));
  EXPECT_TRUE(favicon().isFetching("typed.test"));
  ASSERT_TRUE(favicon_test::waitUntil([&] { return editing.content().kind == Kind::Image; }));

  // The list painter: the list shows the logins image, is redrawn when the favicon arrives, then shows it.
  setFirstLetter(false);
  QListView list;
  list.resize(120, 120);
  // A hidden widget gets no paint events, so the list has to be shown.
  list.show();
  PaintCounter paints;
  list.viewport()->installEventFilter(&paints);
  const auto late = addLogin("Late", "late.test");
  EXPECT_EQ(VTItemIconView::contentForItem(*late, &list, icons()).kind, Kind::KindImage);
  EXPECT_EQ(VTItemIconView::contentForItem(*late, &list, icons()).kind, Kind::KindImage);  // asked once, not twice
  QApplication::processEvents();
  // The paints of showing the list were handled by the line above; from here on a paint stands for
  // the arriving favicon.
  paints.count = 0;
  ASSERT_TRUE(favicon_test::waitUntil([&] { return !favicon().isFetching("late.test"); }));
  // Two steps: draining hands the answer to the list painter's side, and processing events then
  // carries out the repaint it asked for.
  orv::MainRunLoop::drain();
  QApplication::processEvents();
  EXPECT_GT(paints.count, 0);
  EXPECT_EQ(VTItemIconView::contentForItem(*late, &list, icons()).kind, Kind::Image);
  // The list keeps its answers only while the favicons stay the same: an icon known anew is drawn.
  favicon().flushCache();
  // Another colour than the one fetched before, so an answer kept from before the flush would show
  // as red.
  seedFavicon("late.test", Qt::blue);
  EXPECT_EQ(centre(VTItemIconView::contentForItem(*late, &list, icons()).image), QColor(Qt::blue));
  const auto lateRequests = server.requestedAddresses();
  // One request for the page over the whole test: the second question joined the first, and after
  // the flush the seeded file answered.
  EXPECT_EQ(std::count(lateRequests.begin(), lateRequests.end(), "late.test/"), 1);
  EXPECT_TRUE(server.violations().empty());
}

// The view is reused throughout, so a badge left over from an earlier configuration would be
// noticed.
TEST_F(ItemIconViewTest, BadgeForHighSecurityItemsOnlyAndTheSettingRedrawsIcons) {
  VTItemIconView view(icons_);
  for (std::int32_t level : {-1, 0, 1}) {
    view.configureWithItem(add<VTSecureNoteItem>("level", level));
    EXPECT_EQ(view.content().badge, level == 1) << level;
  }
  // The loop ended with level 1, so the badge was on; an image carries no security level and has
  // to clear it.
  view.configureWithImage(QImage(8, 8, QImage::Format_ARGB32));
  EXPECT_FALSE(view.content().badge);
  view.configureWithItem(add<VTSecureNoteItem>("high", 1));
  // The same for a domain, right after an item with a badge.
  view.configureWithDomain(std::nullopt, "high", &VTSecureNoteItem::classInfo());
  EXPECT_FALSE(view.content().badge);

  // The settings notification re-configures views made from an item; one only given a domain keeps its icon.
  // The icons keep the setting they read (a list paint reads no defaults) until that notification comes.
  VTItemIconView fromItem(icons_), fromDomain(icons_);
  const auto quiet = add<VTSecureNoteItem>("Quiet");
  fromItem.configureWithItem(quiet);
  fromDomain.configureWithDomain(std::nullopt, "Other", &VTSecureNoteItem::classInfo());
  ASSERT_EQ(fromItem.content().kind, Kind::KindImage);
  // Set directly and not with setFirstLetter, which would post the notification at once and hide
  // the step in between.
  VTUserDefaults::sharedDefaults()->setUseFirstLetterAsDefaultIcon(true);
  // A null widget is accepted here: the note needs no favicon, so there is no list to redraw
  // later.
  EXPECT_EQ(VTItemIconView::contentForItem(*quiet, nullptr, icons()).kind, Kind::KindImage);
  orv::NotificationCenter::defaultCenter().post(kVTUserDefaultsAppearanceSettingsDidChanged);
  QApplication::processEvents();
  EXPECT_EQ(fromItem.content().kind, Kind::Letter);
  EXPECT_EQ(fromItem.content().letter, QStringLiteral("Q"));
  EXPECT_EQ(fromDomain.content().kind, Kind::KindImage);
  EXPECT_EQ(VTItemIconView::contentForItem(*quiet, nullptr, icons()).kind, Kind::Letter);
}

// Covers the arithmetic of the favicon's rectangle, then the choice of the tile colour, read from
// painted pixels.
TEST_F(ItemIconViewTest, FaviconDrawingSizeAndTileColour) {
  const QRectF bounds(0, 0, 36, 36);
  const struct {
    QSizeF image;
    // Larger icons are drawn at half their pixels: 32 gives 16. Icons of 16 and 8 are not halved.
    // What is still too large is fitted in proportion: 180 by 90 would be 90 by 45, and becomes 36
    // by 18 in bounds of 36.
    QSizeF drawn;
  } sizes[] = {{{32, 32}, {16, 16}}, {{16, 16}, {16, 16}}, {{180, 180}, {36, 36}}, {{180, 90}, {36, 18}}, {{8, 8}, {8, 8}}};
  for (const auto& s : sizes) {
    const QRectF r = VTItemIconFaviconRect(s.image, bounds);
    EXPECT_EQ(r.size(), s.drawn) << s.image.width();
    EXPECT_EQ(r.center(), bounds.center());
  }
  // The same 180 pixels with room enough: half of them, 90, fits into 100 and is not reduced
  // further.
  EXPECT_EQ(VTItemIconFaviconRect({180, 180}, QRectF(0, 0, 100, 100)).size(), QSizeF(90, 90));

  // A favicon with a solid background unlike its content gets that background as its tile; one of a single
  // colour stays on white.
  const auto tileCorner = [](const QImage& favicon) {
    QImage canvas(40, 40, QImage::Format_ARGB32);
    // Transparent, so a tile that was not painted cannot be taken for a white one.
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    VTItemIconContent content;
    content.kind = Kind::Image;
    content.image = favicon;
    VTItemIconView::paintContent(painter, QRectF(0, 0, 40, 40), content, false);
    painter.end();
    // A 32 pixel favicon is drawn 16 wide, from 12 to 28 on a canvas of 40, so (8, 8) shows the
    // tile alone.
    return canvas.pixelColor(8, 8);  // inside the tile, outside the 16-point favicon
  };
  QImage badged(32, 32, QImage::Format_ARGB32);
  badged.fill(Qt::red);
  QPainter painter(&badged);
  // Covers pixels 6 to 25 and leaves a red border 6 pixels wide on every side, which is the
  // background to be found.
  painter.fillRect(QRect(6, 6, 20, 20), Qt::white);
  painter.end();
  EXPECT_EQ(tileCorner(badged), QColor(Qt::red));
  QImage solid(32, 32, QImage::Format_ARGB32);
  solid.fill(Qt::blue);
  EXPECT_EQ(tileCorner(solid), QColor(Qt::white));
  // The channels differ by 10, 5 and 4 here, and by 40 in green alone below. The limit lies
  // somewhere between; these two checks do not fix it.
  EXPECT_TRUE(isSimilar(QColor(100, 100, 100), QColor(110, 95, 104)));
  EXPECT_FALSE(isSimilar(QColor(100, 100, 100), QColor(100, 140, 100)));
}

// Notes the size before it answers, so an image it refuses is recorded as well. The answer decides
// whether the drop counts as accepted.
class RecordingDelegate : public VTItemIconViewDelegate {
 public:
  bool answer = true;
  std::vector<QSize> received;
  bool itemIconViewWillAcceptDropImage(VTItemIconView*, const QImage& image) override {
    received.push_back(image.size());
    return answer;
  }
};

// The same path is taken by image data, an image file and a desktop entry, and each ends with the
// delegate's answer. A file that yields no image is refused without the delegate being asked.
TEST_F(ItemIconViewTest, DroppedImagesFilesAndApplicationsGoToTheDelegate) {
  const orv::test::TempDir folder;
  const std::string png = (folder / "icon.png").string();
  ASSERT_TRUE(orv::writeFileAtomically(png, pngBytes(QSize(48, 48), Qt::red)));
  const std::string app = (folder / "Editor.DESKTOP").string();
  // The entry names its icon by full path, so the result does not depend on the icon theme of the
  // machine.
  const std::string desktop = "[Desktop Entry]\nType=Application\nName=Editor\nIcon=" + png + "\n";
  ASSERT_TRUE(orv::writeFileAtomically(app, desktop.data(), desktop.size()));
  const std::string text = (folder / "notes.txt").string();
  ASSERT_TRUE(orv::writeFileAtomically(text, "not an image", 12));

  // Takes over the mime data and deletes it, as a drop event does not own what it points to. The
  // view is addressed as a QObject because event() is public there and protected in QWidget; the
  // call is virtual and still reaches the view.
  const auto drop = [](VTItemIconView& view, QMimeData* mime) {
    QDropEvent event(QPointF(10, 10), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    // Straight to the view: the application delivers drops only to the target of a drag in progress.
    static_cast<QObject&>(view).event(&event);
    delete mime;
    return event.isAccepted();
  };
  const auto files = [](const std::string& path) {
    auto* mime = new QMimeData();
    mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    return mime;
  };
  const auto image = [] {
    auto* mime = new QMimeData();
    // Not square, so exchanged width and height would show in the recorded sizes.
    QImage picture(24, 12, QImage::Format_ARGB32);
    picture.fill(Qt::green);
    mime->setImageData(picture);
    return mime;
  };

  RecordingDelegate delegate;
  VTItemIconView view(icons_);
  view.setDelegate(&delegate);
  view.setAllowsDropImage(true);
  EXPECT_TRUE(view.acceptDrops());
  EXPECT_TRUE(drop(view, image()));
  EXPECT_TRUE(drop(view, files(png)));
  EXPECT_TRUE(drop(view, files(app)));  // the application's icon, also with its extension in capitals
  EXPECT_FALSE(drop(view, files(text)));
  // Three sizes for four drops: the text file never reached the delegate. This has to come before
  // the next drop, which is refused but recorded too.
  EXPECT_EQ(delegate.received, (std::vector<QSize>{{24, 12}, {48, 48}, {48, 48}}));
  delegate.answer = false;
  EXPECT_FALSE(drop(view, files(png)));
  view.setAllowsDropImage(false);
  EXPECT_FALSE(view.acceptDrops());
}

// First the scaling of the data made for a custom icon, then the cache that the store keeps up to
// date.
TEST_F(ItemIconViewTest, CustomIconDataIsAtMost256PixelsAndTheCacheFollowsTheStore) {
  const struct {
    QSize input;
    // The longer side is brought down to 256 and the other follows: 300 by 1000 gives 300 * 256 /
    // 1000 = 76.8, rounded to 77. An image already within the limit is not enlarged.
    QSize output;
  } cases[] = {{{512, 256}, {256, 128}}, {{300, 1000}, {77, 256}}, {{256, 256}, {256, 256}}, {{10, 20}, {10, 20}}};
  for (const auto& c : cases) {
    QImage input(c.input, QImage::Format_ARGB32);
    input.fill(Qt::magenta);
    const QByteArray data = VTMItemIconProcessor::dataWithInputImage(input);
    EXPECT_TRUE(data.startsWith("\x89PNG"));
    const QImage output = QImage::fromData(data, "PNG");
    EXPECT_EQ(output.size(), c.output) << c.input.width() << "x" << c.input.height();
    EXPECT_EQ(centre(output), QColor(Qt::magenta));
  }

  const auto cache = VTLocalResourceCache::sharedInstance();
  // The later checks depend on this: the store can drop images just from the cache that is
  // installed.
  EXPECT_EQ(VTImageCacheInterface::installed(), cache);
  // The cache is shared by the process, so images loaded by earlier tests would spoil the counts
  // below.
  cache->invalidAllCache();
  EXPECT_TRUE(cache->imageWithPath("/nonexistent/icon").isNull());
  // A file that cannot be loaded leaves no entry behind.
  EXPECT_EQ(cache->count(), 0u);

  // The store drops the cached image of an icon file it writes.
  const auto note = add<VTSecureNoteItem>("n");
  vault_.store()->setIconForItem(note, pngBytes(QSize(8, 8), Qt::red)).value();
  // Both values must be present to be dereferenced, which holds because the icon has just been set
  // on this note.
  const std::string path = *vault_.store()->iconReadOnlyFullPathWithUUID(*note->iconUUID());
  // Reading the image is what puts it into the cache; setting the icon alone did not.
  EXPECT_EQ(centre(cache->imageWithPath(path)), QColor(Qt::red));
  EXPECT_EQ(cache->count(), 1u);
  const auto other = add<VTSecureNoteItem>("o");
  vault_.store()->setIconForItem(other, pngBytes(QSize(8, 8), Qt::red)).value();  // the same bytes: the same file
  EXPECT_EQ(cache->count(), 0u);
}

}  // namespace
