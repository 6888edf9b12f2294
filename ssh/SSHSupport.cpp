#include "ssh/SSHSupport.h"

#include <optional>

#include "platform/foundation/Base64.h"

namespace orv::sshsupport {

namespace {

bool isBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

Bytes base64DecodeIgnoringUnknown(std::string_view text) {
  // Room for the padding up front, so that no partial copy of the symbols is left behind by a reallocation.
  std::string symbols;
  symbols.reserve(text.size() + 2);
  for (char c : text)
    if (isBase64Symbol(c)) symbols.push_back(c);
  std::size_t usable = symbols.size();
  switch (symbols.size() % 4) {
    case 1: --usable; break;  // a lone symbol holds no whole byte
    case 2: symbols += "=="; usable += 2; break;
    case 3: symbols += '='; usable += 1; break;
    default: break;
  }
  std::optional<Bytes> bytes = orv::base64Decode(std::string_view(symbols).substr(0, usable));
  wipe(symbols);
  return bytes ? std::move(*bytes) : Bytes();
}

}  // namespace orv::sshsupport
