/*
 * Turns the small records nested in an item, and the security policy of a level, into keyed maps
 * and back. Writing starts from an empty map in dictionary(). Reading wraps the map in a
 * VTRecordMapReader; where a type has fromRecordMap, that does the reading, and fromDictionary
 * only sets up the reader, for history values after converting an older form. File sizes and times
 * come from stat by way of an attribute map, whose keys differ from those of the record map. An
 * attachment reuses the file part of its base class and adds its own keys to the same map.
 */
#include "vault/VTItemFields.h"

#include <sys/stat.h>

#include "platform/foundation/UUID.h"
#include "vault/VTRecordMapCoding.h"

using namespace vt_coding;

namespace {

// Writing and reading share these keys, so a changed text leaves the values in existing maps
// unfound. kLegacyVoidDate is looked up and erased, never written.
constexpr const char* kTitle = "title";
constexpr const char* kValue = "value";
constexpr const char* kSensitive = "sensitive";
constexpr const char* kVoidDateTimestamp = "voidDateTimestamp";
constexpr const char* kLegacyVoidDate = "voidDate";
constexpr const char* kFileModificationDate = "fileModificationDate";
constexpr const char* kFileSize = "fileSize";
constexpr const char* kFileName = "fileName";
constexpr const char* kUuid = "uuid";
constexpr const char* kAllowsAutoFill = "allowsAutoFill";
constexpr const char* kSensitiveFieldsVerification = "sensitiveFieldsVerification";
constexpr const char* kRevealedByDefault = "revealedByDefault";

// Whole Unix seconds of a date, truncated toward zero (a date keeps its fraction as positive nanoseconds).
std::int64_t secondsTowardZero(const orv::Date& date) {
  // A date of -4.5 s is held as seconds -5 and nanoseconds 500000000; adding 1 gives -4. Without
  // this step it would round down to -5.
  if (date.seconds < 0 && date.nanoseconds > 0) return date.seconds + 1;
  return date.seconds;
}

// The last component of a path, as the platform names files: trailing slashes do not count.
std::string lastPathComponent(const std::string& path) {
  // In "/a/b/" the last character that is no slash is at index 3 and the slash before it at 2, so
  // one character is taken from 3: "b".
  std::size_t end = path.find_last_not_of('/');
  // No such character means the path is empty or all slashes: "" stays "", "///" becomes "/".
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  std::size_t slash = path.rfind('/', end);
  std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

}  // namespace

// ---- VTItemCustomField

orv::Map VTItemCustomField::dictionary() const {
  orv::Map map;
  putString(map, kTitle, title_);
  putString(map, kValue, value_);
  putBool(map, kSensitive, sensitive_);
  return map;
}

VTItemCustomField VTItemCustomField::fromDictionary(const orv::Map& map) {
  VTRecordMapReader reader(map);
  return fromRecordMap(reader);
}

VTItemCustomField VTItemCustomField::fromRecordMap(VTRecordMapReader& map) {
  // Both texts are read before the constructor call, because C++ leaves open the order in which
  // arguments are evaluated and the reader is passed as mutable.
  auto title = readString(map, kTitle);
  auto value = readString(map, kValue);
  return VTItemCustomField(std::move(title), std::move(value), readBool(map, kSensitive));
}

// ---- VTItemHistoryValue

std::optional<std::chrono::system_clock::time_point> VTItemHistoryValue::voidDate() const {
  // 0 is the value of a record that was given no time, so it must not show as the start of 1970.
  if (voidDateTimestamp_ < 1) return std::nullopt;
  return orv::Date{voidDateTimestamp_, 0}.timePoint();
}

orv::Map VTItemHistoryValue::dictionary() const {
  orv::Map map;
  putString(map, kValue, value_);
  putInt(map, kVoidDateTimestamp, voidDateTimestamp_);
  return map;
}

VTItemHistoryValue VTItemHistoryValue::fromDictionary(const orv::Map& map) {
  const orv::Value* legacy = map.find(kLegacyVoidDate);
  // A "voidDate" of another type is ignored and the map is read in the current form.
  if (legacy && legacy->isDate()) {
    orv::Map upgraded = map;
    // The change is made on a copy, so legacy, which points into the caller's map, can still be
    // read after the erase. The converted date replaces a timestamp the map may hold already.
    upgraded.erase(kLegacyVoidDate);
    upgraded.set(kVoidDateTimestamp, orv::Value(secondsTowardZero(legacy->date())));
    VTRecordMapReader reader(upgraded);
    return fromRecordMap(reader);
  }
  VTRecordMapReader reader(map);
  return fromRecordMap(reader);
}

VTItemHistoryValue VTItemHistoryValue::fromRecordMap(VTRecordMapReader& map) {
  auto value = readString(map, kValue);
  return VTItemHistoryValue(std::move(value), readInt(map, kVoidDateTimestamp));
}

// ---- VTFileInfo

void VTFileInfo::applyFileAttributes(const orv::Map& attributes) {
  const orv::Value& size = attributes.get(kVTFileAttributeSize);
  // An attribute of the wrong type counts like a missing one and gives 0, so no value of an
  // earlier call stays behind.
  fileSize_ = size.isNumber() ? size.toInt() : 0;
  const orv::Value& date = attributes.get(kVTFileAttributeModificationDate);
  fileModificationDate_ = date.isDate() ? secondsTowardZero(date.date()) : 0;
}

VTFileInfo VTFileInfo::fileInfoWithDictionary(const orv::Map& attributes) {
  VTFileInfo info;
  info.applyFileAttributes(attributes);
  return info;
}

std::optional<orv::Map> VTFileInfo::fileAttributesAtPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  orv::Map attributes;
  attributes.set(kVTFileAttributeSize, orv::Value(static_cast<std::int64_t>(st.st_size)));
  attributes.set(kVTFileAttributeModificationDate,
                 orv::Value(orv::Date{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                      static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}));
  return attributes;
}

