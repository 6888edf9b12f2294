// The exporters of the vault store.
#include "importexport/VTStore+Export.h"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "importexport/RDVCSVSerialization.h"
#include "kit/QNLogger.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTStore";

std::string textForm(const orv::Value& value);

// A dictionary inside an array field: its entries in braces.
std::string dictionaryDescription(const orv::Map& dictionary) { return "{" + csvFieldString(dictionary) + "}"; }

std::string numberText(const orv::Value& value) {
  if (value.isBool()) return value.toBool() ? "1" : "0";
  if (value.type() == orv::Value::Type::UInteger) return std::to_string(value.toUInt());
  if (value.isInteger()) return std::to_string(value.toInt());
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.toDouble());
  return std::string(buffer, result.ptr);
}

// The text form of a stored value: strings unchanged, numbers in decimal, arrays joined with ";",
// dictionaries as their entries.
std::string textForm(const orv::Value& value) {
  switch (value.type()) {
    case orv::Value::Type::Null:
      return {};
    case orv::Value::Type::String:
      return value.string();
    case orv::Value::Type::Array: {
      std::string joined;
      bool first = true;
      for (const auto& element : value.array()) {
        if (!first) joined += ";";
        first = false;
        joined += element.isMap() ? dictionaryDescription(element.map()) : textForm(element);
      }
      return joined;
    }
    case orv::Value::Type::Map:
      return csvFieldString(value.map());
    default:
      if (value.isNumber()) return numberText(value);
      return value.debugDescription();
  }
}

// Writes the records; nullopt (logged) when they cannot be written.
std::optional<orv::Bytes> csvData(const RDVCSVSerialization::Records& records) {
  orv::Error error;
  std::optional<orv::Bytes> data;
  try {
    data = RDVCSVSerialization::dataWithCSVRecords(records, RDVCSVSerialization::kUTF8StringEncoding, 0, &error);
  } catch (const std::invalid_argument& exception) {
    error = orv::Error(RDVCSVErrorDomain, RDVCSVErrorBadFormat, exception.what());
  }
  if (!data) QN_LOG_ERROR(kModule, (error.domain + " " + std::to_string(error.code) + ": " +
                                    error.localizedDescription).c_str());
  return data;
}

std::string stringOrEmpty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

}  // namespace

std::string csvFieldString(const orv::Map& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) out += key + "=" + textForm(value) + ";";
  return out;
}

void exportItems(const std::shared_ptr<VTStore>& store, std::vector<std::shared_ptr<VTItem>> items,
                 const VTItemClass& itemClass, VTExportCSVCompletion completion) {
  const VTItemClass* kind = &itemClass;
  store->asyncDispatch([items = std::move(items), kind, completion = std::move(completion)] {
    RDVCSVSerialization::Records records;
    RDVCSVSerialization::Record header = kind->csvDataFields();
    records.reserve(items.size() + 1);
    for (const auto& item : items) {
      if (!item) continue;
      const orv::Map dictionary = item->jsonDictionaryForStore();
      RDVCSVSerialization::Record record;
      record.reserve(header.size());
      for (const auto& key : header) record.push_back(textForm(dictionary.get(key)));
      records.push_back(std::move(record));
    }
    records.insert(records.begin(), std::move(header));
    auto data = csvData(records);
    if (completion) completion(data);
  });
}

void exportItems(const std::shared_ptr<VTStore>& store, std::vector<std::shared_ptr<VTItem>> items,
                 VTExportCSVCompletion completion) {
  store->asyncDispatch([items = std::move(items), completion = std::move(completion)] {
    RDVCSVSerialization::Records records;
    records.emplace_back(std::begin(kVTSafariCSVHeader), std::end(kVTSafariCSVHeader));
    for (const auto& item : items) {
      if (!item || item->itemClass().kind() != VTItemKind::Login) continue;
      const auto& login = static_cast<const VTLoginItem&>(*item);
      const auto domain = login.firstDomain();
      records.push_back({stringOrEmpty(login.title()), domain ? "https://" + *domain : std::string(),
                         stringOrEmpty(login.username()), stringOrEmpty(login.password()),
                         stringOrEmpty(login.otpURL())});
    }
    auto data = csvData(records);
    if (completion) completion(data);
  });
}
