#pragma once
// A page as an opaque text token ("tabId") and back, so that the application's answer finds the page that
// asked. The token is the base64 text (no line breaks) of the page's archived identity; restoring it
// answers the page only while the browser still has it open.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/safari/SafariServices.h"

namespace VTSafariPageHelper {

std::string serializationString(const orv::safari::SFSafariPage& page);
// The page of a token, or null when the text is not base64, its archive does not name a page, or the page
// has been closed.
std::shared_ptr<orv::safari::SFSafariPage> deserializateWithString(const orv::safari::SFSafariBrowser& browser,
                                                                   std::string_view text);
// The page identity inside a token, without asking the browser (nullopt for a text that is not a token).
std::optional<std::string> pageIdentifierOfString(std::string_view text);

}  // namespace VTSafariPageHelper
