#pragma once
// The SSH agent protocol as far as the agent speaks it: message framing (a big-endian uint32 byte count,
// then the body, whose first byte is the type), the fields of the two requests it serves, and the answers
// it sends. Pure functions; the socket handling lives in VTMSSHManager.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"

class ZNBuffer;

inline constexpr std::uint8_t kVTMSSHAgentFailure = 5;
inline constexpr std::uint8_t kVTMSSHAgentRequestIdentities = 11;
inline constexpr std::uint8_t kVTMSSHAgentIdentitiesAnswer = 12;
inline constexpr std::uint8_t kVTMSSHAgentSignRequest = 13;
inline constexpr std::uint8_t kVTMSSHAgentSignResponse = 14;

// The largest message body accepted from a peer (OpenSSH's agent takes no more either).
inline constexpr std::uint32_t kVTMSSHAgentMaximumMessageLength = 256 * 1024;
inline constexpr std::size_t kVTMSSHAgentLengthFieldSize = 4;

// The body length a 4-byte length field announces; nullopt when the field is not 4 bytes, announces an
// empty body (no type byte to read) or more than kVTMSSHAgentMaximumMessageLength.
std::optional<std::uint32_t> VTMSSHAgentBodyLength(const orv::Bytes& lengthField);

// Readers over a buffer placed after the type byte; each gives nothing when the body is too short.
// The type byte.
std::optional<std::uint8_t> VTMSSHAgentReadType(ZNBuffer& body);
// A sign request's key blob (the first field).
std::optional<orv::Bytes> VTMSSHAgentReadKeyBlob(ZNBuffer& body);
// A sign request's data to sign and flags (the fields after the key blob).
struct VTMSSHAgentSignData {
  orv::Bytes data;
  std::uint32_t flags = 0;
};
std::optional<VTMSSHAgentSignData> VTMSSHAgentReadSignData(ZNBuffer& body);

// 00 00 00 01 05.
orv::Bytes VTMSSHAgentFailureMessage();
// The identities answer with one key (blob and comment).
orv::Bytes VTMSSHAgentIdentitiesAnswer(const orv::Bytes& publicKeyBlob, const std::string& comment);
// The identities answer without a key: 00 00 00 05 0C 00 00 00 00.
orv::Bytes VTMSSHAgentEmptyIdentitiesAnswer();
// The sign response with the signature blob (empty when the key gave no signature).
orv::Bytes VTMSSHAgentSignResponseMessage(const orv::Bytes& signatureBlob);
