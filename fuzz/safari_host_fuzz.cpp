// Fuzzes what the Safari extension's host reads. The first byte picks the reader, the rest is its input:
//   0  the browser's native-messaging stream, cut into reads by the second byte; every whole message read
//      as a browser event and handed to the browser stand-in with a handler that only records
//   1  a page token ("tabId") as the application echoes it
//   2  a frame from the bridge, read as the extension reads the application's answers under a fixed key;
//      the same bytes sealed as an envelope under that key must open again to an object or to nothing
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridgecipher/VTBrowserEncryption.h"
#include "platform/foundation/Base64.h"
#include "platform/safari/SafariServices.h"
#include "safari-extension/SFSafariPage+VTHelper.h"
#include "safari-extension/SafariExtensionHandler.h"

namespace {

class RecordingHandler : public orv::safari::SFSafariExtensionHandler {
 public:
  void messageReceivedWithName(const std::string& name, const std::shared_ptr<orv::safari::SFSafariPage>& page,
                               const orv::Map& userInfo) override {
    if (page) page->getPropertiesWithCompletionHandler([](std::optional<orv::safari::SFSafariPageProperties>) {});
    events += name.size() + userInfo.size();
  }
  void toolbarItemClickedInWindow(const std::shared_ptr<orv::safari::SFSafariWindow>& window) override {
    if (window) window->getActiveTabWithCompletionHandler([](std::shared_ptr<orv::safari::SFSafariTab>) {});
    ++events;
  }
  std::size_t events = 0;
};

void readStream(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  ++data;
  --size;
  auto browser = orv::safari::SFSafariBrowser::create([](const std::string& json) {
    // Whatever a page is sent must fit the framing.
    if (!orv::safari::encodeNativeMessage(json)) __builtin_trap();
  });
  RecordingHandler handler;
  orv::safari::NativeMessageReader reader;
  for (std::size_t at = 0; at < size; at += chunk) {
    reader.append(data + at, std::min(chunk, size - at));
    std::string message;
    orv::safari::NativeMessageReader::Status status;
    while ((status = reader.next(message)) == orv::safari::NativeMessageReader::Status::Message) {
      if (message.size() > orv::safari::kMaxNativeMessageSize) __builtin_trap();
      if (auto event = orv::safari::parseHostEvent(message)) {
        browser->deliver(*event, handler);
        if (event->page) {
          if (auto page = browser->pageWithIdentifier(*event->page)) {
            page->dispatchMessageToScriptWithName("message", event->userInfo);
          }
        }
      }
    }
    if (status == orv::safari::NativeMessageReader::Status::Broken) return;
  }
}

void readToken(std::string_view text) {
  auto identifier = VTSafariPageHelper::pageIdentifierOfString(text);
  if (!identifier) return;
  auto browser = orv::safari::SFSafariBrowser::create(nullptr);
  orv::safari::SFSafariPage page(browser, *identifier);
  // A token made of what was read gives the same page back.
  if (VTSafariPageHelper::pageIdentifierOfString(VTSafariPageHelper::serializationString(page)) != identifier) {
    __builtin_trap();
  }
}

void readAnswer(std::string_view text) {
  const std::optional<orv::SecretBytes> key = orv::SecretBytes(VTBrowserEncryption::kKeyLength, 0x42);
  if (auto answer = SafariExtensionHandler::readAnswer(text, key)) {
    if (answer->type != "getCurrentURL" && !answer->payload) __builtin_trap();
  }
  auto sealed = VTBrowserEncryption::aes256Encrypt(text, *key);
  if (!sealed) return;
  const std::string envelope = R"({"type":"requestLoginDetailResult","encryptedData":")" + orv::base64Encode(*sealed) + "\"}";
  auto opened = SafariExtensionHandler::readAnswer(envelope, key);
  if (opened && (opened->type != "requestLoginDetailResult" || !opened->payload)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  ++data;
  --size;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (selector % 3) {
    case 0:
      readStream(data, size);
      break;
    case 1:
      readToken(text);
      break;
    default:
      readAnswer(text);
      break;
  }
  return 0;
}
