/*
 * Keeps one process-wide panic handler behind a mutex; a panic copies it under the lock, then
 * calls the copy or, if it is empty, logs.
 */
#include "vault/VTStorePanic.h"

#include <mutex>

#include "kit/QNLogger.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {
orv::Guarded<VTStorePanicHandler>& installedHandler() {
  static orv::NoDestructor<orv::Guarded<VTStorePanicHandler>> installed;
  return *installed;
}
}  // namespace

void VTStoreSetPanicHandler(VTStorePanicHandler handler) {
  auto& installed = installedHandler();
  orv::LockGuard lock(installed.mutex);
  installed.value = std::move(handler);
}

void VTStorePanic(const std::optional<orv::Error>& error) {
  VTStorePanicHandler handler;
  {
    auto& installed = installedHandler();
    orv::LockGuard lock(installed.mutex);
    // Calling the copy after unlocking lets a handler call VTStoreSetPanicHandler without locking
    // the same mutex twice.
    handler = installed.value;
  }
  if (handler) {
    handler(error);
    return;
  }
  // With no handler set, the panic is only logged and control returns to the caller.
  if (error)
    QN_log("VTStore", "Panic: %s (%s, Code: %ld)", error->localizedDescription.c_str(), error->domain.c_str(),
           error->code);
  else
    QN_log("VTStore", "Panic without an error");
}
