#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

using UUIDBytes = std::array<std::uint8_t, 16>;

// A new random (version 4) UUID in its upper-case text form, as generated on the platform we came from.
std::string newUUIDString();
UUIDBytes newUUIDBytes();
// Parses the RFC 4122 text form (hex digits in either case); nullopt when it is not one.
std::optional<UUIDBytes> parseUUID(std::string_view text);
std::string uuidString(const UUIDBytes& bytes);  // upper case

}  // namespace orv
