/*
 * Parses and builds the bridge's text messages without keeping any state between calls. Incoming
 * text passes from VTBridgeParseFrame to VTBridgeOpenEnvelope and then to VTBridgeReadPayload,
 * each taking what the one before produced; answers leave through VTBridgePlainMessage or
 * VTBridgeSealEnvelope. Malformed input yields nullopt or a default value, so callers decide what
 * a failure means. Buffers that held clear key bytes or outgoing payload text are wiped once
 * copied into secret storage.
 */
#include "autofill/VTBridgeMessages.h"

#include <cctype>

#include "bridgecipher/VTBrowserEncryption.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kit/QNURL.h"
#include "platform/foundation/Base64.h"

namespace {

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives at least one part, since the text after the last separator is added even when empty: ""
// yields one empty part and "a=b=c" yields three. The views point into the caller's text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The host (with ":port") of an http or https URL; nullopt for other schemes and URLs without a host.
std::optional<std::string> webDomainOf(const std::optional<QNURL>& url) {
  if (!url || !url->scheme() || !url->host() || url->host()->empty()) return std::nullopt;
  auto scheme = asciiLowercase(*url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return hostWithPort(*url);
}

std::optional<std::string> textField(const orv::Map& map, std::string_view key) {
  const auto* value = map.find(key);
  return value ? value->stringValue() : std::nullopt;
}

}  // namespace

VTBridgeConnectionQuery VTBridgeParseRequestTarget(std::string_view target) {
  VTBridgeConnectionQuery out;
  auto hash = target.find('#');
  // The fragment goes first, so a "?" behind a "#" starts no query. For
  // "/v1?clientId=ab&clientName=edge#x" the path is "/v1", the id "ab" and the name "edge".
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  auto question = target.find('?');
  out.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return out;
  for (auto part : split(target.substr(question + 1), '&')) {
    auto pieces = split(part, '=');
    if (pieces.size() != 2) continue;
    if (pieces[0] == "clientId") out.clientId = std::string(pieces[1]);
    if (pieces[0] == "clientName") out.clientName = std::string(pieces[1]);
  }
  return out;
}

bool VTBridgeIsWebOrigin(std::string_view origin) {
  auto lower = asciiLowercase(origin);
  auto start = lower.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  std::string_view text(lower);
  text.remove_prefix(start);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // "null" is what a sandboxed frame, a data: page or a local file sends: web content all the same.
  return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0 || text.rfind("file://", 0) == 0 ||
         text == "null";
}

std::optional<orv::Map> VTBridgeParseFrame(std::string_view text) {
  auto value = QN_JSONObject(text);
  if (!value || !value->isMap()) return std::nullopt;
  return value->map();
}

std::string VTBridgeFrameForLog(const orv::Map& message, std::size_t size) {
  std::string type = message.get("type").stringValue().value_or("(none)");
  if (type.size() > 64) type = type.substr(0, 64) + "...";
  return "type \"" + type + "\", " + std::to_string(size) + " bytes";
}

std::string VTBridgePlainMessage(const char* type, const orv::Map& fields) {
  orv::Map message{{"type", type}};
  for (const auto& [key, value] : fields) message.set(key, value);
  return QN_JSONString(orv::Value(std::move(message))).value_or("{}");
}

std::optional<std::string> VTBridgeSealEnvelope(std::string_view type, const orv::Value& payload,
                                                const orv::SecretBytes& key) {
  auto json = QN_JSONData(payload);
  if (!json) return std::nullopt;
  auto plain = orv::secretBytes(*json);
  // The clear JSON is wiped as soon as its secret copy exists, before encryption, so the early
  // return below leaves none of it in this buffer.
  orv::wipeBytes(json->data(), json->size());
  auto sealed = VTBrowserEncryption::aes256Encrypt(plain, key);
  if (!sealed) return std::nullopt;
  return QN_JSONString(
      orv::Value(orv::Map{{"encryptedData", orv::base64Encode(*sealed)}, {"type", std::string(type)}}));
}

std::optional<orv::Map> VTBridgeOpenEnvelope(const orv::Map& message, const orv::SecretBytes& key) {
  auto text = textField(message, "encryptedData");
  if (!text) return std::nullopt;
  auto sealed = orv::base64Decode(*text);
  if (!sealed) return std::nullopt;
  auto plain = VTBrowserEncryption::aes256Decrypt(*sealed, key);
  if (!plain) return std::nullopt;
  auto value = QN_JSONObject(orv::secretView(*plain));
  if (!value || !value->isMap()) return std::nullopt;
  return value->map();
}

std::optional<orv::SecretBytes> VTBridgeDecodeKey(std::string_view base64) {
  auto bytes = orv::base64Decode(base64);
  if (!bytes) return std::nullopt;
  std::optional<orv::SecretBytes> key;
  if (bytes->size() == VTBrowserEncryption::kKeyLength) key = orv::secretBytes(*bytes);
  // Runs for a wrong length too, so the decoded bytes are cleared whichever result is returned.
  orv::wipeBytes(bytes->data(), bytes->size());
  return key;
}

VTBridgePayload VTBridgeReadPayload(const std::optional<orv::Map>& payload) {
  VTBridgePayload out;
  if (!payload) return out;
  const orv::Map& map = *payload;
  // A null tab id is treated like a missing one and leaves the default empty text; other kinds are
  // kept as they came.
  if (const auto* tabId = map.find("tabId"); tabId && !tabId->isNull()) out.tabId = *tabId;
  out.pageURL = textField(map, "pageURL").value_or("");
  if (const auto* frames = map.find("frameURLs"); frames && frames->isArray()) {
    for (const auto& frame : frames->array()) {
      if (auto text = frame.stringValue()) out.frameURLs.push_back(*text);
    }
  }
  out.reason = textField(map, "reason");
  out.username = textField(map, "username");
  out.password = textField(map, "password");
  out.url = textField(map, "url");

  auto pageURL = URLWithStringAllowsNumberSign(out.pageURL);
  if (pageURL && pageURL->host() && !pageURL->host()->empty()) out.pageDomain = hostWithPort(*pageURL);
  if (out.pageDomain) {
    if (auto domain = webDomainOf(pageURL)) out.domains.insert(*domain);
  }
  for (const auto& frame : out.frameURLs) {
    if (auto domain = webDomainOf(URLWithStringAllowsNumberSign(frame))) out.domains.insert(*domain);
  }
  return out;
}

// XOR undoes itself, so applying the same code twice restores the key. The code "120734" gives the
// groups 12, 7 and 34: bytes 0, 3, 6 are XORed with 12, bytes 1, 4, 7 with 7, and bytes 2, 5, 8
// with 34.
orv::SecretBytes VTBridgeXorKey(const orv::SecretBytes& key, std::string_view code) {
  QNAssert(code.size() == 6);
  std::uint8_t groups[3] = {0, 0, 0};
  for (int g = 0; g < 3; ++g) {
    std::size_t start = static_cast<std::size_t>(g) * 2;
    if (start >= code.size()) break;
    std::string_view pair = code.substr(start, 2);
    int value = 0;
    for (char c : pair) {
      // Reading stops at the first non-digit, so "1a" counts as 1 and "a1" as 0. Two digits reach
      // 99 at most, which fits the byte.
      if (c < '0' || c > '9') break;
      value = value * 10 + (c - '0');
    }
    groups[g] = static_cast<std::uint8_t>(value);
  }
  orv::SecretBytes out(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) out[i] = key[i] ^ groups[i % 3];
  return out;
}
