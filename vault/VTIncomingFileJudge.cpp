/*
 * Judges files arriving from the cloud by path and bytes, using copies of the vault path, master
 * key and "Index" that are handed in through three setters. judgeIncomingFile copies all three
 * under the mutex and works without it afterwards, so neither the disk read nor the decryption
 * holds up a setter. "Index" is judged by its shape, "Trunk" and the metadata blocks by opening
 * and unpacking them, and other paths pass. incomingFileRefused only turns a refusal into a
 * notification.
 */
#include "vault/VTIncomingFileJudge.h"

#include "kit/QNMessagePack.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "vault/VTVaultFormat.h"

void VTIncomingFileJudge::setVaultPath(std::string path) {
  orv::LockGuard lock(mutex_);
  vaultPath_ = std::move(path);
}

void VTIncomingFileJudge::setMasterKey(std::optional<orv::SecretBytes> key) {
  orv::LockGuard lock(mutex_);
  masterKey_ = std::move(key);
}

void VTIncomingFileJudge::setIndex(std::optional<orv::Bytes> index) {
  orv::LockGuard lock(mutex_);
  index_ = std::move(index);
}

VTIncomingFileVerdict VTIncomingFileJudge::judgeIncomingFile(const std::string& path, orv::ByteView bytes) {
  std::string vault;
  std::optional<orv::SecretBytes> masterKey;
  std::optional<orv::Bytes> index;
  {
    orv::LockGuard lock(mutex_);
    vault = vaultPath_;
    masterKey = masterKey_;
    index = index_;
  }
  // The slash is part of the comparison: with the vault at "/a/v", the path "/a/v2/Trunk" lies
  // outside it. The length test turns away "/a/v/" itself, whose remaining name would be empty.
  if (vault.empty() || path.size() <= vault.size() + 1 || path.compare(0, vault.size() + 1, vault + "/") != 0)
    return VTIncomingFileVerdict::Acceptable;
  const std::string name = path.substr(vault.size() + 1);
  if (name == VTVaultFormat::kIndexFileName) {
    // The sizes every "Index" written holds; its version is the store's to judge when it opens it.
    const VTVaultFormat::Index parsed = VTVaultFormat::parseIndex(orv::Bytes(bytes.begin(), bytes.end()));
    const bool readable = parsed.salt && parsed.salt->size() == VTVaultFormat::kSaltSize && parsed.descriptorNonce &&
                          parsed.descriptorNonce->size() == VTVaultFormat::kNonceSize && parsed.descriptor &&
                          !parsed.descriptor->empty();
    return readable ? VTIncomingFileVerdict::Acceptable : VTIncomingFileVerdict::Damaged;
  }
  const std::string blocks = std::string(VTVaultFormat::kMetadataFolderName) + "/";
  std::optional<int> block;
  if (name.compare(0, blocks.size(), blocks) == 0)
    block = VTVaultFormat::metadataBlockNumberForFileName(name.substr(blocks.size()));
  if (name != VTVaultFormat::kTrunkFileName && !block) return VTIncomingFileVerdict::Acceptable;
  // Reached only for "Trunk" and blocks, so a locked vault still gets a firm answer for "Index"
  // and unrelated files.
  if (!masterKey) return VTIncomingFileVerdict::Unknown;
  // Another "Index" in the folder: another vault or another master password is taking this one's place,
  // and its files are not judged by the key of the one going.
  if (orv::readFile(vault + "/" + VTVaultFormat::kIndexFileName) != index) return VTIncomingFileVerdict::Acceptable;

  const orv::SecretBytes key = VTVaultFormat::deriveSubkey(
      *masterKey, block ? VTVaultFormat::metadataSubkeyID(*block) : VTVaultFormat::kTrunkSubkeyID);
  // Only the subkey is needed from here on, so the copy of the master key goes before the file is
  // opened.
  masterKey.reset();
  bool readable = false;
  // A block must decode to an array, while "Trunk" only needs its items array to be found. If the
  // file does not open, readable stays false and the verdict is Damaged.
  if (auto plain = VTVaultFormat::openFile(bytes, key)) {
    if (block) {
      auto value = QNMessagePackDecode(plain->data(), plain->size());
      readable = value && value->isArray();
    } else {
      readable = QNMessagePackArrayElements(*plain, VTVaultFormat::kTrunkItemsKey).ok();
    }
  }
  return readable ? VTIncomingFileVerdict::Acceptable : VTIncomingFileVerdict::Damaged;
}

void VTIncomingFileJudge::incomingFileRefused(const std::string& path) {
  std::string vault;
  {
    orv::LockGuard lock(mutex_);
    vault = vaultPath_;
  }
  if (vault.empty() || path.size() <= vault.size() + 1 || path.compare(0, vault.size() + 1, vault + "/") != 0) return;
  orv::Map info;
  info.set("name", orv::Value(path.substr(vault.size() + 1)));
  info.set("vault", orv::Value(vault));
  orv::NotificationCenter::defaultCenter().postOnMainThread(kVTStoreDidRefuseDamagedCloudFileNotification, {},
                                                            std::move(info));
}
