#pragma once
// A failed write of "Trunk" or of a metadata block would let the records in memory drift from the vault
// unnoticed, so the store treats it as a panic. The application installs a handler at start-up that shows
// the panic alert and ends the process; until then (and in tests) the default handler only logs.
#include <functional>
#include <optional>

#include "platform/foundation/Error.h"

using VTStorePanicHandler = std::function<void(const std::optional<orv::Error>& error)>;

// Replaces the handler (an empty function restores the default). Safe to call from any thread.
void VTStoreSetPanicHandler(VTStorePanicHandler handler);
// Called by the store, on its queue, with the write's error (which may be absent).
void VTStorePanic(const std::optional<orv::Error>& error);
