#include "SSHKeyTestSupport.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "ssh/VTSSHBuffer.h"

namespace orv::sshtest {

using orv::test::runCommand;
using orv::test::shellQuote;

std::string mustRun(const std::string& commandLine) {
  int status = -1;
  std::string out = runCommand("umask 077; { " + commandLine + "; } 2>&1", &status);
  if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + commandLine + "\n" + out);
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeSecretFile(const std::filesystem::path& path, std::string_view text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ::chmod(path.c_str(), 0600);
}

std::string base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  Bytes out(clean.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) out.pop_back();
  return out;
}

std::string fingerprintSHA256(const Bytes& blob) {
  Bytes digest(32);
  EVP_Digest(blob.data(), blob.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  std::string b64 = base64(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

PublicLine sshKeygenPublic(const std::filesystem::path& keyFile) {
  PublicLine result;
  result.line = mustRun("ssh-keygen -y -f " + shellQuote(keyFile.string()));
  while (!result.line.empty() && (result.line.back() == '\n' || result.line.back() == '\r')) result.line.pop_back();
  std::istringstream in(result.line);
  std::string b64;
  in >> result.type >> b64;
  result.blob = base64Decode(b64);
  return result;
}

KeygenFingerprint sshKeygenFingerprint(const std::filesystem::path& keyFile) {
  std::string line = mustRun("ssh-keygen -l -E sha256 -f " + shellQuote(keyFile.string()));
  KeygenFingerprint result;
  std::istringstream in(line);
  in >> result.bits >> result.fingerprint;
  auto open = line.rfind('('), close = line.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open)
    result.typeLabel = line.substr(open + 1, close - open - 1);
  return result;
}

namespace {

// Reads one SSH string at the position; false when it does not fit.
bool readString(const Bytes& data, std::size_t& at, Bytes& out) {
  if (data.size() - at < 4) return false;
  std::uint32_t n = (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
                    (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
  at += 4;
  if (data.size() - at < n) return false;
  out.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
  at += n;
  return true;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

}  // namespace

std::optional<SignatureParts> parseSignatureBlob(const Bytes& blob) {
  std::size_t at = 0;
  Bytes name, sig;
  if (!readString(blob, at, name) || !readString(blob, at, sig) || at != blob.size()) return std::nullopt;
  return SignatureParts{std::string(name.begin(), name.end()), sig};
}

int sshsigCheck(const VTSSHKey& key, std::uint32_t flags, const orv::test::TempDir& dir) {
  const std::string ns = "orvalo-test";
  const std::string message = "The agent signs what the client asks it to sign.\n";
  Bytes hash(64);
  EVP_Digest(message.data(), message.size(), hash.data(), nullptr, EVP_sha512(), nullptr);

  Bytes toSign = orv::bytesFromString("SSHSIG");
  appendSSHString(toSign, ns);
  appendSSHString(toSign, "");
  appendSSHString(toSign, "sha512");
  appendSSHData(toSign, hash);
  std::optional<Bytes> signature = key.signMessage(toSign, flags);
  if (!signature || !key.publicKey()) return -100;

  Bytes sshsig = orv::bytesFromString("SSHSIG");
  appendSSHUInt32(sshsig, 1);
  appendSSHData(sshsig, *key.publicKey());
  appendSSHString(sshsig, ns);
  appendSSHString(sshsig, "");
  appendSSHString(sshsig, "sha512");
  appendSSHData(sshsig, *signature);
  std::string b64 = base64(sshsig);
  std::string armoured = "-----BEGIN SSH SIGNATURE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) armoured += b64.substr(i, 70) + "\n";
  armoured += "-----END SSH SIGNATURE-----\n";

  auto sigPath = dir / "message.sig";
  auto msgPath = dir / "message";
  writeSecretFile(sigPath, armoured);
  writeSecretFile(msgPath, message);
  int status = -1;
  runCommand("ssh-keygen -Y check-novalidate -n " + ns + " -s " + shellQuote(sigPath.string()) + " < " +
                 shellQuote(msgPath.string()) + " >/dev/null 2>&1",
             &status);
  return status;
}

bool opensslVerify(const std::filesystem::path& keyFile, const Bytes& signatureBlob, const Bytes& message) {
  std::string pem = mustRun("ssh-keygen -e -m PKCS8 -f " + shellQuote(keyFile.string()));
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return false;
  auto parts = parseSignatureBlob(signatureBlob);
  if (!parts) return false;

  const EVP_MD* md = nullptr;
  Bytes der;
  const std::string& alg = parts->algorithm;
  if (alg == "ssh-rsa" || alg == "rsa-sha2-256" || alg == "rsa-sha2-512") {
    md = alg == "ssh-rsa" ? EVP_sha1() : alg == "rsa-sha2-256" ? EVP_sha256() : EVP_sha512();
    if (parts->signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()))) return false;
    der = parts->signature;
  } else if (alg == "ssh-dss") {
    md = EVP_sha1();
    if (parts->signature.size() != 40) return false;
    DSA_SIG* sig = DSA_SIG_new();
    DSA_SIG_set0(sig, BN_bin2bn(parts->signature.data(), 20, nullptr),
                 BN_bin2bn(parts->signature.data() + 20, 20, nullptr));
    unsigned char* out = nullptr;
    int n = i2d_DSA_SIG(sig, &out);
    der.assign(out, out + n);
    OPENSSL_free(out);
    DSA_SIG_free(sig);
  } else if (alg.rfind("ecdsa-sha2-", 0) == 0) {
    md = alg == "ecdsa-sha2-nistp256" ? EVP_sha256() : alg == "ecdsa-sha2-nistp384" ? EVP_sha384() : EVP_sha512();
    std::size_t at = 0;
    Bytes r, s;
    if (!readString(parts->signature, at, r) || !readString(parts->signature, at, s) ||
        at != parts->signature.size())
      return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(sig, &out);
    der.assign(out, out + n);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
  } else {
    return false;
  }
  MDCtxPtr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

bool sodiumVerify(const Bytes& publicBlob, const Bytes& signatureBlob, const Bytes& message) {
  std::size_t at = 0;
  Bytes name, pk;
  if (!readString(publicBlob, at, name) || !readString(publicBlob, at, pk) || pk.size() != 32) return false;
  auto parts = parseSignatureBlob(signatureBlob);
  if (!parts || parts->algorithm != "ssh-ed25519" || parts->signature.size() != 64) return false;
  return crypto_sign_ed25519_verify_detached(parts->signature.data(), message.data(), message.size(), pk.data()) == 0;
}

OpenSSHLayout openSSHLayout(const Bytes& data) {
  std::size_t at = 15;  // "openssh-key-v1" and its zero byte
  Bytes skip;
  for (int i = 0; i < 3; ++i)
    if (!readString(data, at, skip)) throw std::runtime_error("bad OpenSSH data");
  at += 4;  // number of keys
  OpenSSHLayout layout;
  layout.publicKeyOffset = at + 4;
  if (!readString(data, at, skip)) throw std::runtime_error("bad OpenSSH data");
  layout.publicKeyLength = skip.size();
  layout.sectionOffset = at + 4;
  if (!readString(data, at, skip)) throw std::runtime_error("bad OpenSSH data");
  layout.sectionLength = skip.size();
  return layout;
}

Bytes openSSHData(std::string_view text) {
  std::string body(text);
  for (std::string_view marker : {"-----BEGIN OPENSSH PRIVATE KEY-----", "-----END OPENSSH PRIVATE KEY-----"}) {
    auto at = body.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no OpenSSH armour");
    body.erase(at, marker.size());
  }
  return base64Decode(body);
}

std::string openSSHText(const Bytes& data) {
  std::string b64 = base64(data);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

}  // namespace orv::sshtest
