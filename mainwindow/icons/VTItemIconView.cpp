// The item icon: choice of what to show, its drawing (shared with the list cell), drops and the custom icon
// processor.
#include "mainwindow/icons/VTItemIconView.h"

#include <QAbstractScrollArea>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <QUrl>

#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTItemIconServices.h"
#include "mainwindow/icons/VTLocalResourceCache.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTItemIconView";

bool lettersOn(const VTItemIconServices* services) { return services && services->useFirstLetter(); }

// A quarter of the width, rounded up: 32 gives 8, and 30 gives 7.5 and so 8.
double cornerRadius(const QRectF& rect) { return std::ceil(0.25 * rect.width()); }

QPainterPath tilePath(const QRectF& rect) {
  QPainterPath path;
  const double radius = cornerRadius(rect);
  // The inset of 2 leaves room for the outline inside the rectangle. paintContent uses the same
  // inset for its images, so the two must change together.
  path.addRoundedRect(rect.adjusted(2, 2, -2, -2), radius, radius);
  return path;
}

// The first character of the title, upper-cased (a surrogate pair stays whole).
QString firstLetter(const std::string& title) {
  const QString text = QString::fromStdString(title);
  // An empty title gives an empty letter, and the tile then shows nothing but its colour.
  if (text.isEmpty()) return {};
  const int length = text.size() > 1 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate() ? 2 : 1;
  // toUpper may lengthen the text: a German sharp s becomes "SS".
  return text.left(length).toUpper();
}

std::string titleOf(const VTItem& item) { return item.title().value_or(std::string()); }

// Kind images rendered at their own size (or twice it), per device pixel ratio.
QImage kindImage(const QString& name, bool doubled, qreal dpr) {
  static std::map<std::tuple<QString, bool, int>, QImage> rendered;
  // The ratio is kept in whole hundredths, 1.25 as 125, so that the key does not compare
  // floating-point values.
  const auto key = std::make_tuple(name, doubled, static_cast<int>(dpr * 100));
  if (const auto it = rendered.find(key); it != rendered.end()) return it->second;
  QImageReader reader(name);
  QSize size = reader.size();
  // The reader cannot tell the size of some images before reading them, nor of a missing one; 20
  // by 20 stands in.
  if (!size.isValid()) size = QSize(20, 20);
  if (doubled) size *= 2;
  // Scaling while reading avoids enlarging finished pixels. Example: a 20 by 20 image, doubled, at
  // a ratio of 2 is read at 80 by 80 pixels and still measures 40 by 40 when drawn.
  reader.setScaledSize((QSizeF(size) * dpr).toSize());
  QImage image = reader.read();
  image.setDevicePixelRatio(dpr);
  // A failed read is stored as well, so the null image is returned from then on without another
  // attempt.
  rendered[key] = image;
  return image;
}

