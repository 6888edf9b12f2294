#include "kit/QNData.h"

#include "platform/dispatch/ConcurrentPerform.h"

#include <iconv.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

void ensureSodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// A pointer that is never null, for the C interfaces that want one even for zero bytes.
const unsigned char* bytesOrDummy(orv::ByteView data) {
  static const unsigned char kDummy = 0;
  return data.empty() ? &kDummy : data.data();
}

bool validKeyAndNonce(orv::ByteView key, const std::optional<orv::Bytes>& nonce) {
  return key.size() == crypto_secretbox_KEYBYTES && (!nonce || nonce->size() == crypto_secretbox_NONCEBYTES);
}

const unsigned char* nonceBytes(const std::optional<orv::Bytes>& nonce) {
  static const unsigned char kZeroNonce[crypto_secretbox_NONCEBYTES] = {};
  return nonce ? nonce->data() : kZeroNonce;
}

// Each digest is fetched from the provider once: with a legacy EVP_md5() or EVP_sha256(), every digest looks
// the algorithm up again, under the provider store's lock (a list of favicons takes one digest per row).
const EVP_MD* md5() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched ? fetched : EVP_md5();
}

const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

orv::Bytes digest(const EVP_MD* md, const void* data, std::size_t size) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  if (EVP_Digest(size ? data : &kEmpty, size, out, &length, md, nullptr) != 1) return {};
  return orv::Bytes(out, out + length);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isValidUTF8(const orv::Bytes& data) {
  std::size_t i = 0, n = data.size();
  while (i < n) {
    unsigned char b = data[i];
    std::size_t need;
    std::uint32_t cp, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      need = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      need = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      need = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + need >= n) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (data[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}

}  // namespace

// ---- Sealing ----

std::optional<orv::Bytes> secretboxWithKey(orv::ByteView data, orv::ByteView key,
                                           const std::optional<orv::Bytes>& nonce) {
  if (!validKeyAndNonce(key, nonce)) return std::nullopt;
  ensureSodium();
  orv::Bytes out(data.size() + crypto_secretbox_MACBYTES);
  if (crypto_secretbox_easy(out.data(), bytesOrDummy(data), data.size(), nonceBytes(nonce), key.data()) != 0)
    return std::nullopt;
  return out;
}

namespace {

static_assert(crypto_secretbox_NONCEBYTES == crypto_stream_xsalsa20_NONCEBYTES);
constexpr std::size_t kStreamBlock = 64;
constexpr std::size_t kPolyKey = crypto_onetimeauth_poly1305_KEYBYTES;  // 32

// How crypto_secretbox_easy lays a message over the XSalsa20 key stream, cut for several threads: the
// stream's first 64-byte block gives the Poly1305 key (its first 32 bytes) and enciphers the message's
// first 32 bytes, the head (the rest of that block); from the message's byte 32 on, the message falls into
// pieces of `piece` bytes (a whole number of stream blocks), so every piece starts on a stream block, whose
// number crypto_stream_xsalsa20_xor_ic takes.
struct StreamPieces {
  std::size_t length;  // the message's
  std::size_t piece;

  std::size_t head() const { return std::min(length, kStreamBlock - kPolyKey); }
  std::size_t count() const { return (length - head() + piece - 1) / piece; }
  std::size_t start(std::size_t index) const { return head() + index * piece; }
  std::size_t size(std::size_t index) const { return std::min(piece, length - start(index)); }

  // XORs the first block's key stream (block0) into the head.
  void applyHead(unsigned char* message, const unsigned char* block0) const {
    for (std::size_t i = 0; i < head(); ++i) message[i] ^= block0[kPolyKey + i];
  }
  // XORs the key stream into the piece, in place.
  void apply(unsigned char* message, std::size_t index, const unsigned char* nonce, const unsigned char* key) const {
    const std::size_t at = start(index);
    crypto_stream_xsalsa20_xor_ic(message + at, message + at, size(index), nonce, (kPolyKey + at) / kStreamBlock, key);
  }
};

// Poly1305 over a message fed in order. OpenSSL's implementation takes a large message in less than half
// libsodium's time (wider vector code), and the tag of a large vault file is computed in one run on one
// thread while the key stream is spread over several; libsodium's serves where OpenSSL offers none (a
// provider without the algorithm). The tags are the same.
class Poly1305 {
 public:
  explicit Poly1305(const unsigned char* key) {
    if (EVP_MAC* mac = algorithm()) {
      ctx_ = EVP_MAC_CTX_new(mac);
      if (ctx_ && EVP_MAC_init(ctx_, key, kPolyKey, nullptr) != 1) {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
      }
    }
    if (!ctx_) crypto_onetimeauth_poly1305_init(&state_, key);
  }
  ~Poly1305() {
    if (ctx_) {
      // OpenSSL wipes the state, which holds the key, as it gives the tag: one never asked for is taken
      // here for that.
      if (!finished_) {
        unsigned char tag[crypto_onetimeauth_poly1305_BYTES];
        final(tag);
        sodium_memzero(tag, sizeof tag);
      }
      EVP_MAC_CTX_free(ctx_);
    }
    sodium_memzero(&state_, sizeof state_);
  }
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;

  void update(const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    if (ctx_) {
      if (EVP_MAC_update(ctx_, data, size) != 1) failed_ = true;
    } else {
      crypto_onetimeauth_poly1305_update(&state_, data, size);
    }
  }
  // The 16-byte tag; false when OpenSSL failed on the way (the tag is then not written).
  bool final(unsigned char* tag) {
    finished_ = true;
    if (!ctx_) return crypto_onetimeauth_poly1305_final(&state_, tag) == 0;
    std::size_t length = 0;
    return !failed_ && EVP_MAC_final(ctx_, tag, &length, crypto_onetimeauth_poly1305_BYTES) == 1 &&
           length == crypto_onetimeauth_poly1305_BYTES;
  }
  // True when the message's tag equals the given one, compared in constant time.
  bool verify(const unsigned char* expected) {
    unsigned char tag[crypto_onetimeauth_poly1305_BYTES];
    const bool same = final(tag) && crypto_verify_16(tag, expected) == 0;
    sodium_memzero(tag, sizeof tag);
    return same;
  }

 private:
  static EVP_MAC* algorithm() {
    static EVP_MAC* const fetched = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_POLY1305, nullptr);
    return fetched;
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  bool failed_ = false;
  bool finished_ = false;
  crypto_onetimeauth_poly1305_state state_{};
};

// The first block of the key stream, whose first 32 bytes are the Poly1305 key.
orv::SecretBytes firstStreamBlock(const unsigned char* nonce, orv::ByteView key) {
  orv::SecretBytes block0(kStreamBlock, 0);
  crypto_stream_xsalsa20(block0.data(), block0.size(), nonce, key.data());
  return block0;
}

// Copies the bytes of the message's range [at, at + size) from the pieces whose message offsets are given
// (offsets[k] is where pieces[k] starts; offsets.back() is the total).
void copyRange(unsigned char* message, std::size_t at, std::size_t size, const std::vector<orv::ByteView>& pieces,
               const std::vector<std::size_t>& offsets) {
  const std::size_t end = at + size;
  // The last piece starting at or before `at`.
  auto k = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end() - 1, at) - offsets.begin()) - 1;
  for (; at < end; ++k) {
    const std::size_t from = at - offsets[k];
    const std::size_t take = std::min(pieces[k].size() - from, end - at);
    if (take) std::memcpy(message + at, pieces[k].data() + from, take);
    at += take;
  }
}

}  // namespace

