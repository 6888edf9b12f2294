/*
 * Describes the kinds of item and, for those with fields of their own, moves these fields to and
 * from a map and hands texts to the search. Field keys tie the parts together: a key has to stand
 * in ownFieldNames, writeFields and readFields alike. Writing and reading run the superclass
 * first, so a login passes through VTPasswordItem to VTItem, and they reach their own members
 * without locking. A server also caches the key object parsed from its key text, with a generation
 * counter that shows whether the text was replaced meanwhile. A placeholder keeps a whole map in
 * place of single fields.
 */
#include "vault/VTItemKinds.h"

#include <algorithm>
#include <chrono>

#include "kit/QNString.h"
#include "ssh/VTSSHKey.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTRecordMapCoding.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/Secret.h"

using namespace vt_coding;

namespace {

// These texts are the keys of the record maps as well as the field names in the class definitions.
// Changing one makes the value in existing records unfound. kPin is shared by bank cards and bank
// accounts, which are separate kinds, so the two never meet in one map.
constexpr const char* kPassword = "password";
constexpr const char* kPasswordHistories = "passwordHistories";
constexpr const char* kUsername = "username";
constexpr const char* kDomains = "domains";
constexpr const char* kOtpURL = "otpURL";
constexpr const char* kDisableAutoFill = "disableAutoFill";
constexpr const char* kDisableAutoFillOTP = "disableAutoFillOTP";
constexpr const char* kDisableAutoSubmit = "disableAutoSubmit";
constexpr const char* kCardType = "cardType";
constexpr const char* kCardBrand = "cardBrand";
constexpr const char* kCardNumber = "cardNumber";
constexpr const char* kCardVerificationCode = "cardVerificationCode";
constexpr const char* kPin = "pin";
constexpr const char* kCardExpiryDateYear = "cardExpiryDateYear";
constexpr const char* kCardExpiryDateMonth = "cardExpiryDateMonth";
constexpr const char* kAccountNumber = "accountNumber";
constexpr const char* kBankName = "bankName";
constexpr const char* kNameOnAccount = "nameOnAccount";
constexpr const char* kIdentificationType = "identificationType";
constexpr const char* kIdentificationNumber = "identificationNumber";
constexpr const char* kIdentificationExpiryDate = "identificationExpiryDate";
constexpr const char* kIdentificationIssuedDate = "identificationIssuedDate";
constexpr const char* kKey = "key";
constexpr const char* kLicensedTo = "licensedTo";
constexpr const char* kServerHostname = "serverHostname";
constexpr const char* kSshHost = "sshHost";
constexpr const char* kSshKey = "sshKey";
constexpr const char* kSshUsername = "sshUsername";
constexpr const char* kSshPassword = "sshPassword";
constexpr const char* kSshPort = "sshPort";
constexpr const char* kSshOTPURL = "sshOTPURL";

// Whole seconds, the unit VTItemHistoryValue keeps for the time a password was replaced.
std::int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Class definitions

const VTItemClass& VTPasswordItem::classInfo() {
  // Built on the first call, which C++ makes safe when several threads arrive at once. Naming the
  // superclass calls its classInfo(), so that definition exists before this one, whatever the
  // order in which source files are initialized. The class name given for the histories has to
  // match the record type that readFields reads.
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTPasswordItem",
      .kind = VTItemKind::Password,
      .superclass = &VTItem::classInfo(),
      .type = "password",
      .defaultNewItemName = "New Password",
      .ownFieldNames = {kPassword, kPasswordHistories},
      .csvExcludedFields = {},
      .extraFields = std::nullopt,
      .ownGenericClasses = {{kPasswordHistories, "VTItemHistoryValue"}},
      .make = VTMakeItem<VTPasswordItem>,
  });
  return *info;
}

const VTItemClass& VTLoginItem::classInfo() {
  // The superclass is VTPasswordItem, not VTItem, so the password and its histories are not
  // repeated among the own fields. The three disable switches stand in both lists: they are
  // written and read like the other fields but kept out of CSV.
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTLoginItem",
      .kind = VTItemKind::Login,
      .superclass = &VTPasswordItem::classInfo(),
      .type = "login",
      .defaultNewItemName = "New Login",
      .ownFieldNames = {kUsername, kDomains, kOtpURL, kDisableAutoFill, kDisableAutoFillOTP, kDisableAutoSubmit},
      .csvExcludedFields = {kDisableAutoFill, kDisableAutoFillOTP, kDisableAutoSubmit},
      .extraFields = std::nullopt,
      .ownGenericClasses = {},
      .make = VTMakeItem<VTLoginItem>,
  });
  return *info;
}

