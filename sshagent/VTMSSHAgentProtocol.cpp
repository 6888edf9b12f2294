/*
 * Turns the bytes of agent messages into fields and answers into bytes, without keeping any state.
 * The readers advance the buffer they are given, so they must be called in wire order: type, key
 * blob, then data and flags. Each answer is built as a body that starts with its type byte, and
 * framed() then puts the length in front.
 */
#include "sshagent/VTMSSHAgentProtocol.h"

#include <arpa/inet.h>

#include "ssh/VTSSHBuffer.h"
#include "ssh/ZNBuffer.h"

std::optional<std::uint32_t> VTMSSHAgentBodyLength(const orv::Bytes& lengthField) {
  if (lengthField.size() != kVTMSSHAgentLengthFieldSize) return std::nullopt;
  // Each byte is widened before the shift, so a high first byte cannot reach a sign bit. 00 04 00
  // 00 gives 262144, the largest length accepted; 00 04 00 01 is refused.
  std::uint32_t length = (std::uint32_t{lengthField[0]} << 24) | (std::uint32_t{lengthField[1]} << 16) |
                         (std::uint32_t{lengthField[2]} << 8) | std::uint32_t{lengthField[3]};
  if (length == 0 || length > kVTMSSHAgentMaximumMessageLength) return std::nullopt;
  return length;
}

std::optional<std::uint8_t> VTMSSHAgentReadType(ZNBuffer& body) { return body.consumeUInt8(); }

// Public key blobs and the data to sign are no secrets: they leave the buffer as plain bytes.
std::optional<orv::Bytes> VTMSSHAgentReadKeyBlob(ZNBuffer& body) {
  auto blob = body.consumeSSHData();
  if (!blob) return std::nullopt;
  return orv::Bytes(blob->begin(), blob->end());
}

std::optional<VTMSSHAgentSignData> VTMSSHAgentReadSignData(ZNBuffer& body) {
  auto data = body.consumeSSHData();
  if (!data) return std::nullopt;
  // Both fields must be there: data without the four flag bytes gives nullopt, never a request
  // with flags 0.
  auto flags = body.consumeUInt32();
  if (!flags) return std::nullopt;
  VTMSSHAgentSignData out;
  out.data.assign(data->begin(), data->end());
  out.flags = ntohl(*flags);
  return out;
}

namespace {

// Prefixes the body with its length.
orv::Bytes framed(const orv::Bytes& body) {
  orv::Bytes out;
  out.reserve(body.size() + 4);
  appendSSHUInt32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

orv::Bytes VTMSSHAgentFailureMessage() { return framed(orv::Bytes{kVTMSSHAgentFailure}); }

orv::Bytes VTMSSHAgentIdentitiesAnswer(const orv::Bytes& publicKeyBlob, const std::string& comment) {
  orv::Bytes body{kVTMSSHAgentIdentitiesAnswer};
  // The number of keys that follow; it has to match the blob and comment pairs appended below.
  appendSSHUInt32(body, 1);
  appendSSHData(body, publicKeyBlob);
  appendSSHString(body, comment);
  return framed(body);
}

orv::Bytes VTMSSHAgentEmptyIdentitiesAnswer() {
  orv::Bytes body{kVTMSSHAgentIdentitiesAnswer};
  appendSSHUInt32(body, 0);
  return framed(body);
}

orv::Bytes VTMSSHAgentSignResponseMessage(const orv::Bytes& signatureBlob) {
  orv::Bytes body{kVTMSSHAgentSignResponse};
  appendSSHData(body, signatureBlob);
  return framed(body);
}