// XSalsa20-Poly1305 as crypto_secretbox_easy computes it, from the message in pieces and on several threads.
// The pieces are copied to their places in the output and enciphered there, so no plaintext is held outside
// the pieces themselves. The output is cut as StreamPieces describes; each part is copied and enciphered on
// whichever thread is free (the caller's or the pool's), and Poly1305, which runs in order, takes the parts
// as they are done: whoever finishes a part and finds the tag's state free carries it over the parts done
// so far, and the caller finishes what is left once all parts are done.
std::optional<orv::Bytes> secretboxPiecesWithKey(const std::vector<orv::ByteView>& pieces, orv::ByteView key,
                                                 const std::optional<orv::Bytes>& nonce) {
  if (!validKeyAndNonce(key, nonce)) return std::nullopt;
  ensureSodium();
  static_assert(kQNSecretboxSealPiece % kStreamBlock == 0);
  std::vector<std::size_t> offsets;
  offsets.reserve(pieces.size() + 1);
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    offsets.push_back(total);
    total += piece.size();
  }
  offsets.push_back(total);
  orv::Bytes out(crypto_secretbox_MACBYTES + total);
  unsigned char* message = out.data() + crypto_secretbox_MACBYTES;
  const unsigned char* n = nonceBytes(nonce);
  const StreamPieces layout{total, kQNSecretboxSealPiece};

  const orv::SecretBytes block0 = firstStreamBlock(n, key);
  Poly1305 tag(block0.data());
  if (layout.head()) {
    copyRange(message, 0, layout.head(), pieces, offsets);
    layout.applyHead(message, block0.data());
    tag.update(message, layout.head());
  }

  const std::size_t count = layout.count();
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[count]);
  for (std::size_t i = 0; i < count; ++i) done[i].store(false, std::memory_order_relaxed);
  std::atomic<bool> tagBusy{false};
  std::size_t tagged = 0;  // the parts the tag's state has taken; with the state, only under tagBusy
  auto tagDoneParts = [&] {
    while (tagged < count && done[tagged].load(std::memory_order_acquire)) {
      tag.update(message + layout.start(tagged), layout.size(tagged));
      ++tagged;
    }
  };
  orv::concurrentPerform(count, [&](std::size_t part) {
    copyRange(message, layout.start(part), layout.size(part), pieces, offsets);
    layout.apply(message, part, n, key.data());
    done[part].store(true, std::memory_order_release);
    if (tagBusy.exchange(true, std::memory_order_acquire)) return;
    tagDoneParts();
    tagBusy.store(false, std::memory_order_release);
  });
  // Every part is done and no thread holds the state any more.
  tagDoneParts();
  if (!tag.final(out.data())) return std::nullopt;
  return out;
}