// The favicon tile of the given size: the image on white, or on its own edge colour when the favicon has a
// solid background that differs from its content.
QImage makeFaviconTile(const QImage& favicon, const QSizeF& size, qreal dpr) {
  // Allocated in device pixels; with the ratio set, painting below uses logical units.
  QImage tile((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  tile.setDevicePixelRatio(dpr);
  tile.fill(Qt::white);
  if (favicon.isNull() || tile.isNull()) return tile;
  const QRectF r = VTItemIconFaviconRect(QSizeF(favicon.size()) / favicon.devicePixelRatio(), QRectF(QPointF(0, 0), size));
  // Used twice, since filling the tile with another colour wipes the first drawing. The painter
  // ends with the call, so the pixels can be read afterwards.
  const auto draw = [&] {
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(r, favicon);
  };
  draw();
  const auto pixel = [&](double x, double y) -> std::optional<QColor> {
    // Turns a logical position into a device pixel: at a ratio of 2, x = 7.5 reads column 15.
    // Points outside the tile have no colour and are left out of the count.
    const QPoint p(static_cast<int>(std::floor(x * dpr)), static_cast<int>(std::floor(y * dpr)));
    if (!tile.rect().contains(p)) return std::nullopt;
    return tile.pixelColor(p);
  };
  const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
  std::vector<std::pair<QRgb, int>> counted;  // in the order first met
  // Samples the middle of the four sides of the drawn favicon, near its border. Where the favicon
  // is transparent there, the white drawn underneath is what gets counted.
  for (const auto& point : {QPointF(x + w / 2, y + 1), QPointF(x, y + h / 2), QPointF(x + w / 2, y + h - 1),
                            QPointF(x + w - 1, y + h / 2)}) {
    const auto color = pixel(point.x(), point.y());
    if (!color) continue;
    const QRgb rgba = color->rgba();
    auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& e) { return e.first == rgba; });
    if (it == counted.end())
      counted.emplace_back(rgba, 1);
    else
      ++it->second;
  }
  // Four different colours mean that the border has no common one, and no colours that all samples
  // fell outside the tile. In both cases the tile stays white.
  if (counted.empty() || counted.size() >= 4) return tile;
  auto best = counted.begin();
  // The strict comparison lets the colour met first win a tie.
  for (auto it = counted.begin(); it != counted.end(); ++it)
    if (it->second > best->second) best = it;
  const QColor edge = QColor::fromRgba(best->first);
  int similar = 0;
  // Four points inside the favicon, at a quarter and three quarters of its width and height. If
  // three or more resemble the edge, the image hardly stands out from its border and the white
  // tile is kept. Example: a white sign on blue with two inner points on the sign gives similar =
  // 2, so the tile turns blue.
  for (const auto& point : {QPointF(x + w / 4, y + h / 4), QPointF(x + 3 * w / 4, y + h / 4),
                            QPointF(x + w / 4, y + 3 * h / 4), QPointF(x + 3 * w / 4, y + 3 * h / 4)}) {
    const auto color = pixel(point.x(), point.y());
    if (color && isSimilar(*color, edge)) ++similar;
  }
  if (edge.alphaF() > 0.7 && similar < 3) {
    tile.fill(edge);
    draw();
  }
  return tile;
}

// The tiles drawn so far, by image (its cache key changes whenever its pixels do), size and pixel ratio: a list
// draws the same few tiles on every paint. Main thread only.
QImage faviconTile(const QImage& favicon, const QSizeF& size, qreal dpr) {
  static std::map<std::tuple<qint64, int, int, int>, QImage> tiles;
  // Sizes and ratio go in as rounded hundredths, so equal requests meet the same entry despite
  // small floating-point differences.
  const auto key = std::make_tuple(favicon.cacheKey(), qRound(size.width() * 100), qRound(size.height() * 100),
                                   qRound(dpr * 100));
  if (const auto it = tiles.find(key); it != tiles.end()) return it->second;
  // The whole cache is emptied at 512 tiles, which bounds its memory; tiles still needed are made
  // again at the next paint.
  if (tiles.size() >= 512) tiles.clear();
  return tiles[key] = makeFaviconTile(favicon, size, dpr);
}

// The high-security badge rendered at a size in pixels (main thread only).
QImage badgeImage(const QSizeF& size, qreal dpr) {
  static std::map<std::pair<int, int>, QImage> rendered;
  const QSize pixels = (size * dpr).toSize();
  // Width and height share one number: 22 by 22 pixels gives 22022. Two sizes cannot collide while
  // the height stays below 1000.
  const auto key = std::make_pair(pixels.width() * 1000 + pixels.height(), qRound(dpr * 100));
  if (const auto it = rendered.find(key); it != rendered.end()) return it->second;
  QImageReader reader(QString::fromLatin1(kVTItemIconHighSecurityLevelImage));
  reader.setScaledSize(pixels);
  QImage badge = reader.read();
  badge.setDevicePixelRatio(dpr);
  return rendered[key] = badge;
}

// The registrable domain of a host, kept per host (main thread only): the list asks for every row it paints.
// Nothing is kept while the public-suffix rules cannot be loaded.
std::optional<std::string> knownRegisteredDomain(const std::string& host) {
  static std::unordered_map<std::string, std::optional<std::string>> known;
  // Looked up before the rules are asked for, so a known host costs one search. A host without a
  // registrable domain is remembered too, as nullopt.
  if (const auto it = known.find(host); it != known.end()) return it->second;
  const auto rules = etldRuleTree();
  auto registered = registeredDomain(host, rules.get());
  if (rules) {
    // Emptied as a whole at 8192 hosts, so that the table cannot grow without limit.
    if (known.size() >= 8192) known.clear();
    known.emplace(host, registered);
  }
  return registered;
}