// Fills a map the caller owns, which lets VTAttachment put its name and uuid beside the file keys.
void VTFileInfo::writeFileInfo(orv::Map& map) const {
  putInt(map, kFileModificationDate, fileModificationDate_);
  putInt(map, kFileSize, fileSize_);
}

void VTFileInfo::readFileInfo(VTRecordMapReader& map) {
  fileModificationDate_ = readInt(map, kFileModificationDate);
  fileSize_ = readInt(map, kFileSize);
}

orv::Map VTFileInfo::dictionary() const {
  orv::Map map;
  writeFileInfo(map);
  return map;
}

VTFileInfo VTFileInfo::fromDictionary(const orv::Map& map) {
  VTFileInfo info;
  VTRecordMapReader reader(map);
  info.readFileInfo(reader);
  return info;
}

// ---- VTAttachment

VTAttachment VTAttachment::fileInfoWithDictionary(const orv::Map& attributes) {
  // Hides the base function of the same name, which would return a plain VTFileInfo. Name, uuid
  // and source path stay unset.
  VTAttachment attachment;
  attachment.applyFileAttributes(attributes);
  return attachment;
}

VTAttachment VTAttachment::attachmentWithPath(const std::string& path) {
  // An unreadable file does not stop this: the empty map gives size and time 0, and the caller
  // still gets an attachment with a name and uuid.
  VTAttachment attachment = fileInfoWithDictionary(fileAttributesAtPath(path).value_or(orv::Map()));
  attachment.fileName_ = lastPathComponent(path);
  attachment.uuid_ = orv::newUUIDString();
  // Since dictionary() leaves the source path out but operator== compares it, an attachment read
  // back from its map is not equal to this one.
  attachment.sourcePath_ = path;
  return attachment;
}

orv::Map VTAttachment::dictionary() const {
  orv::Map map;
  writeFileInfo(map);
  putString(map, kFileName, fileName_);
  putString(map, kUuid, uuid_);
  return map;
}

VTAttachment VTAttachment::fromDictionary(const orv::Map& map) {
  VTRecordMapReader reader(map);
  return fromRecordMap(reader);
}

VTAttachment VTAttachment::fromRecordMap(VTRecordMapReader& map) {
  VTAttachment attachment;
  attachment.readFileInfo(map);
  attachment.fileName_ = readString(map, kFileName);
  attachment.uuid_ = readString(map, kUuid);
  return attachment;
}

// ---- VTItemSecurityPolicy

VTItemSecurityPolicy VTItemSecurityPolicy::defaultPolicyForLevel(std::int32_t level, bool biometricsCanBeEvaluated) {
  switch (level) {
    case 1:
      return VTItemSecurityPolicy(
          false, biometricsCanBeEvaluated ? VTVerificationMethod::biometrics : VTVerificationMethod::masterPassword,
          false);
    case 0: return VTItemSecurityPolicy(true, VTVerificationMethod::none, false);
    case -1: return VTItemSecurityPolicy(true, VTVerificationMethod::none, true);
    default:
      return VTItemSecurityPolicy();
  }
}

orv::Map VTItemSecurityPolicy::dictionary() const {
  orv::Map map;
  putBool(map, kAllowsAutoFill, allowsAutoFill_);
  putInt(map, kSensitiveFieldsVerification, VTVerificationMethodToStored(sensitiveFieldsVerification_));
  putBool(map, kRevealedByDefault, revealedByDefault_);
  return map;
}

VTItemSecurityPolicy VTItemSecurityPolicy::fromDictionary(const orv::Map& map) {
  // A number without a method takes the fallback constant here, so an unknown number does not make
  // the whole policy unreadable.
  const VTVerificationMethod method = VTVerificationMethodFromStored(readInt(map, kSensitiveFieldsVerification))
                                          .value_or(kVTVerificationMethodForUnknown);
  return VTItemSecurityPolicy(readBool(map, kAllowsAutoFill), method, readBool(map, kRevealedByDefault));
}
