#pragma once
// Shared by the libFuzzer harnesses of this folder: a property check that stops the run, and the quiet
// set-up every harness makes before it feeds the input on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kit/QNLogger.h"
#include "platform/foundation/Bytes.h"

// Unlike assert, stays on in every build type: a violated property must end the run with the input saved.
#define ORV_FUZZ_CHECK(condition)                                                                     \
  do {                                                                                                \
    if (!(condition)) {                                                                               \
      std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", __FILE__, __LINE__, #condition);    \
      std::abort();                                                                                   \
    }                                                                                                 \
  } while (false)

namespace orv_fuzz {

// The readers log what they refuse; thousands of runs a second must not reach the system log.
inline void quiet() { QNLoggerSetEnabled(false); }

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline orv::Bytes bytes(const std::uint8_t* data, std::size_t size) { return orv::Bytes(data, data + size); }

}  // namespace orv_fuzz