std::optional<orv::Bytes> secretboxWithKey(orv::ByteView data, orv::ByteView key) {
  return secretboxWithKey(data, key, std::nullopt);
}

std::optional<orv::SecretBytes> secretboxOpenWithKey(orv::ByteView envelope, orv::ByteView key,
                                                     const std::optional<orv::Bytes>& nonce) {
  if (!validKeyAndNonce(key, nonce)) return std::nullopt;
  if (envelope.size() < crypto_secretbox_MACBYTES) return std::nullopt;
  ensureSodium();
  orv::SecretBytes out(envelope.size() - crypto_secretbox_MACBYTES);
  unsigned char dummy = 0;
  if (crypto_secretbox_open_easy(out.empty() ? &dummy : out.data(), envelope.data(), envelope.size(),
                                 nonceBytes(nonce), key.data()) != 0)
    return std::nullopt;
  return out;
}

std::optional<orv::SecretBytes> secretboxOpenWithKey(orv::ByteView envelope, orv::ByteView key) {
  return secretboxOpenWithKey(envelope, key, std::nullopt);
}

namespace {
// The plaintext's length when the envelope opened in its own bytes.
std::optional<std::size_t> openBytesInPlace(std::uint8_t* envelope, std::size_t size, orv::ByteView key,
                                            const std::optional<orv::Bytes>& nonce) {
  if (!validKeyAndNonce(key, nonce)) return std::nullopt;
  if (size < crypto_secretbox_MACBYTES) return std::nullopt;
  ensureSodium();
  // libsodium opens into an overlapping buffer, and only after the tag checked out: a failure leaves the
  // envelope untouched.
  if (crypto_secretbox_open_easy(envelope, envelope, size, nonceBytes(nonce), key.data()) != 0) return std::nullopt;
  return size - crypto_secretbox_MACBYTES;
}

template <typename Buffer>
bool openInPlace(Buffer& envelope, orv::ByteView key, const std::optional<orv::Bytes>& nonce) {
  auto plain = openBytesInPlace(envelope.data(), envelope.size(), key, nonce);
  if (plain) envelope.resize(*plain);
  return plain.has_value();
}
}  // namespace

bool secretboxOpenInPlaceWithKey(std::span<std::uint8_t>& envelope, orv::ByteView key,
                                 const std::optional<orv::Bytes>& nonce) {
  auto plain = openBytesInPlace(envelope.data(), envelope.size(), key, nonce);
  if (plain) envelope = envelope.first(*plain);
  return plain.has_value();
}

bool secretboxOpenInPlaceWithKey(orv::SecretBytes& envelope, orv::ByteView key, const std::optional<orv::Bytes>& nonce) {
  return openInPlace(envelope, key, nonce);
}

bool secretboxOpenInPlaceWithKey(orv::Bytes& envelope, orv::ByteView key, const std::optional<orv::Bytes>& nonce) {
  return openInPlace(envelope, key, nonce);
}

// crypto_secretbox_open_easy's steps, with the last one spread over threads: the tag is verified over the
// ciphertext with the first stream block's Poly1305 key, and only then is the key stream applied, the head
// at once and the pieces StreamPieces describes on whichever thread is free.
bool secretboxOpenInPlaceInParallel(std::span<std::uint8_t>& envelope, orv::ByteView key,
                                    const std::optional<orv::Bytes>& nonce) {
  if (!validKeyAndNonce(key, nonce)) return false;
  if (envelope.size() < crypto_secretbox_MACBYTES) return false;
  ensureSodium();
  static_assert(kQNSecretboxOpenPiece % kStreamBlock == 0);
  const unsigned char* n = nonceBytes(nonce);
  unsigned char* message = envelope.data() + crypto_secretbox_MACBYTES;
  const StreamPieces layout{envelope.size() - crypto_secretbox_MACBYTES, kQNSecretboxOpenPiece};

  const orv::SecretBytes block0 = firstStreamBlock(n, key);
  Poly1305 tag(block0.data());
  tag.update(message, layout.length);
  if (!tag.verify(envelope.data())) return false;
  layout.applyHead(message, block0.data());
  orv::concurrentPerform(layout.count(), [&](std::size_t piece) { layout.apply(message, piece, n, key.data()); });
  envelope = envelope.subspan(crypto_secretbox_MACBYTES);
  return true;
}