const VTItemClass& VTBankCardItem::classInfo() {
  // The extra fields have no member in this class, and writeFields and readFields below do not
  // touch their keys. A field that needs code of its own belongs in ownFieldNames instead.
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTBankCardItem",
      .kind = VTItemKind::BankCard,
      .superclass = &VTItem::classInfo(),
      .type = "bankcard",
      .defaultNewItemName = "New Card",
      .ownFieldNames = {kCardType, kCardBrand, kCardNumber, kCardVerificationCode, kPin, kCardExpiryDateYear,
                        kCardExpiryDateMonth},
      .csvExcludedFields = {},
      .extraFields = std::vector<VTExtraField>{{"issuingBank", "Issuing Bank", std::nullopt, false},
                                                   {"cardholderName", "Cardholder Name", std::nullopt, false},
                                                   {"billingAddress", "Billing Address", std::nullopt, true}},
      .ownGenericClasses = {},
      .make = VTMakeItem<VTBankCardItem>,
  });
  return *info;
}

const VTItemClass& VTBankAccountItem::classInfo() {
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTBankAccountItem",
      .kind = VTItemKind::BankAccount,
      .superclass = &VTItem::classInfo(),
      .type = "bank-account",
      .defaultNewItemName = "New Bank Account",
      .ownFieldNames = {kAccountNumber, kBankName, kNameOnAccount, kPin},
      .csvExcludedFields = {},
      .extraFields = std::vector<VTExtraField>{{"swift", "SWIFT Code", std::nullopt, false},
                                                   {"iban", "IBAN", std::nullopt, false},
                                                   {"routingNumber", "Routing Number", std::nullopt, false},
                                                   {"bankAddress", "Bank Address", std::nullopt, true}},
      .ownGenericClasses = {},
      .make = VTMakeItem<VTBankAccountItem>,
  });
  return *info;
}

const VTItemClass& VTIdentificationItem::classInfo() {
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTIdentificationItem",
      .kind = VTItemKind::Identification,
      .superclass = &VTItem::classInfo(),
      .type = "identification",
      .defaultNewItemName = "New ID",
      .ownFieldNames = {kIdentificationType, kIdentificationNumber, kIdentificationExpiryDate,
                        kIdentificationIssuedDate},
      .csvExcludedFields = {},
      .extraFields = std::nullopt,
      .ownGenericClasses = {},
      .make = VTMakeItem<VTIdentificationItem>,
  });
  return *info;
}

const VTItemClass& VTSecureNoteItem::classInfo() {
  // With no fields of its own, a note needs no writeFields or readFields here; what it stores
  // comes from VTItem.
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTSecureNoteItem",
      .kind = VTItemKind::SecureNote,
      .superclass = &VTItem::classInfo(),
      .type = "securenote",
      .defaultNewItemName = "New Note",
      .ownFieldNames = {},
      .csvExcludedFields = {},
      .extraFields = std::nullopt,
      .ownGenericClasses = {},
      .make = VTMakeItem<VTSecureNoteItem>,
  });
  return *info;
}

const VTItemClass& VTSoftwareLicenseItem::classInfo() {
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTSoftwareLicenseItem",
      .kind = VTItemKind::SoftwareLicense,
      .superclass = &VTItem::classInfo(),
      .type = "software-license",
      .defaultNewItemName = "New Software License",
      .ownFieldNames = {kKey, kLicensedTo},
      .csvExcludedFields = {},
      .extraFields = std::vector<VTExtraField>{{"version", "Version", std::nullopt, false}},
      .ownGenericClasses = {},
      .make = VTMakeItem<VTSoftwareLicenseItem>,
  });
  return *info;
}

