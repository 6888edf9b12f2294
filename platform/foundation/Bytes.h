#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Raw bytes everywhere in the project.
using Bytes = std::vector<std::uint8_t>;
// Read-only bytes of any owner (plain or secret), for functions that only read them.
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesFromString(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string stringFromBytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace orv
