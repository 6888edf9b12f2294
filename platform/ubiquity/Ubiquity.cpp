#include "platform/ubiquity/Ubiquity.h"

#include <mutex>

#include "platform/ubiquity/UbiquityFolder.h"

namespace orv {

namespace {
std::mutex gSharedMutex;
std::shared_ptr<Ubiquity> gShared;
}  // namespace

std::shared_ptr<Ubiquity> Ubiquity::shared() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (!gShared) gShared = UbiquityFolder::create(std::nullopt);
  return gShared;
}

void Ubiquity::setShared(std::shared_ptr<Ubiquity> ubiquity) {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  gShared = std::move(ubiquity);
}

}  // namespace orv