const VTItemClass& VTServerItem::classInfo() {
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTServerItem",
      .kind = VTItemKind::Server,
      .superclass = &VTItem::classInfo(),
      .type = "server",
      .defaultNewItemName = "New Server",
      .ownFieldNames = {kServerHostname, kSshHost, kSshKey, kSshUsername, kSshPassword, kSshPort, kSshOTPURL},
      .csvExcludedFields = {},
      .extraFields = std::vector<VTExtraField>{{"sshAdditionalParameters", "SSH Additional Parameters",
                                                    "Multiline Parameters (ssh-config)", true}},
      .ownGenericClasses = {},
      .make = VTMakeItem<VTServerItem>,
  });
  return *info;
}

const VTItemClass& VTPlaceholderItem::classInfo() {
  // No type text and no default name: a placeholder stands for a record whose kind is unknown, so
  // there is no single type it could state. Its map is not listed as a field either, since it is
  // the record itself.
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTPlaceholderItem",
      .kind = VTItemKind::Placeholder,
      .superclass = &VTItem::classInfo(),
      .type = std::nullopt,
      .defaultNewItemName = std::nullopt,
      .ownFieldNames = {},
      .csvExcludedFields = {},
      .extraFields = std::nullopt,
      .ownGenericClasses = {},
      .make = VTMakeItem<VTPlaceholderItem>,
  });
  return *info;
}

// ---- VTPasswordItem

void VTPasswordItem::updatePassword(VTOptionalString newPassword) {
  // The lock covers comparison, history and replacement together, so two threads changing the
  // password cannot both file the same old one or lose one in between.
  orv::LockGuard lock(mutex_);
  // With no password yet there is nothing to keep, so the first one leaves no history entry.
  if (!password_) {
    password_ = std::move(newPassword);
    noteFieldChangeLocked();
    return;
  }
  // Setting the same password again adds no entry and notes no change.
  if (newPassword == password_) return;
  // The list itself may be unset, and appending through an unset optional would be undefined
  // behaviour.
  if (!passwordHistories_) passwordHistories_.emplace();
  // The old password must be filed before the next line overwrites it. Going from "a" to "b"
  // leaves a history entry "a" with the present second, and "b" as the password. Passing nullopt
  // also files "a" and leaves the item without a password.
  passwordHistories_->emplace_back(password_, nowUnixSeconds());
  password_ = std::move(newPassword);
  noteFieldChangeLocked();
}

// Takes no lock for the members it reads, so the caller has to keep other threads from changing
// the item meanwhile. The same holds for the other writeFields and readFields here.
void VTPasswordItem::writeFields(orv::Map& map) const {
  VTItem::writeFields(map);
  putString(map, kPassword, password_);
  putRecords(map, kPasswordHistories, passwordHistories_);
}

// Replaces the fields without filing the old password in the history or noting a change: loading a
// record is not an edit, unlike updatePassword.
void VTPasswordItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTItem::readFields(map, arena);
  readText(map, kPassword, password_, arena);
  passwordHistories_ = readRecords<VTItemHistoryValue>(map, kPasswordHistories);
}

// ---- VTLoginItem

VTOptionalString VTLoginItem::firstDomain() const {
  orv::LockGuard lock(mutex_);
  // Both an unset list and an empty one mean no domain; without the size check, index 0 would lie
  // outside the list.
  if (!domains_ || domains_.size() == 0) return std::nullopt;
  // The text is copied while the lock is still held, so the result stays valid when the list is
  // changed later.
  return std::string(domains_[0]);
}

void VTLoginItem::writeFields(orv::Map& map) const {
  // Must call VTPasswordItem's version: going straight to VTItem would drop the password and its
  // histories from the record.
  VTPasswordItem::writeFields(map);
  putString(map, kUsername, username_);
  putStringArray(map, kDomains, domains_);
  putString(map, kOtpURL, otpURL_);
  putBool(map, kDisableAutoFill, disableAutoFill_);
  putBool(map, kDisableAutoFillOTP, disableAutoFillOTP_);
  putBool(map, kDisableAutoSubmit, disableAutoSubmit_);
}

void VTLoginItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTPasswordItem::readFields(map, arena);
  readText(map, kUsername, username_, arena);
  readTextList(map, kDomains, domains_, arena);
  readText(map, kOtpURL, otpURL_, arena);
  disableAutoFill_ = readBool(map, kDisableAutoFill);
  disableAutoFillOTP_ = readBool(map, kDisableAutoFillOTP);
  disableAutoSubmit_ = readBool(map, kDisableAutoSubmit);
}

