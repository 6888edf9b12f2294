#pragma once
// What item icons draw from, handed down with the pane services: the favicons, the decoded custom icons and
// the first-letter setting (useFirstLetterAsDefaultIcon). The setting is read from the context's defaults
// when first asked and again whenever the appearance settings change, so a list paint never reads the
// defaults; views and lists redraw on appearanceDidChange.
//
// Main thread only, apart from the notification, which may come on any thread.
#include <QObject>

#include <atomic>
#include <memory>

struct ShellContext;
class VTFavicon;
class VTLocalResourceCache;

class VTItemIconServices : public QObject {
  Q_OBJECT

 public:
  VTItemIconServices(std::shared_ptr<const ShellContext> context, VTFavicon& favicons,
                     std::shared_ptr<VTLocalResourceCache> customIcons);
  ~VTItemIconServices() override;

  VTFavicon& favicons() const { return favicons_; }
  VTLocalResourceCache& customIcons() const { return *customIcons_; }
  // Whether an item without another icon shows its first letter (false without a context).
  bool useFirstLetter() const;

 Q_SIGNALS:
  // The appearance settings changed; useFirstLetter already answers the new value. On the main thread.
  void appearanceDidChange();

 private:
  std::shared_ptr<const ShellContext> context_;
  VTFavicon& favicons_;
  std::shared_ptr<VTLocalResourceCache> customIcons_;
  // -1 until read, else 0 or 1; the notification stores the new value from its thread.
  std::shared_ptr<std::atomic<int>> firstLetter_;
  std::shared_ptr<void> settingsObserver_;  // a NotificationCenter token
};
