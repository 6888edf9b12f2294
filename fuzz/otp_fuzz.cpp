// One-time-password sources as a user types, pastes or scans them ("otpauth://" URLs or bare secrets):
// validation, the code and the period never crash; a code, when given, is six to eight digits.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "fuzz/FuzzSupport.h"
#include "vault/VTOneTimePassword.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const std::optional<std::string> source(std::in_place, orv_fuzz::text(data, size));
  (void)VTOneTimePasswordIsValidInput(source);
  // A fixed moment, so that a failing input fails again when it is replayed.
  const auto moment = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto code = VTOneTimePassword::otpCodeWithURL(source, moment);
  if (code) {
    ORV_FUZZ_CHECK(code->size() >= 6 && code->size() <= 8);
    ORV_FUZZ_CHECK(std::all_of(code->begin(), code->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
  }
  (void)VTOneTimePassword::otpPeriodWithURL(source);
  return 0;
}
