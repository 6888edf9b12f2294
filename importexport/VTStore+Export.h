#pragma once
// The exporters of the vault store: a list of items written out as the own export format ("orvaloexport":
// a JSON array of item dictionaries with sibling folders of decrypted attachments and icon files), as a
// CSV file of one item kind, or as a Safari-style CSV file of logins.
//
// Every exporter returns at once; its work runs on the store's serial queue and the completion is called
// on that queue. The own export is not encrypted: its files are created 0600 and its folders 0700.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class VTStore;
class VTItem;
class VTItemClass;

// The extensions appended to the own export's path for its two sibling folders.
inline constexpr const char* kVTExportAttachmentsExtension = "attachments";
inline constexpr const char* kVTExportIconsExtension = "icons";
// The extension of the own export file.
inline constexpr const char* kVTExportFileExtension = "orvaloexport";
// The header of the Safari-style CSV.
inline constexpr const char* kVTSafariCSVHeader[] = {"Title", "Url", "Username", "Password", "OTPAuth"};

// The CSV bytes, or the error that kept the records from being written (then no bytes).
using VTExportCSVCompletion =
    std::function<void(const std::optional<orv::Error>& error, const std::optional<orv::Bytes>& data)>;
// The own export's outcome: error when the file was not written; warning when it was, but without every
// custom icon (the items keep their icon names, the icons folder lacks those files).
using VTExportCompletion =
    std::function<void(const std::optional<orv::Error>& error, const std::optional<orv::Error>& warning)>;

// CSV of one item kind: the header is the kind's csvDataFields, one record per item with one field per
// header key from the item's store dictionary. The completion gets the CSV bytes, or the writer's error
// (a field that is not valid UTF-8, say).
void exportItems(const std::shared_ptr<VTStore>& store, std::vector<std::shared_ptr<VTItem>> items,
                 const VTItemClass& itemClass, VTExportCSVCompletion completion);

// Safari-style CSV: "Title","Url","Username","Password","OTPAuth", one record per item whose class is
// exactly the login kind; other items are left out.
void exportItems(const std::shared_ptr<VTStore>& store, std::vector<std::shared_ptr<VTItem>> items,
                 VTExportCSVCompletion completion);

// The own export format at path: "<path>.attachments/<attachment uuid>/<file name>" holds each decrypted
// attachment, "<path>.icons/<icon uuid>" each custom icon; the JSON file is written (atomically) only when
// every attachment was exported. The completion gets nullopt on success, else the first error recorded; an
// icon that could not be copied leaves the export usable and is told as the warning (how many, the first reason).
// includeAttachmentsAndIcons is accepted for callers; attachments and icons are always written.
void exportItems(const std::shared_ptr<VTStore>& store, std::vector<std::shared_ptr<VTItem>> items,
                 const std::string& path, bool includeAttachmentsAndIcons, VTExportCompletion completion);

// A dictionary as one CSV field: "key=value;" for each entry in order, values in their text forms.
std::string csvFieldString(const orv::Map& dictionary);