void VTLoginItem::addKindSearchTexts(VTItemSearchTexts& texts) const {
  texts.add(username(), false);
  // The list is fetched once and held by this variable for the whole loop. An unset list adds
  // nothing.
  if (auto list = domains()) {
    for (const auto& domain : *list) texts.add(domain, false);
  }
  texts.add(password(), true);
}

// ---- VTBankCardItem

std::vector<std::string> VTBankCardItem::availableCardBands() {
  return {"American Express", "Carte Blanche", "Diners Club", "Discover", "JCB",
          "Laser",            "MasterCard",    "UnionPay",    "VISA"};
}

VTOptionalString VTBankCardItem::maskedCardNumber() const {
  VTOptionalString number = cardNumber();
  if (!number) return std::nullopt;
  std::string compact = *number;
  // Blanks go first, so a number typed in groups gets the same mask as one typed without them.
  std::erase(compact, ' ');
  std::u16string digits = QNUTF8ToUTF16(compact);
  const std::size_t length = digits.size();
  // "1234 5678 9012 3456" has 16 characters left, giving "1234", 8 bullets and "3456". Above 8 the
  // first and last four cannot overlap, and length - 8 is at least 1, so the unsigned subtraction
  // does not wrap.
  if (length > 8) {
    return QNUTF16ToUTF8(std::u16string_view(digits).substr(0, 4)) +
           VTMaskedStringOfLength(static_cast<std::int64_t>(length - 8)) +
           QNUTF16ToUTF8(std::u16string_view(digits).substr(length - 4));
  }
  // Up to 8 characters, the two shown ends would reveal the whole number, so each character
  // becomes a bullet. A number of blanks only gives an empty text.
  return VTMaskedStringOfLength(static_cast<std::int64_t>(length));
}

VTOptionalString VTBankCardItem::formattedCardExpiryDateYear() const {
  VTOptionalString year = cardExpiryDateYear();
  // "27" becomes "2027". Any other length, and an unset year, is returned as stored; whether the
  // characters are digits is not checked.
  if (year && QNUTF16Length(*year) == 2) return "20" + *year;
  return year;
}

VTOptionalString VTBankCardItem::formattedCardExpiryDateYearTwoNumber() const {
  VTOptionalString year = cardExpiryDateYear();
  if (!year) return year;
  std::u16string text = QNUTF8ToUTF16(*year);
  // "2027" becomes "27". Only a length of exactly 4 is cut, so a year already stored as "27"
  // passes through unchanged.
  if (text.size() == 4) return QNUTF16ToUTF8(std::u16string_view(text).substr(2));
  return year;
}

VTOptionalString VTBankCardItem::formattedCardExpiryDateMonth() const {
  VTOptionalString month = cardExpiryDateMonth();
  // "7" becomes "07", while "12" and an unset month stay as they are.
  if (month && QNUTF16Length(*month) == 1) return "0" + *month;
  return month;
}

void VTBankCardItem::writeFields(orv::Map& map) const {
  VTItem::writeFields(map);
  // Year and month are stored as the user's text, like the other card fields. The padded and
  // shortened forms are worked out on request and never written back.
  putString(map, kCardType, cardType_);
  putString(map, kCardBrand, cardBrand_);
  putString(map, kCardNumber, cardNumber_);
  putString(map, kCardVerificationCode, cardVerificationCode_);
  putString(map, kPin, pin_);
  putString(map, kCardExpiryDateYear, cardExpiryDateYear_);
  putString(map, kCardExpiryDateMonth, cardExpiryDateMonth_);
}

void VTBankCardItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTItem::readFields(map, arena);
  readText(map, kCardType, cardType_, arena);
  readText(map, kCardBrand, cardBrand_, arena);
  readText(map, kCardNumber, cardNumber_, arena);
  readText(map, kCardVerificationCode, cardVerificationCode_, arena);
  readText(map, kPin, pin_, arena);
  readText(map, kCardExpiryDateYear, cardExpiryDateYear_, arena);
  readText(map, kCardExpiryDateMonth, cardExpiryDateMonth_, arena);
}

