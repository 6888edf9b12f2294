#pragma once
// VTOneTimePassword: the current time-based one-time code (TOTP, RFC 6238 over the HOTP of RFC 4226) of a
// record's one-time-password source, and the test an editor uses to accept a typed source.
//
// A source is either an otpauth URL ("otpauth://" in any letter case, whose query carries "secret" in Base32
// and optionally "period" in seconds, "digits" and "algorithm"; values are percent-decoded and may hold "=")
// or a bare Base32 secret, possibly with blanks between groups. Base32 "=" padding at the end is ignored.
// Defaults: SHA1, 6 digits, 30 seconds. Codes are made for 6 to 8 digits and a period above 0 and at most 300
// seconds, and only for time-based URLs ("otpauth://totp/"): anything else gives no code. Stateless; safe
// from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class VTOneTimePassword {
 public:
  VTOneTimePassword() = delete;

  // The code for now, or nullopt when the source gives none.
  static std::optional<std::string> otpCodeWithURL(const std::optional<std::string>& source);
  // The code for now plus timeOffset seconds (a positive offset gives a later period's code).
  static std::optional<std::string> otpCodeWithURL(const std::optional<std::string>& source,
                                                   std::int32_t timeOffset);
  // The code for the given moment; the two forms above call this with the current time.
  static std::optional<std::string> otpCodeWithURL(const std::optional<std::string>& source,
                                                   std::chrono::system_clock::time_point date);

  // The period in seconds: 0 for no source, else the URL's "period", or 30 when it is absent or 0 (a bare
  // secret gives 30).
  static std::int32_t otpPeriodWithURL(const std::optional<std::string>& source);
};

// Whether an editor may accept the text as a one-time-password source.
bool VTOneTimePasswordIsValidInput(const std::optional<std::string>& source);