// Widgets waiting for a favicon the list painter asked for, by domain (main thread only).
std::map<std::string, std::vector<QPointer<QWidget>>>& waitingForFavicon() {
  // A domain has an entry here while a fetch asked for by listFavicon is under way. The entry is
  // added once the request has not been answered at once and is removed when the answer comes, so
  // its presence also prevents a second request.
  static std::map<std::string, std::vector<QPointer<QWidget>>> waiting;
  return waiting;
}

// The answers the list painter got, per registered domain, while VTFavicon's answers stay the same (main
// thread only): a list paints its visible rows on every scroll and selection, and VTFavicon keeps only 200
// domains in memory, reading the file cache again for the others.
struct ListFavicons {
  std::uint64_t version = 0;
  std::unordered_map<std::string, QImage> answers;  // a null image: the domain has no icon
};

// The favicon of a registered domain for the list painter: the image (null when the domain has none), or
// nullopt while it is being fetched; when the fetch ends the waiting widgets are updated.
std::optional<QImage> listFavicon(VTFavicon& favicons, const std::string& domain, const QWidget* styleSource) {
  static ListFavicons known;
  static const VTFavicon* knownFrom = nullptr;
  // The kept answers belong to one VTFavicon and one version of its answers; a change of either
  // empties them before the lookup.
  if (knownFrom != &favicons || known.version != favicons.answersVersion()) {
    knownFrom = &favicons;
    known.answers.clear();
    known.version = favicons.answersVersion();
  }
  if (const auto it = known.answers.find(domain); it != known.answers.end()) return it->second;
  auto& waiting = waitingForFavicon();
  // The const is cast away because the widget has to be asked to repaint later. QPointer turns
  // null if the widget is destroyed before then.
  QPointer<QWidget> source(const_cast<QWidget*>(styleSource));
  // The domain is already being fetched: the widget joins the others. It may be listed several
  // times after several paints, which is harmless as Qt merges repeated update requests.
  if (const auto it = waiting.find(domain); it != waiting.end()) {
    if (source) it->second.push_back(source);
    return std::nullopt;
  }
  // faviconForDomain may call back before it returns or later. This shared state tells the two
  // apart, and it outlives this function when the callback comes late.
  struct Answer {
    bool returned = false;
    bool answered = false;
    QImage image;
  };
  const auto answer = std::make_shared<Answer>();
  favicons.faviconForDomain(domain, false, [answer, domain](const QImage& image) {
    if (!answer->returned) {
      answer->answered = true;
      answer->image = image;
      return;
    }
    // A fetch ended: the widgets that drew this domain meanwhile draw again, unless the domain has no icon,
    // whose rows already show what they would draw (the letter tile or the kind's image).
    auto& all = waitingForFavicon();
    // The entry is found and erased by domain, so a callback that finds none left has nothing to
    // repaint.
    const auto entry = all.find(domain);
    if (entry == all.end()) return;
    if (image.isNull()) {
      all.erase(entry);
      return;
    }
    for (const auto& widget : entry->second) {
      // The widget was destroyed while the fetch ran, or the painter had none to name.
      if (!widget) continue;
      // A list view draws its rows on its viewport.
      if (auto* area = qobject_cast<QAbstractScrollArea*>(widget.data()))
        area->viewport()->update();
      else
        widget->update();
    }
    all.erase(entry);
  });
  // Set only after the call: from here on the callback takes the path that repaints widgets,
  // instead of filling in the answer for this caller.
  answer->returned = true;
  if (!answer->answered) {
    // Added even when source is null, since the entry also marks the domain as being fetched. The
    // late answer is not stored in known; the repaint asks for it again.
    waiting[domain].push_back(source);
    return std::nullopt;
  }
  if (known.answers.size() >= 8192) known.answers.clear();
  known.answers.emplace(domain, answer->image);
  return answer->image;
}

// The item's own icon, or nullopt as soon as a step fails: no services, no icon set, no store, no
// path or an unreadable image. Callers then go on to the favicon, the letter or the kind's image.
std::optional<QImage> customIcon(const VTItemIconServices* services, const VTItem& item) {
  if (!services) return std::nullopt;
  const auto iconUUID = item.iconUUID();
  if (!iconUUID) return std::nullopt;
  const auto store = item.store();
  if (!store) return std::nullopt;
  const auto path = store->iconReadOnlyFullPathWithUUID(*iconUUID);
  if (!path) return std::nullopt;
  const QImage image = services->customIcons().imageWithPath(*path);
  if (image.isNull()) return std::nullopt;
  return image;
}

