// Fuzzes what the browser bridge reads from a peer. The first byte picks the reader, the rest is its input:
//   0  a text frame: JSON object, its log form, its envelope opened under a fixed key, the payload fields
//   1  a connection request: the target's query ("\n", then an Origin header value)
//   2  envelope bytes: ciphertext opened under a fixed key and read as a payload; the text sealed and
//      opened again must come back unchanged; the pairing's masking with the text as the code
//   3  WebSocket frames after a fixed upgrade request, through the server's stream settings
//      (permessage-deflate, the message size limit), each text message read as a frame
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Boost 1.74's Asio needs <utility> before its headers under C++20.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "autofill/VTBridgeMessages.h"
#include "autofill/WebSocketServer.h"
#include "bridgecipher/VTBrowserEncryption.h"

namespace {

orv::SecretBytes fixedKey() { return orv::SecretBytes(VTBrowserEncryption::kKeyLength, 0x42); }

void readFrame(std::string_view text) {
  auto message = VTBridgeParseFrame(text);
  if (!message) return;
  (void)VTBridgeFrameForLog(*message, text.size());
  (void)(*message)["type"].stringValue();
  (void)(*message)["clientId"].stringValue();
  if (auto encoded = message->get("encryptedKey").stringValue()) (void)VTBridgeDecodeKey(*encoded);
  auto payload = VTBridgeOpenEnvelope(*message, fixedKey());
  (void)VTBridgeReadPayload(payload);
  (void)VTBridgeReadPayload(*message);
}

void readRequest(std::string_view text) {
  auto newline = text.find('\n');
  auto query = VTBridgeParseRequestTarget(text.substr(0, newline));
  (void)query;
  if (newline != std::string_view::npos) (void)VTBridgeIsWebOrigin(text.substr(newline + 1));
}

void readEnvelopeBytes(const std::uint8_t* data, std::size_t size) {
  const auto key = fixedKey();
  if (auto plain = VTBrowserEncryption::aes256Decrypt(data, size, key)) {
    auto value = VTBridgeParseFrame(orv::secretView(*plain));
    (void)VTBridgeReadPayload(value);
  }
  auto sealed = VTBrowserEncryption::aes256Encrypt(data, size, key);
  if (!sealed || sealed->size() % VTBrowserEncryption::kBlockLength != 0 || sealed->size() <= size) __builtin_trap();
  auto opened = VTBrowserEncryption::aes256Decrypt(*sealed, key);
  if (!opened || opened->size() != size || !std::equal(opened->begin(), opened->end(), data)) __builtin_trap();
  (void)VTBridgeXorKey(key, std::string_view(reinterpret_cast<const char*>(data), size));
}

void readWebSocketFrames(std::string_view frames) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  static constexpr std::string_view kUpgrade =
      "GET /v1?clientId=fuzz&clientName=chrome HTTP/1.1\r\n"
      "Host: 127.0.0.1:6874\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
      "\r\n";
  boost::asio::io_context io;
  beast::test::stream local(io);
  beast::test::stream remote(io);
  local.connect(remote);
  local.append(beast::string_view(kUpgrade.data(), kUpgrade.size()));
  local.append(beast::string_view(frames.data(), frames.size()));
  local.close_remote();  // reads end once the input is consumed

  websocket::stream<beast::test::stream&> ws(local);
  websocket::permessage_deflate deflate;
  deflate.server_enable = true;
  deflate.client_enable = true;
  ws.set_option(deflate);
  ws.read_message_max(orv::WebSocketServer::kMaxMessageSize);
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return;
  // Read the way the server reads: in bounded pieces into a bounded buffer.
  beast::flat_buffer buffer(orv::WebSocketServer::kReadBufferLimit);
  for (int messages = 0; messages < 64; ++messages) {
    do {
      ws.read_some(buffer, orv::WebSocketServer::kReadChunkSize, ec);
      if (ec) return;
    } while (!ws.is_message_done());
    if (ws.got_text()) readFrame(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  ++data;
  --size;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (mode) {
    case 0:
      readFrame(text);
      break;
    case 1:
      readRequest(text);
      break;
    case 2:
      readEnvelopeBytes(data, size);
      break;
    default:
      readWebSocketFrames(text);
      break;
  }
  return 0;
}
