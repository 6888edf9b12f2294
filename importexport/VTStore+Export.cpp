// The exporters of the vault store.
#include "importexport/VTValueText.h"
#include "importexport/VTStore+Export.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "importexport/RDVCSVSerialization.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Json.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {

constexpr const char* kModule = "VTStore";

std::string textForm(const orv::Value& value);

// A dictionary inside an array field: its entries in braces.
std::string dictionaryDescription(const orv::Map& dictionary) { return "{" + csvFieldString(dictionary) + "}"; }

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
      if (value.isNumber()) return VTValueNumberText(value);
      return value.debugDescription();
  }
}

// Writes the records; the writer's error when they cannot be written.
orv::Result<orv::Bytes> csvData(const RDVCSVSerialization::Records& records) {
  // The writer takes records of no field or of unequal lengths for a programming error and throws: they are
  // refused here as a bad format instead.
  if (!RDVCSVSerialization::isValidCSVRecords(records)) {
    return orv::Error(RDVCSVErrorDomain, RDVCSVErrorBadFormat, "The records have no fields or unequal lengths.");
  }
  orv::Error error;
  auto data = RDVCSVSerialization::dataWithCSVRecords(records, RDVCSVSerialization::kUTF8StringEncoding, 0, &error);
  if (!data) return error;
  return std::move(*data);
}

// Hands the CSV of the records to the completion.
void completeWithCSV(const RDVCSVSerialization::Records& records, const VTExportCSVCompletion& completion) {
  auto data = csvData(records);
  if (!data.ok())
    QN_LOG_ERROR(kModule, (data.error().domain + " " + std::to_string(data.error().code) + ": " +
                           data.error().localizedDescription).c_str());
  if (!completion) return;
  if (data.ok())
    completion(std::nullopt, std::move(data).value());
  else
    completion(data.error(), std::nullopt);
}

std::string stringOrEmpty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

orv::Error posixError(int err, const std::string& what) {
  return orv::Error(orv::kPOSIXErrorDomain, err, what + ": " + std::strerror(err));
}

// Copies the file to a new file at destination (which must not exist yet) with the source's mode.
std::optional<orv::Error> copyToNewFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return posixError(errno, "Could not read " + source);
  struct stat st {};
  ::fstat(in, &st);
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         st.st_mode & 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return posixError(err, "Could not move to " + destination);
  }
  char buffer[65536];
  std::optional<orv::Error> error;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = posixError(errno, "Could not read " + source);
      break;
    }
    for (ssize_t done = 0; done < n && !error;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) error = posixError(errno, "Could not write " + destination);
      else done += w;
    }
    if (error) break;
  }
  if (!error && ::fsync(out) != 0) error = posixError(errno, "Could not write " + destination);
  ::close(out);
  ::close(in);
  if (error) ::unlink(destination.c_str());
  return error;
}

// Moves a file to a path where nothing may stand yet (an existing file there is an error, as with the
// platform's file manager), across file systems too.
std::optional<orv::Error> moveFileNoReplace(const std::string& source, const std::string& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return std::nullopt;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a hard link never replaces either.
    if (::link(source.c_str(), destination.c_str()) == 0) {
      ::unlink(source.c_str());
      return std::nullopt;
    }
    err = errno;
  }
  if (err == EXDEV || err == EPERM) {
    if (auto error = copyToNewFile(source, destination)) return error;
    ::unlink(source.c_str());
    return std::nullopt;
  }
  return posixError(err, "Could not move to " + destination);
}

// What the attachment decryptions of one own export share: the count of decryptions still running, the
// errors in the order they were recorded, and the block to run once the count reaches zero.
class ExportGroup {
 public:
  // The block runs once, on the thread of the last leave; it is dropped afterwards.
  void setNotify(std::function<void()> notify) {
    orv::LockGuard lock(mutex_);
    notify_ = std::move(notify);
  }
  void enter() {
    orv::LockGuard lock(mutex_);
    ++pending_;
  }
  void leave() {
    std::function<void()> notify;
    {
      orv::LockGuard lock(mutex_);
      if (--pending_ > 0) return;
      notify = std::move(notify_);
    }
    if (notify) notify();
  }
  void record(orv::Error error) {
    orv::LockGuard lock(mutex_);
    errors_.push_back(std::move(error));
  }
  std::optional<orv::Error> firstError() {
    orv::LockGuard lock(mutex_);
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }

 private:
  orv::Mutex mutex_;
  int pending_ GUARDED_BY(mutex_) = 1;  // the export itself, until every decryption was started
  std::vector<orv::Error> errors_ GUARDED_BY(mutex_);
  std::function<void()> notify_ GUARDED_BY(mutex_);
};

orv::Error invalidNameError(const std::string& what) {
  return orv::Error(orv::kPOSIXErrorDomain, EINVAL, "Invalid file name of " + what);
}

