// Import of the own export format.
#include "importexport/VTStore+Import.h"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "importexport/VTStore+Export.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTVaultFormat.h"

namespace {

constexpr const char* kModule = "VTStore";
constexpr const char* kSkipExistedFormat = "Skip existed item: %@\n";
constexpr const char* kFailedToParseFormat = "Failed to parse item: %@\n";  // not localized
constexpr const char* kRefusedAttachmentFormat = "Refused an attachment with an invalid name: %@\n";

// A short text form of a record for the log: its kind, uuid and title, never its secrets.
std::string recordDescription(const orv::Value& element) {
  if (!element.isMap()) return element.isArray() ? "(array)" : element.debugDescription();
  std::string text = "{";
  for (const char* key : {"_type", "uuid", "title"}) {
    const orv::Value& value = element.map().get(key);
    if (value.isNull()) continue;
    text += std::string(key) + " = " + (value.isString() ? value.string() : value.debugDescription()) + "; ";
  }
  return text + "}";
}

// The export's side folders as the folder that holds the export and the path below it: below that folder
// no link is followed (an unpacked export may hold one to any file of the user's).
struct ExportPath {
  std::string folder;
  std::string relative;
  std::string full() const { return folder + "/" + relative; }
};

ExportPath exportSideFolder(const std::string& exportPath, const char* extension) {
  const std::size_t slash = exportPath.rfind('/');
  const std::string name = (slash == std::string::npos ? exportPath : exportPath.substr(slash + 1)) + "." + extension;
  if (slash == std::string::npos) return {".", name};
  return {slash == 0 ? std::string("/") : exportPath.substr(0, slash), name};
}

// An imported icon is one small image.
constexpr std::uint64_t kMaximumImportedIconSize = std::uint64_t{64} << 20;

// Takes the attachments of an imported item over from the export's attachments folder: each one whose file
// is there gets a new uuid and is sealed into the vault in the background. Attachments whose names are not
// plain file names are dropped.
void takeOverAttachments(VTStore& store, VTItem& item, const ExportPath& attachmentsFolder,
                         VTStoreImportResult& result) {
  auto attachments = item.attachments();
  if (!attachments) return;
  std::vector<VTAttachment> kept;
  kept.reserve(attachments->size());
  for (auto attachment : *attachments) {
    const auto& uuid = attachment.uuid();
    const auto& fileName = attachment.fileName();
    if (!uuid || !fileName || !orv::isSafePathComponent(*uuid) || !orv::isSafePathComponent(*fileName)) {
      QN_log(kModule, "Refused an imported attachment whose uuid or file name is not a plain file name");
      result.appendLog(VTStoreImportFormat(kRefusedAttachmentFormat, item.title().value_or("")));
      continue;
    }
    const ExportPath source{attachmentsFolder.folder, attachmentsFolder.relative + "/" + *uuid + "/" + *fileName};
    if (vt_import::isRegularFileBelow(source.folder, source.relative)) {
      attachment.setUuid(orv::newUUIDString());
      VTAttachment sealing = attachment;
      sealing.setSourcePath(source.full());
      store.addAttachment(sealing, nullptr);
    }
    kept.push_back(std::move(attachment));
  }
  item.setAttachments(std::move(kept));
}

// Copies the item's icon from the export's icons folder into the vault. Icon files are named by the MD5 of
// their bytes, so a file the vault holds already under that name is left as it is.
void takeOverIcon(VTStore& store, VTItem& item, const ExportPath& iconsFolder) {
  const auto icon = item.iconUUID();
  if (!icon) return;
  if (!orv::isSafePathComponent(*icon)) {
    QN_log(kModule, "Refused an imported icon whose name is not a plain file name");
    item.setIconUUID(std::nullopt);
    return;
  }
  auto data = orv::readFileBeneath(iconsFolder.folder, iconsFolder.relative + "/" + *icon, kMaximumImportedIconSize);
  if (!data) return;
  auto driver = store.driver();
  const std::string folder = VTVaultFormat::kIconsFolderName;
  if (driver->fileExistsAtPath(*icon, folder)) return;
  if (auto written = driver->writeData(*data, *icon, folder); !written) {
    QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
  }
}

}  // namespace

namespace vt_import {

bool isRegularFileBelow(const std::string& folder, const std::string& relative) {
  auto attributes = orv::statBeneath(folder, relative);
  return attributes && S_ISREG(attributes->st_mode);
}

bool isDirectoryBelow(const std::string& folder, const std::string& relative) {
  auto attributes = orv::statBeneath(folder, relative);
  return attributes && S_ISDIR(attributes->st_mode);
}

bool storeAcceptsImport(VTStore& store) {
  return store.state() == VTStoreStateUnlocked && !store.readonly() &&
         store.syncDispatchReturn([&] { return store.trunk() != nullptr; });
}

}  // namespace vt_import

VTStoreImportResult importOVDEC(const std::shared_ptr<VTStore>& store, const std::string& path, bool skipExisted) {
  VTStoreImportResult result;
  result.setLog(std::string());
  const std::string tag = VTStoreImportTagForDate(std::chrono::system_clock::now());
  store->syncDispatch([&] {
    if (!vt_import::storeAcceptsImport(*store)) {
      QN_log(kModule, "Import refused: the vault is not unlocked or is read-only");
      return;
    }
    store->beginBatchOperations();
    const ExportPath attachmentsFolder = exportSideFolder(path, kVTExportAttachmentsExtension);
    const ExportPath iconsFolder = exportSideFolder(path, kVTExportIconsExtension);
    std::optional<orv::Value> root;
    if (auto data = orv::readFile(path)) root = QN_JSONObject(*data);
    if (!root || !root->isArray()) QN_log(kModule, "Nothing to import: the file is not a JSON array");

    for (const auto& element : root ? root->array() : orv::Array()) {
      if (element.isMap() && skipExisted) {
        const auto uuid = element.map().get("uuid").stringValue();
        if (uuid && store->itemWithUUID(*uuid)) {
          result.setSkippedAlreadyImported(result.skippedAlreadyImported() + 1);
          result.appendLog(VTStoreImportFormat(kSkipExistedFormat, element.map().get("title").string()));
          continue;
        }
      }
      auto item = element.isMap() ? VTItem::deserializeFromDictionary(element.map()) : nullptr;
      if (!item || item->itemClass().kind() == VTItemKind::Placeholder) {
        result.setSkippedUnknown(result.skippedUnknown() + 1);
        auto line = std::string(kFailedToParseFormat);
        line.replace(line.find("%@"), 2, recordDescription(element));
        result.appendLog(line);
        continue;
      }
      item->setUuid(orv::newUUIDString());
      auto tags = item->tags().value_or(std::vector<std::string>());
      tags.push_back(tag);
      item->setTags(std::move(tags));
      takeOverAttachments(*store, *item, attachmentsFolder, result);
      takeOverIcon(*store, *item, iconsFolder);
      store->addItem(item);
      result.setImported(result.imported() + 1);
    }
    store->endBatchOperations();
    store->saveTrunk();
  });
  return result;
}
