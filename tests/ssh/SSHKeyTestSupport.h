#pragma once
// Helpers of the SSH key tests: running the real tools (ssh-keygen, openssl) and checking our results with
// code that does not go through the key model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/TestSupport.h"
#include "platform/foundation/Bytes.h"
#include "ssh/VTSSHKey.h"

namespace orv::sshtest {

// Runs a command line under umask 077; throws std::runtime_error (with its output) unless it exits with 0.
std::string mustRun(const std::string& commandLine);
std::string readFile(const std::filesystem::path& path);
void writeSecretFile(const std::filesystem::path& path, std::string_view text);

// Base64 through the crypto library (independent of the key model's own codec).
std::string base64(const Bytes& bytes);
Bytes base64Decode(std::string_view text);
// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l prints it.
std::string fingerprintSHA256(const Bytes& blob);

// The public key line ssh-keygen -y prints for a private key file.
struct PublicLine {
  std::string line;
  std::string type;
  Bytes blob;
};
PublicLine sshKeygenPublic(const std::filesystem::path& keyFile);

// What ssh-keygen -l prints for a key file: "<bits> <fingerprint> <comment> (<TYPE>)".
struct KeygenFingerprint {
  int bits = 0;
  std::string fingerprint;
  std::string typeLabel;
};
KeygenFingerprint sshKeygenFingerprint(const std::filesystem::path& keyFile);

// An SSH signature blob taken apart: string algorithm, string signature, and nothing after.
struct SignatureParts {
  std::string algorithm;
  Bytes signature;
};
std::optional<SignatureParts> parseSignatureBlob(const Bytes& blob);

// Signs "namespace/message" in the SSHSIG form with the key (the given agent flags) and asks
// ssh-keygen -Y check-novalidate whether the signature is good. Returns the tool's exit status.
int sshsigCheck(const VTSSHKey& key, std::uint32_t flags, const orv::test::TempDir& dir);

// Verifies an RSA, DSA or ECDSA signature blob over the message with the public key that
// ssh-keygen -e -m PKCS8 exports from the key file, through the crypto library.
bool opensslVerify(const std::filesystem::path& keyFile, const Bytes& signatureBlob, const Bytes& message);

// Verifies an Ed25519 signature blob with libsodium under the 32-byte key inside a public key blob.
bool sodiumVerify(const Bytes& publicBlob, const Bytes& signatureBlob, const Bytes& message);

// The outer layout of decoded OpenSSH key data.
struct OpenSSHLayout {
  std::size_t publicKeyOffset = 0;  // of the blob's bytes (after its count)
  std::size_t publicKeyLength = 0;
  std::size_t sectionOffset = 0;  // of the private section's bytes (after its count)
  std::size_t sectionLength = 0;
};
OpenSSHLayout openSSHLayout(const Bytes& data);
// The decoded bytes of an OpenSSH private-key text.
Bytes openSSHData(std::string_view text);
// An OpenSSH private-key text around decoded key data.
std::string openSSHText(const Bytes& data);

}  // namespace orv::sshtest
