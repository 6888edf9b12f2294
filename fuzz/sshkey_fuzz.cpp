// SSH private keys as a user pastes or imports them: the OpenSSH binary form (the bytes inside the armour)
// and the text forms (OpenSSH armour, PEM). No key text may crash the reader; a key that is read answers
// its public key and description without failing.
#include "fuzz/FuzzSupport.h"
#include "ssh/VTSSHKey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  if (size == 0) return 0;
  // The first byte picks the form, so that one corpus reaches both readers.
  const bool binary = (data[0] & 1) == 0;
  const auto parsed = binary ? VTSSHKey::initWithData(orv_fuzz::bytes(data + 1, size - 1))
                             : VTSSHKey::initWithKeyText(orv_fuzz::text(data + 1, size - 1));
  if (!parsed) return 0;
  const auto& key = *parsed;
  (void)key->description();
  (void)key->keyBit();
  if (key->publicKey()) {
    (void)key->genericPublicKeyString();
  }
  return 0;
}
