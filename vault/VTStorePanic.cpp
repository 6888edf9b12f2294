#include "vault/VTStorePanic.h"

#include <mutex>

#include "kit/QNLogger.h"
#include "platform/foundation/NoDestructor.h"

namespace {
std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}
VTStorePanicHandler& installedHandler() {
  static orv::NoDestructor<VTStorePanicHandler> handler;
  return *handler;
}
}  // namespace

void VTStoreSetPanicHandler(VTStorePanicHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex());
  installedHandler() = std::move(handler);
}

void VTStorePanic(const std::optional<orv::Error>& error) {
  VTStorePanicHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex());
    handler = installedHandler();
  }
  if (handler) {
    handler(error);
    return;
  }
  if (error)
    QN_log("VTStore", "Panic: %s (%s, Code: %ld)", error->localizedDescription.c_str(), error->domain.c_str(),
           error->code);
  else
    QN_log("VTStore", "Panic without an error");
}
