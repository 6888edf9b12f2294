/*
 * Converts between a page and its token: a JSON map holding a fixed class name and the page's
 * identifier, written as base64. Decoding undoes the steps in reverse and gives up at the first
 * that fails, before the browser is asked for the page.
 */
#include "safari-extension/SFSafariPage+VTHelper.h"

#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"

namespace VTSafariPageHelper {

namespace {
constexpr const char* kArchiveClass = "SFSafariPage";
}

// Empty when the map cannot be written as JSON.
std::string serializationString(const orv::safari::SFSafariPage& page) {
  auto archive = orv::serializeJSON(orv::Value(orv::Map{{"class", kArchiveClass}, {"page", page.identifier()}}));
  return archive ? orv::base64Encode(*archive) : std::string();
}

std::optional<std::string> pageIdentifierOfString(std::string_view text) {
  auto bytes = orv::base64Decode(text);
  if (!bytes) return std::nullopt;
  auto archive = orv::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!archive || !archive->isMap()) return std::nullopt;
  // Exactly the page class: an archive of anything else gives no page.
  if ((*archive)["class"].stringValue() != kArchiveClass) return std::nullopt;
  // A map of the right class without a "page" text also gives nullopt.
  return (*archive)["page"].stringValue();
}

std::shared_ptr<orv::safari::SFSafariPage> deserializateWithString(const orv::safari::SFSafariBrowser& browser,
                                                                   std::string_view text) {
  auto identifier = pageIdentifierOfString(text);
  return identifier ? browser.pageWithIdentifier(*identifier) : nullptr;
}

}  // namespace VTSafariPageHelper
