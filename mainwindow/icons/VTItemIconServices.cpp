/*
 * Gives item icons their sources and caches the first-letter setting in an atomic that holds -1
 * until the first read. Settings notifications store a fresh value and then pass the change on to
 * the application's thread as a signal. The atomic is shared with the observer, so the callback
 * needs no live object to store into it.
 */
#include "mainwindow/icons/VTItemIconServices.h"

#include <QCoreApplication>
#include <QPointer>

#include "mainwindow/icons/VTLocalResourceCache.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/ShellContext.h"
#include "vault/VTUserDefaults.h"

namespace {

int readFirstLetter(const ShellContext* context) {
  if (!context || !context->defaults) return 0;
  const auto defaults = context->defaults();
  return defaults && defaults->useFirstLetterAsDefaultIcon() ? 1 : 0;
}

}  // namespace

VTItemIconServices::VTItemIconServices(std::shared_ptr<const ShellContext> context, VTFavicon& favicons,
                                       std::shared_ptr<VTLocalResourceCache> customIcons)
    : context_(std::move(context)),
      favicons_(favicons),
      customIcons_(std::move(customIcons)),
      firstLetter_(std::make_shared<std::atomic<int>>(-1)) {
  if (!context_ || !context_->notifications) return;
  // The callback holds the services and the context weakly, so a registered observer keeps neither
  // alive; self is tested where the signal is emitted.
  QPointer<VTItemIconServices> self(this);
  std::weak_ptr<const ShellContext> weakContext = context_;
  settingsObserver_ = context_->notifications().addObserver(
      kVTUserDefaultsAppearanceSettingsDidChanged, {},
      [self, weakContext, firstLetter = firstLetter_](const orv::Notification&) {
        // Stored before the signal, so that slots asking useFirstLetter get the new value.
        firstLetter->store(readFirstLetter(weakContext.lock().get()), std::memory_order_release);
        QMetaObject::invokeMethod(
            qApp, [self] {
              if (self) Q_EMIT self->appearanceDidChange();
            },
            Qt::AutoConnection);
      });
}

VTItemIconServices::~VTItemIconServices() = default;

bool VTItemIconServices::useFirstLetter() const {
  int known = firstLetter_->load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  const int read = readFirstLetter(context_.get());
  // A notification that stored a value meanwhile wins: it read the defaults later.
  if (firstLetter_->compare_exchange_strong(known, read, std::memory_order_acq_rel)) return read == 1;
  return known == 1;
}
