// Fuzzes the SSH agent's reading of what a peer writes: the input is the byte stream of one connection,
// cut into frames by the agent's length check and read by the same field readers the agent uses, with the
// body split into two chunks of the byte buffer at an input-chosen point.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/foundation/Bytes.h"
#include "ssh/ZNBuffer.h"
#include "sshagent/VTMSSHAgentProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (size - pos >= kVTMSSHAgentLengthFieldSize) {
    auto length = VTMSSHAgentBodyLength(orv::Bytes(data + pos, data + pos + kVTMSSHAgentLengthFieldSize));
    pos += kVTMSSHAgentLengthFieldSize;
    if (!length || size - pos < *length) break;
    const uint8_t* body = data + pos;
    pos += *length;

    ZNBuffer buffer;
    size_t split = body[0] % (*length + 1);
    buffer.appendDataByCopy(orv::Bytes(body, body + split));
    buffer.appendDataByCopy(orv::Bytes(body + split, body + *length));
    // A body too short for its fields reads as nothing: the agent closes that connection.
    std::optional<std::uint8_t> type = VTMSSHAgentReadType(buffer);
    if (!type) __builtin_trap();  // the length check refuses an empty body
    if (*type != kVTMSSHAgentSignRequest) continue;
    std::optional<orv::Bytes> blob = VTMSSHAgentReadKeyBlob(buffer);
    if (!blob) continue;
    std::optional<VTMSSHAgentSignData> request = VTMSSHAgentReadSignData(buffer);
    if (!request) continue;
    orv::Bytes answer = VTMSSHAgentSignResponseMessage(request->data);
    if (answer.size() != request->data.size() + 9) __builtin_trap();
    (void)VTMSSHAgentIdentitiesAnswer(*blob, "");
  }
  return 0;
}
