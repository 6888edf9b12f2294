// The 64 metadata blocks: block n holds, sealed under subkey 10000 + n, the records whose block number is n.
#include <array>

#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTStorePanic.h"
#include "vault/VTStoreTrunkData.h"
#include "vault/VTVaultFormat.h"

namespace {
constexpr const char* kModule = "VTStore+Metadata";
}  // namespace

void VTStore::writeMetadataBlock(int blockNumber, const std::vector<ItemPtr>& items) {
  syncDispatch([&] {
    if (blockNumber < 0 || blockNumber >= VTVaultFormat::kMetadataBlockCount) {
      QN_LOG_ERROR(kModule, "Block number out of range");
      return;
    }
    orv::Bytes key = deriveKeyWithSubkeyID(VTVaultFormat::metadataSubkeyID(blockNumber), VTVaultFormat::kKeySize);
    if (key.empty()) {
      // Nothing is written without the key (the store is locked).
      QN_LOG_ERROR(kModule, "No key for the metadata block, nothing written");
      return;
    }
    orv::Array array;
    array.reserve(items.size());
    for (const auto& item : items) array.emplace_back(item->jsonDictionaryForStore());
    auto packed = QNMessagePackEncode(orv::Value(std::move(array)));
    auto sealed = packed ? VTVaultFormat::sealFile(*packed, key) : std::nullopt;
    QN_log(kModule, "Write %zu metadata payloads to: block %d", items.size(), blockNumber);
    std::optional<orv::Error> error;
    bool written = sealed && driver_->writeData(*sealed, VTVaultFormat::metadataBlockFileName(blockNumber),
                                                std::string(VTVaultFormat::kMetadataFolderName), &error);
    if (error) QN_LOG_ERROR(kModule, error->localizedDescription.c_str());
    if (!written) VTStorePanic(error);
  });
}

void VTStore::writeItemMetadatasForBlock(int blockNumber) {
  syncDispatch([&] {
    if (preventWriting_) {
      QN_log(kModule, "writeItemMetadatasForBlock while preventWriting = YES!!");
      return;
    }
    // Without records in memory an empty block would stand for deleting them all.
    if (!trunk_) {
      QN_LOG_ERROR(kModule, "No records in memory, block not written");
      return;
    }
    std::vector<ItemPtr> items;
    for (const auto& [uuid, item] : trunk_->itemMap) {
      if (item->blockNumber() == blockNumber) items.push_back(item);
    }
    writeMetadataBlock(blockNumber, items);
  });
}

void VTStore::rebuildAllMetadataFromTrunk() {
  syncDispatch([&] {
    if (!trunk_) {
      QN_LOG_ERROR(kModule, "No records in memory, blocks not written");
      return;
    }
    std::array<std::vector<ItemPtr>, VTVaultFormat::kMetadataBlockCount> groups;
    for (const auto& [uuid, item] : trunk_->itemMap) {
      int n = item->blockNumber();
      if (n >= 0 && n < VTVaultFormat::kMetadataBlockCount) groups[n].push_back(item);
    }
    for (int n = 0; n < VTVaultFormat::kMetadataBlockCount; ++n) writeMetadataBlock(n, groups[n]);
  });
}
