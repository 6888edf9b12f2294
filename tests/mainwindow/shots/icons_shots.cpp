// Screenshots of the item icons (every kind image, letter tiles, custom icons, favicons on white and on their
// own background, the high-security badge, two sizes, and the list painter) and of the password generator's
// options view. Favicons come from the file cache; no connection is made.
#include <QBuffer>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <memory>

#include "common/TestSupport.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"
#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTItemIconServices.h"
#include "mainwindow/icons/VTItemIconView.h"
#include "mainwindow/icons/VTLocalResourceCache.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/FileUtil.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTUserDefaults.h"

namespace {

// Paints its own test images, encodes them as PNG in memory and writes them where the favicon
// cache looks, so the icon views find them by domain as they would downloaded ones. One shot lays
// out icon views in a grid, one paints rows the way a list does, and one shows the generator's
// options before and after a change. The favicon object and the user defaults are shared by the
// whole process, so the shots set the state they depend on themselves.
QByteArray png(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return data;
}

// Favicons as a site would serve them: one with a solid background, one with a transparent one.
void seedFavicons() {
  // Static, because the shared favicon object keeps this path after the function returns. A second
  // call reuses the folder and writes the same two files again.
  static orv::test::TempDir folder;
  auto& favicon = VTFavicon::sharedInstance();
  favicon.setBasePath((folder / "Favicon").string());
  auto transport = std::make_shared<VTFaviconTransport>();
  transport->proxy = "";
  // Refuses every host and port, so a domain with no seeded file, such as unknown.test in the list
  // shot, stays without a favicon.
  transport->allowConnection = [](const std::string&, int) { return false; };
  favicon.setTransport(transport);
  // Both icon shots seed the same shared object, so what an earlier call left in it is flushed
  // before the files are written again.
  favicon.flushCache();

  QImage solid(32, 32, QImage::Format_ARGB32);
  solid.fill(QColor(0xF2, 0x6B, 0x1D));
  {
    // The inner block ends the painter before the image is copied and encoded below. The white
    // square covers 5 to 27 of 32 pixels, which leaves an orange border 5 pixels wide on every
    // side.
    QPainter p(&solid);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(5, 5, 22, 22), 5, 5);
    p.setBrush(QColor(0xF2, 0x6B, 0x1D));
    p.drawEllipse(QRectF(11, 11, 10, 10));
  }
  QImage clear(32, 32, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, so without this fill the area around the blue shape
  // would be random instead of transparent.
  clear.fill(Qt::transparent);
  {
    QPainter p(&clear);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x25, 0x63, 0xEB));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(4, 6, 24, 20), 4, 4);
  }
  for (const auto& [domain, image] : {std::pair{std::string("solid.test"), solid}, std::pair{std::string("clear.test"), clear}}) {
    const QByteArray bytes = png(image);
    (void)orv::writeFileAtomically(favicon.filePathForDomain(domain), bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
}

QImage customIcon() {
  QImage image(128, 128, QImage::Format_ARGB32);
  QLinearGradient gradient(0, 0, 128, 128);
  gradient.setColorAt(0, QColor(0x7C, 0x3A, 0xED));
  gradient.setColorAt(1, QColor(0x06, 0xB6, 0xD4));
  QPainter p(&image);
  p.fillRect(image.rect(), gradient);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setPixelSize(72);
  font.setBold(true);
  p.setFont(font);
  p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("★"));
  return image;
}

// Each call makes a new services object, but over the shared favicon and resource caches, so files
// seeded earlier are visible through it.
std::shared_ptr<VTItemIconServices> makeIconServices() {
  return std::make_shared<VTItemIconServices>(makeRealShellContext(), VTFavicon::sharedInstance(),
                                              VTLocalResourceCache::sharedInstance());
}

// The letter setting, changed as the preferences change it.
void setLetters(bool on) {
  // Stored before it is announced, so a listener that reads the setting on the notification gets
  // the new value.
  VTUserDefaults::sharedDefaults()->setUseFirstLetterAsDefaultIcon(on);
  orv::NotificationCenter::defaultCenter().post(kVTUserDefaultsAppearanceSettingsDidChanged);
}

// One column of the grid. The configure function runs once for each of the two sizes, so it must
// be repeatable, and it has to turn letters off itself if it wants them off.
struct Cell {
  QString caption;
  std::function<void(VTItemIconView&)> configure;
};

