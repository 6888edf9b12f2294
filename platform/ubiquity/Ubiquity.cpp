/*
 * Keeps the process-wide Ubiquity behind one mutex; the first shared() call makes a folder-backed
 * one unless setShared() came before it.
 */
#include "platform/ubiquity/Ubiquity.h"

#include "platform/foundation/ThreadAnnotations.h"
#include "platform/ubiquity/UbiquityFolder.h"

namespace orv {

namespace {
Mutex gSharedMutex;
std::shared_ptr<Ubiquity> gShared GUARDED_BY(gSharedMutex);
}  // namespace

std::shared_ptr<Ubiquity> Ubiquity::shared() {
  LockGuard lock(gSharedMutex);
  if (!gShared) gShared = UbiquityFolder::create(std::nullopt);
  return gShared;
}

void Ubiquity::setShared(std::shared_ptr<Ubiquity> ubiquity) {
  LockGuard lock(gSharedMutex);
  // After a null, the next shared() makes a new folder-backed one.
  gShared = std::move(ubiquity);
}

}  // namespace orv
