// Fuzzes the CloudKit emulation's reading of its account folder's state file: any text is either
// refused whole or has the shape every operation reads without a type error.
#include <cstddef>
#include <cstdint>

#include "platform/cloudkit/CloudKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::detail::cloudKitStateIsValid(data, size);
  return 0;
}