void VTBankCardItem::addKindSearchTexts(VTItemSearchTexts& texts) const {
  texts.add(cardNumber(), false);
  // The list holds the values the getters returned, so the loop does not refer to members that
  // another thread may change.
  for (const auto& field : {cardVerificationCode(), cardExpiryDateYear(), cardExpiryDateMonth(), cardType(),
                            cardBrand(), pin()}) {
    texts.add(field, true);
  }
}

// ---- VTBankAccountItem

void VTBankAccountItem::writeFields(orv::Map& map) const {
  VTItem::writeFields(map);
  putString(map, kAccountNumber, accountNumber_);
  putString(map, kBankName, bankName_);
  putString(map, kNameOnAccount, nameOnAccount_);
  putString(map, kPin, pin_);
}

void VTBankAccountItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTItem::readFields(map, arena);
  readText(map, kAccountNumber, accountNumber_, arena);
  readText(map, kBankName, bankName_, arena);
  readText(map, kNameOnAccount, nameOnAccount_, arena);
  readText(map, kPin, pin_, arena);
}

void VTBankAccountItem::addKindSearchTexts(VTItemSearchTexts& texts) const {
  texts.add(bankName(), false);
  texts.add(accountNumber(), false);
  texts.add(nameOnAccount(), true);
  // The PIN is compared as stored, without lower-casing it.
  texts.addUnlowered(pin(), true);
}

// ---- VTIdentificationItem

void VTIdentificationItem::writeFields(orv::Map& map) const {
  VTItem::writeFields(map);
  // Both dates are plain text here: nothing parses them or checks their form, on writing or on
  // reading.
  putString(map, kIdentificationType, identificationType_);
  putString(map, kIdentificationNumber, identificationNumber_);
  putString(map, kIdentificationExpiryDate, identificationExpiryDate_);
  putString(map, kIdentificationIssuedDate, identificationIssuedDate_);
}

void VTIdentificationItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTItem::readFields(map, arena);
  readText(map, kIdentificationType, identificationType_, arena);
  readText(map, kIdentificationNumber, identificationNumber_, arena);
  readText(map, kIdentificationExpiryDate, identificationExpiryDate_, arena);
  readText(map, kIdentificationIssuedDate, identificationIssuedDate_, arena);
}

void VTIdentificationItem::addKindSearchTexts(VTItemSearchTexts& texts) const {
  texts.add(identificationNumber(), false);
  texts.add(identificationType(), false);
  texts.add(identificationIssuedDate(), true);
  texts.add(identificationExpiryDate(), true);
}

// ---- VTSoftwareLicenseItem

void VTSoftwareLicenseItem::writeFields(orv::Map& map) const {
  VTItem::writeFields(map);
  putString(map, kKey, key_);
  putString(map, kLicensedTo, licensedTo_);
}

void VTSoftwareLicenseItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTItem::readFields(map, arena);
  readText(map, kKey, key_, arena);
  readText(map, kLicensedTo, licensedTo_, arena);
}

void VTSoftwareLicenseItem::addKindSearchTexts(VTItemSearchTexts& texts) const {
  texts.add(licensedTo(), false);
  texts.add(key(), true);
}

// ---- VTServerItem

VTOptionalString VTServerItem::sshKey() const {
  // Returns a copy made under the lock, so a later setSshKey does not affect the caller's text.
  orv::LockGuard lock(mutex_);
  return sshKey_;
}

bool VTServerItem::hasSshKey() const {
  // Answers from the member alone, which spares callers a copy of the private key when they only
  // ask whether there is one. A key text that does not parse still counts as present.
  orv::LockGuard lock(mutex_);
  return static_cast<bool>(sshKey_);
}

bool VTServerItem::hasSshPasswordOrOTP() const {
  // One lock covers both members, so the answer describes a single moment.
  orv::LockGuard lock(mutex_);
  return static_cast<bool>(sshPassword_) || static_cast<bool>(sshOTPURL_);
}

void VTServerItem::setSshKey(VTOptionalString keyText) {
  orv::LockGuard lock(mutex_);
  sshKey_ = std::move(keyText);
  // Has to happen under the same lock as the new text; otherwise keyObject() could return the
  // object of the old key in between.
  dropKeyObjectLocked();
  noteFieldChangeLocked();
}