// Puts one decrypted attachment into <attachments folder>/<uuid>/<file name>.
std::optional<orv::Error> placeDecryptedAttachment(const std::string& attachmentsFolder, const VTAttachment& attachment,
                                                   const std::string& decryptedPath) {
  const std::string folder = attachmentsFolder + "/" + *attachment.uuid();
  if (!orv::createDirectories(folder, 0700)) return posixError(errno, "Could not create " + folder);
  return moveFileNoReplace(decryptedPath, folder + "/" + *attachment.fileName());
}

// Copies the vault's icon file into the icons folder; a failure leaves the icon out and says why.
std::optional<orv::Error> copyIcon(VTStore& store, const std::string& iconsFolder, const std::string& icon) {
  if (!orv::isSafePathComponent(icon)) return invalidNameError("an icon");
  const auto source = store.iconReadOnlyFullPathWithUUID(icon);
  const auto data = source ? orv::readFile(*source) : std::nullopt;
  if (!data) return posixError(errno ? errno : ENOENT, "Could not read the icon " + icon);
  if (!orv::createDirectories(iconsFolder, 0700)) return posixError(errno, "Could not create " + iconsFolder);
  auto written = orv::writeFileAtomically(iconsFolder + "/" + icon, *data, 0600);
  if (written) return std::nullopt;
  QN_log(kModule, "Failed to export icon %s: %s", icon.c_str(), written.error().localizedDescription.c_str());
  return written.error();
}

// The warning of an export that left icons out: how many, and the first reason.
std::optional<orv::Error> iconsLeftOutWarning(const std::vector<orv::Error>& failures) {
  if (failures.empty()) return std::nullopt;
  orv::Error warning = failures.front();
  warning.localizedDescription = std::to_string(failures.size()) +
                                 (failures.size() == 1 ? " icon was" : " icons were") +
                                 " left out of the export: " + failures.front().localizedDescription;
  return warning;
}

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
    completeWithCSV(records, completion);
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
    completeWithCSV(records, completion);
  });
}

void exportItems(const std::shared_ptr<VTStore>& store, std::vector<std::shared_ptr<VTItem>> items,
                 const std::string& path, bool includeAttachmentsAndIcons, VTExportCompletion completion) {
  store->asyncDispatch([store, items = std::move(items), path, completion = std::move(completion)] {
    const std::string attachmentsFolder = path + "." + kVTExportAttachmentsExtension;
    const std::string iconsFolder = path + "." + kVTExportIconsExtension;
    auto array = std::make_shared<orv::Array>();
    array->reserve(items.size());
    // The decryptions read the vault through the store's queue, so this queue does not wait for them: the
    // file is written on the queue once the last decryption has finished.
    auto group = std::make_shared<ExportGroup>();
    auto iconFailures = std::make_shared<std::vector<orv::Error>>();  // on the store's queue only
    group->setNotify([store, array, path, completion, group, iconFailures] {
      store->asyncDispatch([array, path, completion, group, iconFailures] {
        std::optional<orv::Error> error = group->firstError();
        if (!error) {
          auto data = QN_JSONData(orv::Value(*array));
          error = data ? orv::writeFileAtomically(path, *data, 0600).failure()
                       : std::optional<orv::Error>(orv::Error(orv::kJSONErrorDomain, orv::kJSONErrorCode,
                                                              "The items could not be written as JSON."));
        }
        if (error) QN_LOG_ERROR(kModule, error->localizedDescription.c_str());
        if (completion) completion(error, error ? std::nullopt : iconsLeftOutWarning(*iconFailures));
      });
    });
    for (const auto& item : items) {
      if (!item) continue;
      array->push_back(item->jsonDictionaryForStore());
      for (const auto& attachment : item->attachments().value_or(std::vector<VTAttachment>())) {
        if (!attachment.uuid() || !attachment.fileName() || !orv::isSafePathComponent(*attachment.uuid()) ||
            !orv::isSafePathComponent(*attachment.fileName())) {
          group->record(invalidNameError("an attachment"));
          continue;
        }
        group->enter();
        store->decryptAttachment(attachment, [group, attachmentsFolder, attachment](
                                                 const std::optional<orv::Error>& error,
                                                 const std::optional<std::string>& decrypted) {
          if (error || !decrypted) {
            group->record(error ? *error : orv::Error(kVTStoreErrorDomain, kVTStoreErrorAttachmentLost,
                                                      kVTStoreMessageAttachmentLost));
          } else if (auto moveError = placeDecryptedAttachment(attachmentsFolder, attachment, *decrypted)) {
            group->record(*moveError);
          }
          group->leave();
        });
      }
      if (auto icon = item->iconUUID())
        if (auto failure = copyIcon(*store, iconsFolder, *icon)) iconFailures->push_back(std::move(*failure));
    }
    group->leave();
  });
}