// The image of a dropped application: the icon its .desktop file names.
QImage applicationIcon(const QString& path) {
  // A .desktop file has the INI layout, so the icon name is the "Icon" key of the "Desktop Entry"
  // group.
  QSettings desktop(path, QSettings::IniFormat);
  const QString name = desktop.value(QStringLiteral("Desktop Entry/Icon")).toString();
  if (name.isEmpty()) return {};
  // The Icon key holds either an absolute path or a name to look up in the icon theme.
  if (QFileInfo(name).isAbsolute()) {
    QImageReader reader(name);
    // The limit is in megabytes: an image that would need more memory when decoded is not read,
    // and the result is null.
    reader.setAllocationLimit(32);
    return reader.read();
  }
  const QIcon icon = QIcon::fromTheme(name);
  return icon.isNull() ? QImage() : icon.pixmap(256, 256).toImage();
}

}  // namespace

const std::optional<std::string> VTItemIconView::kNoDomain;

void VTItemIconInitResources() {
  static const bool loaded = [] {
    // Registers the compiled-in images, which is needed when they are linked from a static
    // library. The macro must not be used inside a namespace, so this function stands outside the
    // unnamed one.
    Q_INIT_RESOURCE(icons);
    return true;
  }();
  (void)loaded;
}

bool isSimilar(const QColor& a, const QColor& b) {
  // The limit holds for each channel by itself: out of 255 steps, a difference of 25 (0.098) is
  // still similar and 26 (0.102) is not. Alpha is not compared.
  constexpr double tolerance = 0.1;
  return std::abs(a.redF() - b.redF()) < tolerance && std::abs(a.greenF() - b.greenF()) < tolerance &&
         std::abs(a.blueF() - b.blueF()) < tolerance;
}

QRectF VTItemIconFaviconRect(const QSizeF& imageSize, const QRectF& bounds) {
  QSizeF drawn = imageSize;
  // Favicons wider than 16 are taken as drawn for a double-density screen: 32 by 32 is shown at 16
  // by 16, while 16 by 16 keeps its size.
  if (drawn.width() > 16) drawn /= 2;
  return QNRectFitSizeInRect(bounds, drawn);
}

QString VTItemIconKindImageName(const VTItemClass* kind) {
  const char* name = "passwords";
  // No kind is treated as Base, which falls to the default like any kind not listed and keeps the
  // "passwords" image.
  switch (kind ? kind->kind() : VTItemKind::Base) {
    case VTItemKind::BankCard: name = "bank-cards"; break;
    case VTItemKind::Identification: name = "identifications"; break;
    case VTItemKind::Login: name = "logins"; break;
    case VTItemKind::SecureNote: name = "secure-notes"; break;
    case VTItemKind::BankAccount: name = "bank-accounts"; break;
    case VTItemKind::SoftwareLicense: name = "software-licenses"; break;
    case VTItemKind::Server: name = "servers"; break;
    default: break;
  }
  return QStringLiteral(":/item-icons/") + QLatin1String(name);
}

// ---- The view ----

VTItemIconView::VTItemIconView(std::shared_ptr<VTItemIconServices> services, QWidget* parent)
    : QWidget(parent), domain_(std::make_shared<std::optional<std::string>>()) {
  VTItemIconInitResources();
  setAccessibleName(tr("Item Icon"));
  setServices(std::move(services));
}

VTItemIconView::~VTItemIconView() = default;

void VTItemIconView::setServices(std::shared_ptr<VTItemIconServices> services) {
  if (services == services_) return;
  // Without this the former services would go on resetting the view when their settings change.
  QObject::disconnect(settingsConnection_);
  services_ = std::move(services);
  // A changed setting re-configures a view made from an item.
  if (services_) settingsConnection_ = connect(services_.get(), &VTItemIconServices::appearanceDidChange, this, &VTItemIconView::reset);
  reset();
}

bool VTItemIconView::useFirstLetter() const { return lettersOn(services_.get()); }