// Gives the parsed form of the key text, parsing at the first request and sharing that object
// afterwards. Returns null when there is no text or it does not parse. Failures are not cached, so
// such a text is parsed again on each call.
std::shared_ptr<VTSSHKey> VTServerItem::keyObject() const {
  orv::SecretString text;
  std::uint64_t generation;
  {
    // This inner scope ends the lock before parsing starts, so a slow parse does not block other
    // users of the item.
    orv::LockGuard lock(mutex_);
    auto held = sshKey_.view();
    if (!held) return nullptr;
    if (keyObject_) return keyObject_;
    // The view points into the member, which may be replaced once the lock is gone, so the parser
    // needs a copy. The generation is taken under the same lock and therefore belongs to exactly
    // this text.
    text = orv::SecretString(*held);
    generation = sshKeyGeneration_;
  }
  // Parsing runs outside the lock, on a copy wiped when it goes; the error is of no use here, a text that does
  // not parse means no key.
  auto parsed = VTSSHKey::initWithKeyText(text.view());
  if (!parsed) return nullptr;
  std::shared_ptr<VTSSHKey> key = std::move(*parsed);
  orv::LockGuard lock(mutex_);
  // If the copy was made at generation 3 and setSshKey has since raised it to 4, this key belongs
  // to the old text and must not enter the cache. The caller still gets it, as the answer for the
  // time of the call. Two threads may parse the same text at once; then the later one's object
  // stays cached.
  if (generation == sshKeyGeneration_) keyObject_ = key;
  return key;
}

// The caller must hold mutex_. The counter goes up even when nothing was cached, because a parse
// may be running on the old text and has to find out.
void VTServerItem::dropKeyObjectLocked() {
  keyObject_.reset();
  ++sshKeyGeneration_;
}

void VTServerItem::writeFields(orv::Map& map) const {
  VTItem::writeFields(map);
  putString(map, kServerHostname, serverHostname_);
  putString(map, kSshHost, sshHost_);
  putString(map, kSshKey, sshKey_);
  putString(map, kSshUsername, sshUsername_);
  putString(map, kSshPassword, sshPassword_);
  // The port is text like the rest, so it is kept exactly as entered, with no check of its range.
  putString(map, kSshPort, sshPort_);
  putString(map, kSshOTPURL, sshOTPURL_);
}

void VTServerItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTItem::readFields(map, arena);
  readText(map, kServerHostname, serverHostname_, arena);
  readText(map, kSshHost, sshHost_, arena);
  readText(map, kSshKey, sshKey_, arena);
  // The cached object came from the text just replaced. Without this call, keyObject() would go on
  // returning the earlier key after a record is read again.
  dropKeyObjectLocked();
  readText(map, kSshUsername, sshUsername_, arena);
  readText(map, kSshPassword, sshPassword_, arena);
  readText(map, kSshPort, sshPort_, arena);
  readText(map, kSshOTPURL, sshOTPURL_, arena);
}

void VTServerItem::addKindSearchTexts(VTItemSearchTexts& texts) const {
  texts.add(serverHostname(), false);
  texts.add(sshHost(), false);
  texts.add(sshUsername(), false);
  texts.add(sshPassword(), true);
  texts.add(sshKey(), true);
}

// ---- VTPlaceholderItem

orv::Map VTPlaceholderItem::jsonDictionaryForStore() const { return raw(); }

// Returns a copy made under the lock; changing it has no effect on the item until it goes back
// through setRaw.
orv::Map VTPlaceholderItem::raw() const {
  orv::LockGuard lock(mutex_);
  return raw_;
}

void VTPlaceholderItem::setRaw(orv::Map raw) {
  orv::LockGuard lock(mutex_);
  // Replaces the whole map and merges nothing, so a caller changing one entry starts from raw().
  // Unlike readFields, this counts as a change to the item.
  raw_ = std::move(raw);
  noteFieldChangeLocked();
}

void VTPlaceholderItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  VTItem::readFields(map, arena);
  // A record of a kind this version does not know keeps its whole map: it is never read in place.
  if (const orv::Map* values = map.valueMap()) {
    raw_ = *values;
  } else {
    // Without a whole map to copy, the old one is cleared so that it cannot pass for this record's
    // content, and the reader is told through notAsWritten().
    raw_ = orv::Map();
    map.notAsWritten();
  }
}
