#pragma once
// The record kinds. Every field is guarded by the record's mutex like the base fields (see VTItem.h).
#include <memory>

#include "vault/VTItem.h"

class VTSSHKey;

// A stand-alone password with the passwords it replaced.
class VTPasswordItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  // Keeps the current password in the history (with the current time) before replacing it; an equal
  // password changes nothing; a record without a password just takes the new one.
  void updatePassword(VTOptionalString newPassword);
  // Password records, logins included, can become logins.
  bool canConvertToLogin() const { return true; }

  VT_ITEM_PROPERTY(VTOptionalString, password, setPassword)
  VT_ITEM_PROPERTY(std::optional<std::vector<VTItemHistoryValue>>, passwordHistories, setPasswordHistories)

 protected:
  void writeFields(orv::Map& map) const override REQUIRES(mutex_);
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);

 private:
  VTItemText password_ GUARDED_BY(mutex_);
  std::optional<std::vector<VTItemHistoryValue>> passwordHistories_ GUARDED_BY(mutex_);  // oldest first
};

class VTLoginItem : public VTPasswordItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  // The first entry of domains; nullopt when there is none.
  VTOptionalString firstDomain() const;

  VT_ITEM_PROPERTY(VTOptionalString, username, setUsername)
  VT_ITEM_PROPERTY(VTOptionalStrings, domains, setDomains)
  VT_ITEM_PROPERTY(VTOptionalString, otpURL, setOtpURL)  // an "otpauth://" URL or a bare Base32 secret
  VT_ITEM_PROPERTY(bool, disableAutoFill, setDisableAutoFill)
  VT_ITEM_PROPERTY(bool, disableAutoFillOTP, setDisableAutoFillOTP)
  VT_ITEM_PROPERTY(bool, disableAutoSubmit, setDisableAutoSubmit)

 protected:
  void writeFields(orv::Map& map) const override REQUIRES(mutex_);
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);
  void addKindSearchTexts(VTItemSearchTexts& texts) const override;

 private:
  VTItemText username_ GUARDED_BY(mutex_);
  VTItemTextList domains_ GUARDED_BY(mutex_);
  VTItemText otpURL_ GUARDED_BY(mutex_);
  bool disableAutoFill_ GUARDED_BY(mutex_) = false;
  bool disableAutoFillOTP_ GUARDED_BY(mutex_) = false;
  bool disableAutoSubmit_ GUARDED_BY(mutex_) = false;
};

class VTBankCardItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  // The brand names the editor offers, in order.
  static std::vector<std::string> availableCardBands();

  // The card number without blanks: longer than 8 characters, its first 4, a bullet for each middle
  // character and its last 4; 1 to 8 characters, all bullets; empty stays empty. nullopt without a number.
  VTOptionalString maskedCardNumber() const;
  // "20" put before a 2-character year.
  VTOptionalString formattedCardExpiryDateYear() const;
  // The last 2 characters of a 4-character year.
  VTOptionalString formattedCardExpiryDateYearTwoNumber() const;
  // "0" put before a 1-character month.
  VTOptionalString formattedCardExpiryDateMonth() const;

  VT_ITEM_PROPERTY(VTOptionalString, cardType, setCardType)
  VT_ITEM_PROPERTY(VTOptionalString, cardBrand, setCardBrand)
  VT_ITEM_PROPERTY(VTOptionalString, cardNumber, setCardNumber)
  VT_ITEM_PROPERTY(VTOptionalString, cardVerificationCode, setCardVerificationCode)
  VT_ITEM_PROPERTY(VTOptionalString, pin, setPin)
  VT_ITEM_PROPERTY(VTOptionalString, cardExpiryDateYear, setCardExpiryDateYear)
  VT_ITEM_PROPERTY(VTOptionalString, cardExpiryDateMonth, setCardExpiryDateMonth)

 protected:
  void writeFields(orv::Map& map) const override REQUIRES(mutex_);
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);
  void addKindSearchTexts(VTItemSearchTexts& texts) const override;

 private:
  VTItemText cardType_ GUARDED_BY(mutex_);
  VTItemText cardBrand_ GUARDED_BY(mutex_);
  VTItemText cardNumber_ GUARDED_BY(mutex_);
  VTItemText cardVerificationCode_ GUARDED_BY(mutex_);
  VTItemText pin_ GUARDED_BY(mutex_);
  VTItemText cardExpiryDateYear_ GUARDED_BY(mutex_);
  VTItemText cardExpiryDateMonth_ GUARDED_BY(mutex_);
};

class VTBankAccountItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  VT_ITEM_PROPERTY(VTOptionalString, accountNumber, setAccountNumber)
  VT_ITEM_PROPERTY(VTOptionalString, bankName, setBankName)
  VT_ITEM_PROPERTY(VTOptionalString, nameOnAccount, setNameOnAccount)
  VT_ITEM_PROPERTY(VTOptionalString, pin, setPin)

 protected:
  void writeFields(orv::Map& map) const override REQUIRES(mutex_);
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);
  void addKindSearchTexts(VTItemSearchTexts& texts) const override;

 private:
  VTItemText accountNumber_ GUARDED_BY(mutex_);
  VTItemText bankName_ GUARDED_BY(mutex_);
  VTItemText nameOnAccount_ GUARDED_BY(mutex_);
  VTItemText pin_ GUARDED_BY(mutex_);
};

class VTIdentificationItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  VT_ITEM_PROPERTY(VTOptionalString, identificationType, setIdentificationType)
  VT_ITEM_PROPERTY(VTOptionalString, identificationNumber, setIdentificationNumber)
  VT_ITEM_PROPERTY(VTOptionalString, identificationExpiryDate, setIdentificationExpiryDate)  // kept as text
  VT_ITEM_PROPERTY(VTOptionalString, identificationIssuedDate, setIdentificationIssuedDate)  // kept as text

 protected:
  void writeFields(orv::Map& map) const override REQUIRES(mutex_);
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);
  void addKindSearchTexts(VTItemSearchTexts& texts) const override;

 private:
  VTItemText identificationType_ GUARDED_BY(mutex_);
  VTItemText identificationNumber_ GUARDED_BY(mutex_);
  VTItemText identificationExpiryDate_ GUARDED_BY(mutex_);
  VTItemText identificationIssuedDate_ GUARDED_BY(mutex_);
};

// A secure note keeps its secret in the base field notes.
class VTSecureNoteItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS
};

class VTSoftwareLicenseItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  VT_ITEM_PROPERTY(VTOptionalString, key, setKey)
  VT_ITEM_PROPERTY(VTOptionalString, licensedTo, setLicensedTo)

 protected:
  void writeFields(orv::Map& map) const override REQUIRES(mutex_);
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);
  void addKindSearchTexts(VTItemSearchTexts& texts) const override;

 private:
  VTItemText key_ GUARDED_BY(mutex_);
  VTItemText licensedTo_ GUARDED_BY(mutex_);
};

class VTServerItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  // The private key parsed from sshKey on first use and kept until sshKey changes; null when there is no
  // key text or it does not parse (then the next call tries again).
  std::shared_ptr<VTSSHKey> keyObject() const;

  VT_ITEM_PROPERTY(VTOptionalString, serverHostname, setServerHostname)
  VT_ITEM_PROPERTY(VTOptionalString, sshHost, setSshHost)  // host alias in the SSH configuration
  VTOptionalString sshKey() const;
  void setSshKey(VTOptionalString keyText);  // also drops the parsed key
  // Whether the record holds a key text, a password or a one-time-password URL, asked without copying them.
  bool hasSshKey() const;
  bool hasSshPasswordOrOTP() const;
  VT_ITEM_PROPERTY(VTOptionalString, sshUsername, setSshUsername)
  VT_ITEM_PROPERTY(VTOptionalString, sshPassword, setSshPassword)
  VT_ITEM_PROPERTY(VTOptionalString, sshPort, setSshPort)  // text
  VT_ITEM_PROPERTY(VTOptionalString, sshOTPURL, setSshOTPURL)

 protected:
  void writeFields(orv::Map& map) const override REQUIRES(mutex_);
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);
  void addKindSearchTexts(VTItemSearchTexts& texts) const override;

 private:
  void dropKeyObjectLocked() REQUIRES(mutex_);

  VTItemText serverHostname_ GUARDED_BY(mutex_);
  VTItemText sshHost_ GUARDED_BY(mutex_);
  VTItemText sshKey_ GUARDED_BY(mutex_);
  VTItemText sshUsername_ GUARDED_BY(mutex_);
  VTItemText sshPassword_ GUARDED_BY(mutex_);
  VTItemText sshPort_ GUARDED_BY(mutex_);
  VTItemText sshOTPURL_ GUARDED_BY(mutex_);

  mutable std::shared_ptr<VTSSHKey> keyObject_ GUARDED_BY(mutex_);
  std::uint64_t sshKeyGeneration_ GUARDED_BY(mutex_) = 0;  // bumped by every key text change, so a stale parse is not cached
};

// A record of a kind this version does not know. It keeps the map it was read from (raw) and writes it
// back unchanged; it never matches a search, has no type and runs no dispatch block.
class VTPlaceholderItem : public VTItem {
  VT_ITEM_CLASS_OPERATIONS

 public:
  using VTItem::matchsSearchKeyword;
  bool matchsSearchKeyword(const std::string& keyword, bool inAllFields) const override { return false; }
  orv::Map jsonDictionaryForStore() const override;

  orv::Map raw() const;
  void setRaw(orv::Map raw);

 protected:
  void readFields(VTRecordMapReader& map, orv::SecretArena* arena) override REQUIRES(mutex_);

 private:
  orv::Map raw_ GUARDED_BY(mutex_);
};
