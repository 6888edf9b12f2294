#pragma once
// The square icon of one vault item: the item's custom icon, else the favicon of a login's first domain, else
// a coloured tile with the first letter of the title (setting useFirstLetterAsDefaultIcon), else the image of
// the item's kind; plus the badge of the high security level. The view and the list cell share one painter
// (paintIcon), so a list draws the same icon without a widget per row.
//
// What an icon draws from (favicons, custom icons, the first-letter setting) comes with the services the
// window hands down; without them a view and the painter show the kind image (and a custom icon never).
//
// Main thread only. Favicon answers arrive on the main thread (VTFavicon); an answer for an earlier request
// is recognised by its request token and ignored, so a reused view or cell never shows another item's icon.
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QPainter;
class VTItem;
class VTItemClass;
class VTItemIconView;
class VTItemIconServices;

// Adopted by the item pane and the editor: asked whether to take an image dropped on the icon.
class VTItemIconViewDelegate {
 public:
  virtual ~VTItemIconViewDelegate() = default;
  // True when the delegate took the image (it then stores it as the item's custom icon).
  virtual bool itemIconViewWillAcceptDropImage(VTItemIconView* view, const QImage& image) = 0;
};

// Makes sure the images of this folder are registered (the library is static: its resources load on demand).
void VTItemIconInitResources();

// The resource names of the kind images and the badge (Qt resources, SVG).
QString VTItemIconKindImageName(const VTItemClass* kind);  // ":/item-icons/logins", ...
inline constexpr const char* kVTItemIconHighSecurityLevelImage = ":/icon-high-security-level";

// What an icon shows, decided by the configure calls (or, for the list painter, by the item alone).
struct VTItemIconContent {
  enum class Kind { Nothing, Image, Letter, KindImage };
  Kind kind = Kind::Nothing;
  QImage image;            // Image: the custom icon or the favicon
  bool isFavicon = false;  // Image: from VTFavicon (else a custom icon)
  QString letter;          // Letter: the title's first character upper-cased ("" for an empty title)
  QColor tileColor;        // Letter: VTFavicon::colorForTitle of the title
  QString kindImageName;   // KindImage: the resource name
  bool badge = false;      // the high-security badge
};

class VTItemIconView : public QWidget {
  Q_OBJECT

 public:
  explicit VTItemIconView(std::shared_ptr<VTItemIconServices> services, QWidget* parent = nullptr);
  ~VTItemIconView() override;

  // For a view made before its owner had the services (an editor): configures again with them.
  void setServices(std::shared_ptr<VTItemIconServices> services);

  // Remembers the item weakly and shows its icon and badge.
  void configureWithItem(const std::shared_ptr<VTItem>& item);
  // For an item not stored yet or being edited: icon from a domain, a title and a kind (nullptr: none). Hides
  // the badge; does not change the remembered item.
  void configureWithDomain(const std::optional<std::string>& domain, const std::string& title,
                           const VTItemClass* type);
  // Shows the image as a custom icon and hides the badge.
  void configureWithImage(const QImage& image);
  // Configures again with the remembered item when it still exists; else nothing.
  void reset();

  bool allowsRefresh() const { return allowsRefresh_; }
  void setAllowsRefresh(bool allowsRefresh) { allowsRefresh_ = allowsRefresh; }
  // True accepts dropped images, image files and application (.desktop) files.
  bool allowsDropImage() const { return allowsDropImage_; }
  void setAllowsDropImage(bool allowsDropImage);
  // Not owned; the delegate (normally the pane holding this view) outlives the view or clears itself.
  VTItemIconViewDelegate* delegate() const { return delegate_; }
  void setDelegate(VTItemIconViewDelegate* delegate) { delegate_ = delegate; }

  QSize sizeHint() const override { return QSize(40, 40); }

  // What the view shows now (tests and accessibility).
  const VTItemIconContent& content() const { return content_; }
  // The registered domain of the favicon request in flight or last made, if any.
  const std::optional<std::string>& domain() const { return domain_ ? *domain_ : kNoDomain; }

  // Draws the icon of the item into the rectangle, as the view would show it: for a list delegate. A favicon
  // that is not known yet is requested once per domain; when it arrives `styleSource` (the list's viewport)
  // is updated (its viewport, for a list view), so the next paint shows it. `styleSource` also decides light or
  // dark; it may be null. A list delegate passes option.widget.
  static void paintIcon(QPainter& painter, const QRectF& rect, const VTItem& item, const QWidget* styleSource,
                        const VTItemIconServices* services);
  // The content the list painter draws for the item; asks VTFavicon as paintIcon does (a favicon not known yet
  // is requested once, and `styleSource` is updated when it arrives).
  static VTItemIconContent contentForItem(const VTItem& item, const QWidget* styleSource,
                                          const VTItemIconServices* services);
  // Draws a content into the rectangle (tile, image or letter or kind image, frame line, badge).
  static void paintContent(QPainter& painter, const QRectF& rect, const VTItemIconContent& content, bool dark);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void showKindImage(const VTItemClass* kind);
  void showDomainAndTitle(const std::optional<std::string>& domain, const std::string& title);
  void showImage(const QImage& image, bool isFavicon);
  bool useFirstLetter() const;

  static const std::optional<std::string> kNoDomain;
  std::weak_ptr<VTItem> item_;
  VTItemIconContent content_;
  // The request in flight is identified by the object, not the text (two requests for one domain differ).
  std::shared_ptr<const std::optional<std::string>> domain_;
  bool allowsRefresh_ = false;
  bool allowsDropImage_ = false;
  VTItemIconViewDelegate* delegate_ = nullptr;
  std::shared_ptr<VTItemIconServices> services_;
  QMetaObject::Connection settingsConnection_;
};

// Turns a dropped image into the PNG bytes the vault keeps as a custom icon: at most 256 pixels on the
// longer side, proportions kept (the shorter side rounded up).
class VTMItemIconProcessor {
 public:
  static QByteArray dataWithInputImage(const QImage& image);
};

// Where a favicon of that size (points) is drawn in the bounds: at its own size, halved when wider than 16
// points, centred, scaled down to fit when it does not.
QRectF VTItemIconFaviconRect(const QSizeF& imageSize, const QRectF& bounds);

// Whether two colours are near-equal: each of red, green and blue differs by less than 0.1 (0-to-1 scale).
bool isSimilar(const QColor& a, const QColor& b);