void VTItemIconView::configureWithItem(const std::shared_ptr<VTItem>& item) {
  item_ = item;
  // A new token object makes answers still on their way to an earlier request fail the comparison
  // in showDomainAndTitle.
  domain_ = std::make_shared<std::optional<std::string>>();
  if (!item) {
    // Without an item the badge goes too, unlike in the show methods, which carry it over.
    content_ = {};
    update();
    return;
  }
  // Set before one of the show methods runs: they rebuild content_ but keep its badge.
  content_.badge = item->securityLevel() == 1;
  // The order of choice is the custom icon, then the favicon for logins, then the letter or the
  // kind's image. contentForItem follows the same order for lists, so a change here belongs there
  // as well.
  if (const auto image = customIcon(services_.get(), *item)) {
    showImage(*image, false);
    return;
  }
  if (item->itemClass().kind() == VTItemKind::Login) {
    // The cast relies on the kind tested just above.
    showDomainAndTitle(static_cast<const VTLoginItem&>(*item).firstDomain(), titleOf(*item));
  } else if (useFirstLetter()) {
    showDomainAndTitle(std::nullopt, titleOf(*item));
  } else {
    showKindImage(&item->itemClass());
  }
}

void VTItemIconView::configureWithDomain(const std::optional<std::string>& domain, const std::string& title,
                                         const VTItemClass* type) {
  domain_ = std::make_shared<std::optional<std::string>>();
  content_.badge = false;
  // With a type given and letters switched off, the kind's image is shown and no favicon is
  // requested.
  if (type && !useFirstLetter())
    showKindImage(type);
  else
    showDomainAndTitle(domain, title);
}

void VTItemIconView::configureWithImage(const QImage& image) {
  domain_ = std::make_shared<std::optional<std::string>>();
  content_.badge = false;
  showImage(image, false);
}

void VTItemIconView::reset() {
  // item_ is a weak reference, so the view does not keep the item alive; once the item is gone, a
  // reset changes nothing.
  if (const auto item = item_.lock()) configureWithItem(item);
}

void VTItemIconView::showKindImage(const VTItemClass* kind) {
  // Clearing content_ removes leftovers such as an old image or letter. The badge is saved around
  // it because it was set before this call.
  const bool badge = content_.badge;
  content_ = {};
  content_.badge = badge;
  content_.kind = VTItemIconContent::Kind::KindImage;
  content_.kindImageName = VTItemIconKindImageName(kind);
  update();
}

void VTItemIconView::showImage(const QImage& image, bool isFavicon) {
  const bool badge = content_.badge;
  content_ = {};
  content_.badge = badge;
  if (image.isNull() || image.width() == 0 || image.height() == 0) {
    // An empty image leaves just the white tile, its outline and any badge.
    content_.kind = VTItemIconContent::Kind::Nothing;
  } else {
    content_.kind = VTItemIconContent::Kind::Image;
    content_.image = image;
    content_.isFavicon = isFavicon;
  }
  update();
}

void VTItemIconView::showDomainAndTitle(const std::optional<std::string>& domain, const std::string& title) {
  const bool badge = content_.badge;
  content_ = {};
  content_.badge = badge;
  // Favicons are asked for by registrable domain, so the hosts of one site share an answer.
  const auto registered = domain ? knownRegisteredDomain(*domain) : std::nullopt;
  // A new token object for this request: answers for an earlier request find another object and are ignored.
  const auto token = std::make_shared<const std::optional<std::string>>(registered);
  // Stored before the request, because the answer may come during the call and must already find
  // its token here.
  domain_ = token;
  if (registered && services_) {
    QPointer<VTItemIconView> self(this);
    services_->favicons().faviconForDomain(*registered, allowsRefresh_, [self, token](const QImage& image) {
      // Drops the answer if the view is gone, if a newer request has replaced the token, or if
      // there is no icon. Tokens are compared by address, so two requests for the same domain
      // differ as well.
      if (!self || self->domain_ != token || image.isNull()) return;
      self->showImage(image, true);
    });
  }
  // The favicon came during the call and showImage has set it; going on would overwrite it with
  // the letter or the kind's image. A later answer replaces what is set below.
  if (content_.kind == VTItemIconContent::Kind::Image) return;
  if (useFirstLetter()) {
    content_.kind = VTItemIconContent::Kind::Letter;
    content_.letter = firstLetter(title);
    content_.tileColor = VTFavicon::colorForTitle(title);
  } else {
    content_.kind = VTItemIconContent::Kind::KindImage;
    content_.kindImageName = VTItemIconKindImageName(&VTLoginItem::classInfo());
  }
  update();
}

void VTItemIconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintContent(painter, QRectF(rect()), content_, inDarkMode(this));
}

void VTItemIconView::changeEvent(QEvent* event) {
  // The outline is darker in dark mode, so a palette change needs a repaint.
  if (event->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(event);
}

// ---- Drawing ----

void VTItemIconView::paintContent(QPainter& painter, const QRectF& rect, const VTItemIconContent& content,
                                  bool dark) {
  // Lists draw through paintIcon, possibly before any view has been made, so the images are
  // registered here too.
  VTItemIconInitResources();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPainterPath tile = tilePath(rect);
  const QRectF inner = rect.adjusted(2, 2, -2, -2);
  // The caches are kept per pixel ratio; a painter without a device counts as 1.
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  painter.fillPath(tile, Qt::white);

  // The clip applies to the picture alone. Restoring before the outline is drawn keeps the outer
  // half of its stroke from being cut off.
  painter.save();
  painter.setClipPath(tile);
  switch (content.kind) {
    case VTItemIconContent::Kind::Image:
      painter.drawImage(inner, faviconTile(content.image, inner.size(), dpr));
      break;
    case VTItemIconContent::Kind::Letter: {
      painter.fillPath(tile, content.tileColor);
      QFont font = painter.font();
      // Example: a width of 32 gives 17.6, rounded up to 18 pixels. Rounding up also keeps the
      // size above 0 for narrow icons, as Qt requires.
      font.setPixelSize(static_cast<int>(std::ceil(0.55 * rect.width())));
      font.setWeight(QFont::DemiBold);
      painter.setFont(font);
      painter.setPen(Qt::white);
      painter.drawText(rect, Qt::AlignCenter, content.letter);
      break;
    }
    case VTItemIconContent::Kind::KindImage: {
      // Icons wider than 50 use the doubled image, so the sign does not look lost in a large tile.
      const QImage image = kindImage(content.kindImageName, rect.width() > 50, dpr);
      // Pixels divided by the ratio give the logical size, which is centred without being scaled.
      const QSizeF size = QSizeF(image.size()) / image.devicePixelRatio();
      painter.drawImage(QNRectCenteredWithSize(inner, size), image);
      break;
    }
    case VTItemIconContent::Kind::Nothing:
      break;
  }
  painter.restore();

  // The black outline has an alpha of 178 of 255 (about 70 %) in dark mode and 38 (about 15 %)
  // otherwise.
  QPen pen(QColor(0, 0, 0, dark ? 178 : 38));
  pen.setWidthF(1.0);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(tile);

  if (content.badge) {
    // A third of the width, rounded up, in the lower right corner: 32 gives a badge of 11 by 11.
    // It is drawn after the clip is gone, so the tile's round corner does not cut it.
    const double side = std::ceil(rect.width() / 3);
    const QRectF badgeRect(rect.right() - side, rect.bottom() - side, side, side);
    painter.drawImage(badgeRect, badgeImage(badgeRect.size(), dpr));
  }
  painter.restore();
}

VTItemIconContent VTItemIconView::contentForItem(const VTItem& item, const QWidget* styleSource,
                                                  const VTItemIconServices* services) {
  VTItemIconContent content;
  content.badge = item.securityLevel() == 1;
  if (const auto image = customIcon(services, item)) {
    content.kind = VTItemIconContent::Kind::Image;
    content.image = *image;
    return content;
  }
  const bool login = item.itemClass().kind() == VTItemKind::Login;
  const bool letters = lettersOn(services);
  // Items other than logins are settled here when letters are off, so just logins can reach the
  // kind image at the end.
  if (!login && !letters) {
    content.kind = VTItemIconContent::Kind::KindImage;
    content.kindImageName = VTItemIconKindImageName(&item.itemClass());
    return content;
  }
  if (login && services) {
    const auto domain = static_cast<const VTLoginItem&>(item).firstDomain();
    const auto registered = domain ? knownRegisteredDomain(*domain) : std::nullopt;
    if (registered) {
      // Both a favicon still being fetched (nullopt) and a domain without one (null image) fall
      // through to the letter or the kind's image. In the first case listFavicon has noted
      // styleSource and repaints it when an icon arrives.
      if (const auto favicon = listFavicon(services->favicons(), *registered, styleSource);
          favicon && !favicon->isNull()) {
        content.kind = VTItemIconContent::Kind::Image;
        content.image = *favicon;
        content.isFavicon = true;
        return content;
      }
    }
  }
  if (letters) {
    const std::string title = titleOf(item);
    content.kind = VTItemIconContent::Kind::Letter;
    content.letter = firstLetter(title);
    content.tileColor = VTFavicon::colorForTitle(title);
  } else {
    content.kind = VTItemIconContent::Kind::KindImage;
    content.kindImageName = VTItemIconKindImageName(&VTLoginItem::classInfo());
  }
  return content;
}

void VTItemIconView::paintIcon(QPainter& painter, const QRectF& rect, const VTItem& item, const QWidget* styleSource,
                               const VTItemIconServices* services) {
  // Without a widget to ask, the appearance of the application decides how dark the outline is.
  const bool dark = styleSource ? inDarkMode(styleSource) : QNIsCurrentAppearanceDark();
  paintContent(painter, rect, contentForItem(item, styleSource, services), dark);
}

// ---- Drops ----

void VTItemIconView::setAllowsDropImage(bool allowsDropImage) {
  allowsDropImage_ = allowsDropImage;
  // Qt delivers no drag events to a widget that does not accept drops. The flag is kept as well,
  // and the handlers test it themselves.
  setAcceptDrops(allowsDropImage);
}

void VTItemIconView::dragEnterEvent(QDragEnterEvent* event) {
  QN_log(kModule, "draggingEntered: %s", event->mimeData()->formats().join(QStringLiteral(", ")).toUtf8().constData());
  if (allowsDropImage_ && (event->possibleActions() & Qt::CopyAction)) {
    // Copy is set explicitly because the source may propose a move, after which it could delete
    // its original.
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void VTItemIconView::dragMoveEvent(QDragMoveEvent* event) {
  // The same test as on entering, since Qt asks again as the pointer moves and uses the latest
  // answer.
  if (allowsDropImage_ && (event->possibleActions() & Qt::CopyAction)) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void VTItemIconView::dropEvent(QDropEvent* event) {
  bool accepted = false;
  const QMimeData* mime = event->mimeData();
  QImage image;
  // Image data carried by the drag comes first. Otherwise the first URL is tried, if it is a local
  // file; further ones are ignored.
  if (allowsDropImage_ && mime->hasImage()) {
    image = qvariant_cast<QImage>(mime->imageData());
  } else if (allowsDropImage_ && mime->hasUrls() && !mime->urls().isEmpty() && mime->urls().first().isLocalFile()) {
    const QString path = mime->urls().first().toLocalFile();
    if (QFileInfo(path).suffix().toLower() == QLatin1String("desktop")) {
      image = applicationIcon(path);
    } else {
      QImageReader reader(path);
      // The same 32 megabyte limit as for application icons: a larger picture gives a null image,
      // and the drop is ignored.
      reader.setAllocationLimit(32);
      image = reader.read();
    }
  }
  // The delegate decides and is handed the image; the view does not change its own content here.
  // Without a delegate or a readable image the drop is refused.
  if (!image.isNull() && delegate_) accepted = delegate_->itemIconViewWillAcceptDropImage(this, image);
  if (accepted) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

// ---- Custom icon data ----

QByteArray VTMItemIconProcessor::dataWithInputImage(const QImage& input) {
  if (input.isNull()) return {};
  const int pw = input.width(), ph = input.height();
  QImage output;
  // Images that fit into 256 by 256 keep their pixels and are not enlarged, but they too are
  // written as PNG below.
  if (std::max(pw, ph) <= 256) {
    output = input;
  } else {
    QSize size;
    // The longer side becomes 256 and the other keeps the proportion, rounded up: 1000 by 300
    // gives 256 by 77 (76.8). Rounding up leaves at least one pixel for very thin images. A square
    // takes the second branch and becomes 256 by 256.
    if (pw > ph)
      size = QSize(256, static_cast<int>(std::ceil(static_cast<float>(ph) * 256.0f / static_cast<float>(pw))));
    else
      size = QSize(static_cast<int>(std::ceil(static_cast<float>(pw) * 256.0f / static_cast<float>(ph))), 256);
    output = QImage(size, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels until it is filled.
    output.fill(Qt::transparent);
    QPainter painter(&output);
    // Source mode copies the alpha values as they are instead of blending them with the
    // background.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), size), input);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  output.save(&buffer, "PNG");
  return bytes;
}
