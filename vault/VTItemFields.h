#pragma once
// The records nested inside an item (custom fields, former passwords, attachments) and the per-level
// security policy. They are plain values: an item hands out copies and takes copies in, so they need no
// lock of their own. Each turns into its map (keys = field names) and back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "vault/VTVerificationMethod.h"

class VTRecordMapReader;

// A user-defined field of an item. A sensitive one holds a secret and is never searched.
class VTItemCustomField {
 public:
  VTItemCustomField() = default;
  VTItemCustomField(std::optional<std::string> title, std::optional<std::string> value, bool sensitive)
      : title_(std::move(title)), value_(std::move(value)), sensitive_(sensitive) {}

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  const std::optional<std::string>& value() const { return value_; }
  void setValue(std::optional<std::string> value) { value_ = std::move(value); }
  bool sensitive() const { return sensitive_; }
  void setSensitive(bool sensitive) { sensitive_ = sensitive; }

  orv::Map dictionary() const;
  static VTItemCustomField fromDictionary(const orv::Map& map);
  static VTItemCustomField fromRecordMap(VTRecordMapReader& map);

  bool operator==(const VTItemCustomField&) const = default;

 private:
  std::optional<std::string> title_;
  std::optional<std::string> value_;
  bool sensitive_ = false;
};

// A former password and the Unix second at which it was replaced.
class VTItemHistoryValue {
 public:
  VTItemHistoryValue() = default;
  VTItemHistoryValue(std::optional<std::string> value, std::int64_t voidDateTimestamp)
      : value_(std::move(value)), voidDateTimestamp_(voidDateTimestamp) {}

  const std::optional<std::string>& value() const { return value_; }
  void setValue(std::optional<std::string> value) { value_ = std::move(value); }
  std::int64_t voidDateTimestamp() const { return voidDateTimestamp_; }
  void setVoidDateTimestamp(std::int64_t timestamp) { voidDateTimestamp_ = timestamp; }
  // The replacement time; nullopt when the timestamp is below 1.
  std::optional<std::chrono::system_clock::time_point> voidDate() const;

  orv::Map dictionary() const;
  // Also reads the older form that kept the time as a date under "voidDate".
  static VTItemHistoryValue fromDictionary(const orv::Map& map);
  static VTItemHistoryValue fromRecordMap(VTRecordMapReader& map);

  bool operator==(const VTItemHistoryValue&) const = default;

 private:
  std::optional<std::string> value_;
  std::int64_t voidDateTimestamp_ = 0;
};

// Keys of the file attribute map that fileInfoWithDictionary reads.
inline constexpr const char* kVTFileAttributeSize = "size";                          // integer, bytes
inline constexpr const char* kVTFileAttributeModificationDate = "modificationDate";  // date

// Size and modification time of a file.
class VTFileInfo {
 public:
  VTFileInfo() = default;

  // Unix seconds, truncated toward zero.
  std::int64_t fileModificationDate() const { return fileModificationDate_; }
  void setFileModificationDate(std::int64_t seconds) { fileModificationDate_ = seconds; }
  std::int64_t fileSize() const { return fileSize_; }
  void setFileSize(std::int64_t size) { fileSize_ = size; }

  // A file info from a file attribute map (kVTFileAttributeSize, kVTFileAttributeModificationDate);
  // missing attributes read as 0.
  static VTFileInfo fileInfoWithDictionary(const orv::Map& attributes);
  // The attribute map of a file; nullopt when it is missing or cannot be read.
  static std::optional<orv::Map> fileAttributesAtPath(const std::string& path);

  orv::Map dictionary() const;
  static VTFileInfo fromDictionary(const orv::Map& map);

  bool operator==(const VTFileInfo&) const = default;

 protected:
  void applyFileAttributes(const orv::Map& attributes);
  void writeFileInfo(orv::Map& map) const;
  void readFileInfo(VTRecordMapReader& map);

 private:
  std::int64_t fileModificationDate_ = 0;
  std::int64_t fileSize_ = 0;
};

// A file attached to an item. uuid names its sealed copy in the vault's "Attachments" folder.
class VTAttachment : public VTFileInfo {
 public:
  VTAttachment() = default;

  const std::optional<std::string>& fileName() const { return fileName_; }
  void setFileName(std::optional<std::string> name) { fileName_ = std::move(name); }
  const std::optional<std::string>& uuid() const { return uuid_; }
  void setUuid(std::optional<std::string> uuid) { uuid_ = std::move(uuid); }
  // The file to be taken into the vault; never part of the map.
  const std::optional<std::string>& sourcePath() const { return sourcePath_; }
  void setSourcePath(std::optional<std::string> path) { sourcePath_ = std::move(path); }

  // A new attachment for the file at path: its size and time (0 when the file cannot be read), its last
  // path component as file name, a new upper-case UUID, and the path as source.
  static VTAttachment attachmentWithPath(const std::string& path);
  static VTAttachment fileInfoWithDictionary(const orv::Map& attributes);

  orv::Map dictionary() const;
  static VTAttachment fromDictionary(const orv::Map& map);
  static VTAttachment fromRecordMap(VTRecordMapReader& map);

  bool operator==(const VTAttachment&) const = default;

 private:
  std::optional<std::string> fileName_;
  std::optional<std::string> uuid_;
  std::optional<std::string> sourcePath_;
};

// What records of one security level (-1, 0, 1) may do. Kept in the sensitive settings under the
// level's decimal text.
class VTItemSecurityPolicy {
 public:
  VTItemSecurityPolicy() = default;
  VTItemSecurityPolicy(bool allowsAutoFill, VTVerificationMethod sensitiveFieldsVerification, bool revealedByDefault)
      : allowsAutoFill_(allowsAutoFill),
        sensitiveFieldsVerification_(sensitiveFieldsVerification),
        revealedByDefault_(revealedByDefault) {}

  bool allowsAutoFill() const { return allowsAutoFill_; }
  // What the user proves before a sensitive field is shown or copied.
  VTVerificationMethod sensitiveFieldsVerification() const { return sensitiveFieldsVerification_; }
  void setSensitiveFieldsVerification(VTVerificationMethod method) { sensitiveFieldsVerification_ = method; }
  bool revealedByDefault() const { return revealedByDefault_; }
  void setRevealedByDefault(bool revealed) { revealedByDefault_ = revealed; }

  // The policy written at start-up when none is stored: High (1) needs biometrics when they can be
  // evaluated, else the master password; Moderate (0) fills freely; Convenient (-1) also reveals.
  static VTItemSecurityPolicy defaultPolicyForLevel(std::int32_t level, bool biometricsCanBeEvaluated);

  orv::Map dictionary() const;
  // A stored method number that names no method is read as kVTVerificationMethodForUnknown.
  static VTItemSecurityPolicy fromDictionary(const orv::Map& map);

  bool operator==(const VTItemSecurityPolicy&) const = default;

 private:
  bool allowsAutoFill_ = false;
  VTVerificationMethod sensitiveFieldsVerification_ = VTVerificationMethod::none;
  bool revealedByDefault_ = false;
};