orv::SecretBytes secretRandomDataWithLength(std::size_t length) {
  ensureSodium();
  orv::SecretBytes out(length);
  if (length) randombytes_buf(out.data(), length);
  return out;
}

orv::Bytes securityRandomDataWithLength(std::size_t length) {
  ensureSodium();
  orv::Bytes out(length);
  if (length) randombytes_buf(out.data(), length);
  return out;
}

// ---- Digests ----

std::string QN_MD5(const orv::Bytes& data) { return hexadecimalString(digest(md5(), data.data(), data.size())); }

orv::Bytes QN_SHA256(const orv::Bytes& data) { return digest(sha256(), data.data(), data.size()); }

std::string QN_MD5(std::string_view text) { return hexadecimalString(QN_MD5Data(text)); }

orv::Bytes QN_MD5Data(std::string_view text) {
  std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  return digest(md5(), text.data(), text.size());
}

std::string hexadecimalString(const orv::Bytes& data) { return hexadecimalStringWithSeparator(data, ""); }

std::string hexadecimalStringWithSeparator(const orv::Bytes& data, std::string_view separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.append(separator);
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

orv::Bytes dataWithHEXString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  orv::Bytes out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::size_t i = 0;
  while (lower.size() >= 1 && i < lower.size() - 1) {
    if (!isHexDigit(lower[i])) {
      ++i;
      continue;
    }
    // Base-16 reading of the two characters stops at the first one that is not a digit.
    int byte = value(lower[i]);
    if (isHexDigit(lower[i + 1])) byte = byte * 16 + value(lower[i + 1]);
    out.push_back(static_cast<std::uint8_t>(byte));
    i += 2;
  }
  return out;
}

// ---- Byte helpers ----

std::optional<std::string> stringWithEncoding(const orv::Bytes& data, const char* encoding) {
  if (encoding == nullptr) return std::nullopt;
  std::string name = encoding;
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (name == "UTF-8" || name == "UTF8") {
    if (!isValidUTF8(data)) return std::nullopt;
    return std::string(data.begin(), data.end());
  }
  iconv_t cd = iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> input(data.begin(), data.end());
  char* in = input.data();
  std::size_t inLeft = input.size();
  char buffer[4096];
  bool ok = true;
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    std::size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> stringWithUTF8Encoding(const orv::Bytes& data) { return stringWithEncoding(data, "UTF-8"); }

std::string stringValue(const orv::Bytes& data) {
  if (isValidUTF8(data)) return std::string(data.begin(), data.end());
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::vector<orv::Bytes> componentsSeparatedByData(const orv::Bytes& data, const orv::Bytes& separator) {
  std::vector<orv::Bytes> out;
  if (separator.empty()) {
    if (!data.empty()) out.push_back(data);
    return out;
  }
  auto start = data.begin();
  while (true) {
    auto hit = std::search(start, data.end(), separator.begin(), separator.end());
    if (hit != start) out.emplace_back(start, hit);
    if (hit == data.end()) break;
    start = hit + static_cast<std::ptrdiff_t>(separator.size());
  }
  return out;
}

std::optional<orv::Bytes> subdataWithRangeByCopy(const orv::Bytes& data, std::size_t location, std::size_t length) {
  if (location > data.size() || length > data.size() - location) return std::nullopt;
  auto begin = data.begin() + static_cast<std::ptrdiff_t>(location);
  return orv::Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

bool QN_containsSubdata(const orv::Bytes& data, const orv::Bytes& subdata) {
  if (subdata.empty()) return false;
  return std::search(data.begin(), data.end(), subdata.begin(), subdata.end()) != data.end();
}

std::size_t QN_numbersOfSubdata(const orv::Bytes& data, const orv::Bytes& subdata) {
  if (subdata.empty()) return 0;
  std::size_t count = 0;
  auto start = data.begin();
  while (true) {
    auto hit = std::search(start, data.end(), subdata.begin(), subdata.end());
    if (hit == data.end()) break;
    ++count;
    start = hit + static_cast<std::ptrdiff_t>(subdata.size());
  }
  return count;
}

void QN_appendUInt32(orv::Bytes& data, std::uint32_t value) {
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  data.insert(data.end(), bytes, bytes + sizeof value);
}

void QN_appendUInt16(orv::Bytes& data, std::uint16_t value) {
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  data.insert(data.end(), bytes, bytes + sizeof value);
}

void QN_appendUInt8(orv::Bytes& data, std::uint8_t value) { data.push_back(value); }
