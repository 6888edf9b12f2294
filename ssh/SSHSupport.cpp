#include "ssh/SSHSupport.h"

#include <optional>

#include "platform/foundation/Base64.h"

namespace orv::sshsupport {

namespace {

bool isBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

SecretBytes base64DecodeIgnoringUnknown(std::string_view text) {
  SecretString symbols;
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
  std::optional<SecretBytes> bytes = orv::base64DecodeSecret(symbols.view().substr(0, usable));
  return bytes ? std::move(*bytes) : SecretBytes();
}

}  // namespace orv::sshsupport