void shootIcons(shots::Shooter& s) {
  seedFavicons();
  const auto icons = makeIconServices();
  const std::vector<std::pair<const VTItemClass*, const char*>> kinds = {
      {&VTLoginItem::classInfo(), "Login"},           {&VTPasswordItem::classInfo(), "Password"},
      {&VTBankCardItem::classInfo(), "Card"},         {&VTBankAccountItem::classInfo(), "Account"},
      {&VTIdentificationItem::classInfo(), "ID"},     {&VTSecureNoteItem::classInfo(), "Note"},
      {&VTSoftwareLicenseItem::classInfo(), "Licence"}, {&VTServerItem::classInfo(), "Server"},
  };
  auto badged = std::make_shared<VTSecureNoteItem>();
  badged->setTitle("Vault keys");
  badged->setSecurityLevel(1);

  std::vector<Cell> cells;
  // The capture copies the class pointer under the same name, since a structured binding cannot be
  // captured directly before C++20. Letters are off in these cells so that the kind image is shown
  // and not a tile for the title "x".
  for (const auto& [kind, caption] : kinds)
    cells.push_back({QString::fromLatin1(caption), [kind = kind](VTItemIconView& v) {
                       setLetters(false);
                       v.configureWithDomain(std::nullopt, "x", kind);
                     }});
  // Covers a capital, a small letter, a letter outside ASCII and an empty title. The lambda keeps
  // only the pointer, which stays valid because it points to a string literal.
  for (const char* title : {"GitHub", "mail", "Ünïcode", ""})
    cells.push_back({QStringLiteral("Letter \"%1\"").arg(QString::fromUtf8(title)), [title](VTItemIconView& v) {
                       setLetters(true);
                       v.configureWithDomain(std::nullopt, title, nullptr);
                     }});
  cells.push_back({QStringLiteral("Favicon, solid"), [](VTItemIconView& v) {
                     v.configureWithDomain(std::string("www.solid.test"), "Solid", &VTLoginItem::classInfo());
                   }});
  cells.push_back({QStringLiteral("Favicon, clear"), [](VTItemIconView& v) {
                     v.configureWithDomain(std::string("clear.test"), "Clear", &VTLoginItem::classInfo());
                   }});
  cells.push_back({QStringLiteral("Custom"), [](VTItemIconView& v) { v.configureWithImage(customIcon()); }});
  cells.push_back({QStringLiteral("High security"), [badged](VTItemIconView& v) {
                     setLetters(false);
                     v.configureWithItem(badged);
                   }});

  QWidget window;
  window.setWindowTitle(QStringLiteral("Item icons"));
  auto* grid = new QGridLayout(&window);
  int column = 0;
  for (const auto& cell : cells) {
    // Row 0 takes the 32 pixel view and row 1 the 64 pixel one, which leaves row 2 for the
    // caption. A third size would need the caption moved down.
    int row = 0;
    for (int side : {32, 64}) {
      // The letter setting is part of what a cell shows: favicon cells use letters as the fallback.
      setLetters(true);
      auto* view = new VTItemIconView(icons, &window);
      view->setFixedSize(side, side);
      cell.configure(*view);
      grid->addWidget(view, row++, column, Qt::AlignCenter);
    }
    auto* label = new QLabel(cell.caption, &window);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFixedWidth(72);
    grid->addWidget(label, 2, column++, Qt::AlignHCenter | Qt::AlignTop);
  }
  window.show();
  s.save(&window, QStringLiteral("item-icons"));
  // Leaves letters off in the shared defaults, whatever the last cell chose.
  setLetters(false);
}

// The list painter, as a list cell calls it: one row per item.
class ListPreview : public QWidget {
 public:
  std::vector<std::shared_ptr<VTItem>> items;
  std::shared_ptr<VTItemIconServices> icons = makeIconServices();
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Rows start at 6 and are 44 apart, so four items have their tops at 6, 50, 94 and 138, and
    // the last icon ends at 174 within the preview's height of 182. The text starts 10 after the
    // icon's right edge at 44 and stops 6 short of the widget's edge.
    int y = 6;
    for (const auto& item : items) {
      VTItemIconView::paintIcon(painter, QRectF(8, y, 36, 36), *item, this, icons.get());
      painter.setPen(palette().color(QPalette::WindowText));
      painter.drawText(QRectF(54, y, width() - 60, 36), Qt::AlignVCenter, QString::fromStdString(item->title().value_or("")));
      y += 44;
    }
  }
};

void shootListPainter(shots::Shooter& s) {
  // Seeds again so that this shot does not depend on the grid shot having run before it.
  seedFavicons();
  auto login = std::make_shared<VTLoginItem>();
  login->setTitle("Solid Site");
  login->setDomains(std::vector<std::string>{"login.solid.test"});
  auto other = std::make_shared<VTLoginItem>();
  other->setTitle("Unknown Site");
  other->setDomains(std::vector<std::string>{"unknown.test"});
  auto card = std::make_shared<VTBankCardItem>();
  card->setTitle("Travel Card");
  card->setSecurityLevel(1);
  auto server = std::make_shared<VTServerItem>();
  server->setTitle("build-box");
  ListPreview preview;
  preview.items = {login, other, card, server};
  preview.resize(260, 6 + 44 * 4);
  preview.show();
  s.save(&preview, QStringLiteral("item-icons-list"));
}

void shootGenerator(shots::Shooter& s) {
  // Replaces any stored generator options with an empty value before the view is made, so the
  // first picture does not depend on what was saved earlier.
  VTUserDefaults::sharedDefaults()->setPasswordGenerator(orv::Value());
  VTMPasswordGeneratorViewController view(makeRealShellContext()->defaults());
  view.setWindowTitle(QStringLiteral("Generate New Password"));
  view.show();
  s.save(&view, QStringLiteral("generator-options"));
  // Changing the widgets from code still emits toggled and valueChanged, though not clicked, so
  // the view can respond as it would to a user. The slider limits the value to its own range.
  view.symbolsButton()->setChecked(false);
  view.slider()->setValue(32);
  s.save(&view, QStringLiteral("generator-options-no-symbols"));
}

// Nothing in this file calls the shot functions; constructing these objects at program start is
// what registers them.
const shots::Registration icons("item-icons", shootIcons);
const shots::Registration list("item-icons-list", shootListPainter);
const shots::Registration generator("generator-options", shootGenerator);

}  // namespace
