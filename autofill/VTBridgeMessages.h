#pragma once
// The browser bridge's wire format, as pure functions over text and bytes: the connection URL, the frames
// (one compact JSON object each), the encrypted envelope {"type", "encryptedData"} and the payloads of
// the fill, save and current-URL messages. The server (VTBrowserHelper) and the fuzz harness share them;
// nothing here touches a socket, a setting or the vault.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Secret.h"
#include "platform/foundation/Value.h"

// Message types.
inline constexpr const char* kVTBridgeTypeChallenge = "challenge";
inline constexpr const char* kVTBridgeTypeChallengeResult = "challengeResult";
inline constexpr const char* kVTBridgeTypeRegister = "register";
inline constexpr const char* kVTBridgeTypeAuthorized = "authorized";
inline constexpr const char* kVTBridgeTypeUnauthorized = "unauthorized";
inline constexpr const char* kVTBridgeTypeRequestLoginDetail = "requestLoginDetail";
inline constexpr const char* kVTBridgeTypeRequestLoginDetailResult = "requestLoginDetailResult";
inline constexpr const char* kVTBridgeTypeStoreLoginDetail = "storeLoginDetail";
inline constexpr const char* kVTBridgeTypeGetCurrentURL = "getCurrentURL";
inline constexpr const char* kVTBridgeTypeGetCurrentURLResult = "getCurrentURLResult";

// The only path a connection may ask for.
inline constexpr const char* kVTBridgePath = "/v1";
inline constexpr const char* kVTBridgeDefaultClientName = "unknown";
inline constexpr const char* kVTBridgeSafariClientId = "safari";

// What the connection URL names: its path and the query keys "clientId" and "clientName". The query is
// split at "&" and each part at "="; a part without exactly one "=" is ignored, later duplicates win,
// nothing is percent-decoded.
struct VTBridgeConnectionQuery {
  std::string path;
  std::optional<std::string> clientId;
  std::string clientName = kVTBridgeDefaultClientName;
};
VTBridgeConnectionQuery VTBridgeParseRequestTarget(std::string_view target);

// Whether an "Origin" header names web content: an http, https or file origin, or "null" (sandboxed
// frames, data: pages). Extensions send their own schemes ("chrome-extension://...", "moz-extension://...")
// or no Origin at all.
bool VTBridgeIsWebOrigin(std::string_view origin);

// One received text frame: a JSON object. nullopt for text that is not JSON or JSON that is not an object.
std::optional<orv::Map> VTBridgeParseFrame(std::string_view text);
// What the log says of a received frame: its type and size, never its fields ("type \"<type>\", <n>
// bytes"; a type longer than 64 bytes is cut).
std::string VTBridgeFrameForLog(const orv::Map& message, std::size_t size);

// A plain message {"type": type} plus the extra fields.
std::string VTBridgePlainMessage(const char* type, const orv::Map& fields = {});

// Seals a payload: compact JSON -> bridge cipher under the key -> base64, in {"encryptedData", "type"}.
// nullopt when the key is not 32 bytes or the payload cannot be written as JSON.
std::optional<std::string> VTBridgeSealEnvelope(std::string_view type, const orv::Value& payload,
                                                const orv::SecretBytes& key);
// Opens the "encryptedData" of a message with the key: base64 -> bridge cipher -> JSON object. nullopt
// when any step fails (not base64, wrong length, padding, not JSON, not an object).
std::optional<orv::Map> VTBridgeOpenEnvelope(const orv::Map& message, const orv::SecretBytes& key);

// A base64 key as its 32 bytes; nullopt for anything else.
std::optional<orv::SecretBytes> VTBridgeDecodeKey(std::string_view base64);

// The fields of a payload, absent ones filled in as the handling expects.
struct VTBridgePayload {
  orv::Value tabId = std::string();  // echoed unchanged; absent -> empty text
  std::string pageURL;               // absent -> empty text
  std::vector<std::string> frameURLs;
  std::optional<std::string> reason;
  std::optional<std::string> username;  // JSON null counts as absent
  std::optional<std::string> password;
  std::optional<std::string> url;
  // The page URL's host with ":port" when it has one (the text is cut at its first "#"); nullopt when the
  // URL does not parse or has no host.
  std::optional<std::string> pageDomain;
  // The page domain when the page is http or https, plus the same form of every http or https frame.
  std::set<std::string> domains;
};
VTBridgePayload VTBridgeReadPayload(const std::optional<orv::Map>& payload);

// The masking routine of the pairing: output byte i = key byte i XOR the (i mod 3)-th two-digit group of
// the six-character code, each group read as a decimal number (leading digits; 0 without any). A code of
// another length is reported through _QNAssert and used as far as it goes.
orv::SecretBytes VTBridgeXorKey(const orv::SecretBytes& key, std::string_view code);
