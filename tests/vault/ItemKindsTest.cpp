// The kinds' own behaviour, the nested records, the descriptor, the security policies and the display
// helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>

#include "common/TestSupport.h"
#include "kit/QNMessagePack.h"
#include "platform/foundation/UUID.h"
#include "ssh/VTSSHKey.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTModalDatabaseDescriptor.h"

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string bullets(int n) { return VTMaskedStringOfLength(n); }

}  // namespace

TEST(ItemKindsTest, UpdatePasswordKeepsTheReplacedPasswordInTheHistory) {
  VTLoginItem item;
  EXPECT_TRUE(item.canConvertToLogin());
  EXPECT_TRUE(VTPasswordItem().canConvertToLogin());

  // No password yet: only stored.
  item.updatePassword(std::string("first"));
  EXPECT_EQ(item.password(), "first");
  EXPECT_FALSE(item.passwordHistories().has_value());

  // The same text changes nothing.
  item.updatePassword(std::string("first"));
  EXPECT_FALSE(item.passwordHistories().has_value());

  // A new text appends exactly one entry with the old password and the current time.
  std::int64_t before = nowSeconds();
  item.updatePassword(std::string("second"));
  std::int64_t after = nowSeconds();
  EXPECT_EQ(item.password(), "second");
  auto histories = item.passwordHistories();  // a copy: getters never hand out references
  ASSERT_EQ(histories->size(), 1u);
  const VTItemHistoryValue& entry = histories->front();
  EXPECT_EQ(entry.value(), "first");
  EXPECT_GE(entry.voidDateTimestamp(), before);
  EXPECT_LE(entry.voidDateTimestamp(), after);

  item.updatePassword(std::string("third"));
  ASSERT_EQ(item.passwordHistories()->size(), 2u);
  EXPECT_EQ(item.passwordHistories()->at(1).value(), "second");  // oldest first

  // Clearing the password keeps the last one in the history too.
  item.updatePassword(std::nullopt);
  EXPECT_FALSE(item.password().has_value());
  EXPECT_EQ(item.passwordHistories()->back().value(), "third");
}

TEST(ItemKindsTest, LoginFirstDomain) {
  VTLoginItem item;
  EXPECT_FALSE(item.firstDomain().has_value());
  item.setDomains(std::vector<std::string>{});
  EXPECT_FALSE(item.firstDomain().has_value());
  item.setDomains(std::vector<std::string>{"a.example", "b.example"});
  EXPECT_EQ(item.firstDomain(), "a.example");
}

TEST(ItemKindsTest, ServerKeyObjectIsParsedOnceAndFollowsTheKeyText) {
  std::string firstText(VTSSHKey::initWithNewEd25519()->originalText());
  std::string secondText(VTSSHKey::initWithNewEd25519()->originalText());

  VTServerItem server;
  EXPECT_EQ(server.keyObject(), nullptr);  // no key text
  server.setSshKey(std::string("-----BEGIN OPENSSH PRIVATE KEY-----\nnot base64\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(server.keyObject(), nullptr);  // does not parse
  EXPECT_EQ(server.keyObject(), nullptr);

  server.setSshKey(firstText);
  std::shared_ptr<VTSSHKey> first = server.keyObject();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->originalText(), firstText);
  EXPECT_EQ(server.keyObject(), first);  // kept until the text changes

  server.setSshKey(secondText);
  std::shared_ptr<VTSSHKey> second = server.keyObject();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->genericPublicKeyString(), VTSSHKey::initWithKeyText(secondText).value()->genericPublicKeyString());

  server.setSshKey(std::nullopt);
  EXPECT_EQ(server.keyObject(), nullptr);

  // A key text that arrives through the record map (reading or merging) is parsed anew.
  auto read = std::dynamic_pointer_cast<VTServerItem>(
      VTItem::deserializeFromDictionary(orv::Map{{"_type", "server"}, {"sshKey", firstText}}));
  ASSERT_NE(read->keyObject(), nullptr);
  EXPECT_EQ(read->keyObject()->originalText(), firstText);
  VTServerItem other;
  other.setSshKey(secondText);
  read->mergeAllPropertiesFrom(other);
  EXPECT_EQ(read->keyObject()->originalText(), secondText);
}

TEST(ItemKindsTest, BankCardMaskingAndExpiryFormatting) {
  VTBankCardItem card;
  EXPECT_FALSE(card.maskedCardNumber().has_value());
  EXPECT_FALSE(card.formattedCardExpiryDateYear().has_value());
  EXPECT_FALSE(card.formattedCardExpiryDateMonth().has_value());

  struct MaskCase {
    const char* number;
    std::string masked;
  };
  const MaskCase masks[] = {
      {"4111 1111 1111 1234", "4111" + bullets(8) + "1234"},
      {"378282246310005", "3782" + bullets(7) + "0005"},
      {"123456789", "1234" + bullets(1) + "6789"},
      {"12345678", bullets(8)},
      {"1", bullets(1)},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : masks) {
    SCOPED_TRACE(c.number);
    card.setCardNumber(std::string(c.number));
    EXPECT_EQ(card.maskedCardNumber(), c.masked);
  }

  struct ExpiryCase {
    const char* stored;
    const char* year;
    const char* yearTwo;
    const char* month;
  };
  const ExpiryCase expiries[] = {
      {"27", "2027", "27", "27"},  {"2027", "2027", "27", "2027"}, {"3", "3", "3", "03"},
      {"11", "2011", "11", "11"}, {"", "", "", ""},                {"202", "202", "202", "202"},
  };
  for (const auto& c : expiries) {
    SCOPED_TRACE(c.stored);
    card.setCardExpiryDateYear(std::string(c.stored));
    card.setCardExpiryDateMonth(std::string(c.stored));
    EXPECT_EQ(card.formattedCardExpiryDateYear(), c.year);
    EXPECT_EQ(card.formattedCardExpiryDateYearTwoNumber(), c.yearTwo);
    EXPECT_EQ(card.formattedCardExpiryDateMonth(), c.month);
  }

  EXPECT_EQ(VTBankCardItem::availableCardBands(),
            (std::vector<std::string>{"American Express", "Carte Blanche", "Diners Club", "Discover", "JCB", "Laser",
                                      "MasterCard", "UnionPay", "VISA"}));
}

TEST(ItemKindsTest, ExtraFieldsOfEachKind) {
  EXPECT_EQ(VTBankCardItem::possibleFieldNames(),
            (std::vector<std::string>{"issuingBank", "cardholderName", "billingAddress"}));
  EXPECT_EQ(VTBankCardItem::localizedFieldNameMap(),
            (std::map<std::string, std::string>{
                {"issuingBank", "Issuing Bank"}, {"cardholderName", "Cardholder Name"}, {"billingAddress", "Billing Address"}}));
  EXPECT_FALSE(VTBankCardItem::localizedFieldPlaceholderMap().has_value());
  EXPECT_TRUE(VTBankCardItem::isFieldAlwaysMultipleLines("billingAddress"));
  EXPECT_FALSE(VTBankCardItem::isFieldAlwaysMultipleLines("issuingBank"));

  EXPECT_EQ(VTBankAccountItem::possibleFieldNames(),
            (std::vector<std::string>{"swift", "iban", "routingNumber", "bankAddress"}));
  EXPECT_EQ(VTBankAccountItem::localizedFieldNameMap(),
            (std::map<std::string, std::string>{{"swift", "SWIFT Code"},
                                                {"iban", "IBAN"},
                                                {"routingNumber", "Routing Number"},
                                                {"bankAddress", "Bank Address"}}));
  EXPECT_TRUE(VTBankAccountItem::isFieldAlwaysMultipleLines("bankAddress"));

  EXPECT_EQ(VTSoftwareLicenseItem::possibleFieldNames(), (std::vector<std::string>{"version"}));
  EXPECT_EQ(VTSoftwareLicenseItem::localizedFieldNameMap(), (std::map<std::string, std::string>{{"version", "Version"}}));
  EXPECT_FALSE(VTSoftwareLicenseItem::isFieldAlwaysMultipleLines("version"));

  EXPECT_EQ(VTServerItem::possibleFieldNames(), (std::vector<std::string>{"sshAdditionalParameters"}));
  EXPECT_EQ(VTServerItem::localizedFieldNameMap(),
            (std::map<std::string, std::string>{{"sshAdditionalParameters", "SSH Additional Parameters"}}));
  EXPECT_EQ(VTServerItem::localizedFieldPlaceholderMap(),
            (std::map<std::string, std::string>{{"sshAdditionalParameters", "Multiline Parameters (ssh-config)"}}));
  EXPECT_TRUE(VTServerItem::isFieldAlwaysMultipleLines("sshAdditionalParameters"));

  // Kinds without a list, and a record in hand through its class.
  for (const VTItemClass* c : {&VTLoginItem::classInfo(), &VTPasswordItem::classInfo(), &VTIdentificationItem::classInfo(),
                               &VTSecureNoteItem::classInfo(), &VTItem::classInfo()}) {
    SCOPED_TRACE(c->className());
    EXPECT_FALSE(c->possibleFieldNames().has_value());
    EXPECT_FALSE(c->localizedFieldNameMap().has_value());
    EXPECT_FALSE(c->localizedFieldPlaceholderMap().has_value());
    EXPECT_FALSE(c->isFieldAlwaysMultipleLines("billingAddress"));
  }
  std::shared_ptr<VTItem> server = std::make_shared<VTServerItem>();
  EXPECT_EQ(server->itemClass().possibleFieldNames(), VTServerItem::possibleFieldNames());
}

TEST(ItemKindsTest, NestedRecordMaps) {
  VTItemCustomField field(std::string("PIN"), std::string("1234"), true);
  EXPECT_EQ(field.dictionary(), (orv::Map{{"title", "PIN"}, {"value", "1234"}, {"sensitive", true}}));
  EXPECT_EQ(VTItemCustomField::fromDictionary(field.dictionary()), field);
  EXPECT_EQ(VTItemCustomField().dictionary(), (orv::Map{{"sensitive", false}}));

  VTItemHistoryValue history(std::string("old"), 1600000000);
  EXPECT_EQ(history.dictionary(), (orv::Map{{"value", "old"}, {"voidDateTimestamp", orv::Value(std::int64_t{1600000000})}}));
  EXPECT_EQ(VTItemHistoryValue::fromDictionary(history.dictionary()), history);
  ASSERT_TRUE(history.voidDate().has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*history.voidDate()), 1600000000);
  EXPECT_FALSE(VTItemHistoryValue(std::nullopt, 0).voidDate().has_value());
  EXPECT_FALSE(VTItemHistoryValue(std::nullopt, -5).voidDate().has_value());
  EXPECT_TRUE(VTItemHistoryValue(std::nullopt, 1).voidDate().has_value());

  // The older form kept a date under "voidDate"; it reads as whole seconds, truncated toward zero.
  struct LegacyCase {
    orv::Date date;
    std::int64_t seconds;
  };
  for (const auto& c : {LegacyCase{{1500000000, 999999999}, 1500000000}, LegacyCase{{-2, 500000000}, -1},
                        LegacyCase{{0, 0}, 0}}) {
    VTItemHistoryValue legacy =
        VTItemHistoryValue::fromDictionary(orv::Map{{"value", "v"}, {"voidDate", c.date}, {"voidDateTimestamp", 7}});
    EXPECT_EQ(legacy.voidDateTimestamp(), c.seconds);
    EXPECT_EQ(legacy.value(), "v");
    EXPECT_FALSE(legacy.dictionary().contains("voidDate"));
  }

  VTAttachment attachment;
  attachment.setFileName(std::string("a.txt"));
  attachment.setUuid(std::string("UUID"));
  attachment.setFileSize(12);
  attachment.setFileModificationDate(1234);
  attachment.setSourcePath(std::string("/somewhere/a.txt"));
  EXPECT_EQ(attachment.dictionary(), (orv::Map{{"fileModificationDate", orv::Value(std::int64_t{1234})},
                                               {"fileSize", orv::Value(std::int64_t{12})},
                                               {"fileName", "a.txt"},
                                               {"uuid", "UUID"}}));
  VTAttachment read = VTAttachment::fromDictionary(attachment.dictionary());
  EXPECT_FALSE(read.sourcePath().has_value());
  read.setSourcePath(attachment.sourcePath());
  EXPECT_EQ(read, attachment);

  // A history entry nested in a record keeps its old form's time after a round trip.
  auto item = VTItem::deserializeFromDictionary(
      orv::Map{{"_type", "password"}, {"passwordHistories", orv::Array{orv::Map{{"value", "x"}, {"voidDate", orv::Date{42, 0}}}}}});
  EXPECT_EQ(item->jsonDictionaryForStore().get("passwordHistories"),
            orv::Value(orv::Array{orv::Map{{"value", "x"}, {"voidDateTimestamp", orv::Value(std::int64_t{42})}}}));
}

TEST(ItemKindsTest, AttachmentFromPath) {
  orv::test::TempDir dir;
  std::string path = (dir / "report 2024.pdf").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(1500, 'x');
  }
  struct timeval times[2] = {{1700000000, 0}, {1700000123, 750000}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);

  VTAttachment a = VTAttachment::attachmentWithPath(path);
  EXPECT_EQ(a.fileName(), "report 2024.pdf");
  EXPECT_EQ(a.fileSize(), 1500);
  EXPECT_EQ(a.fileModificationDate(), 1700000123);
  EXPECT_EQ(a.sourcePath(), path);
  ASSERT_TRUE(a.uuid().has_value());
  EXPECT_TRUE(orv::parseUUID(*a.uuid()).has_value());
  EXPECT_EQ(*a.uuid(), orv::uuidString(*orv::parseUUID(*a.uuid())));  // upper case
  EXPECT_NE(VTAttachment::attachmentWithPath(path).uuid(), a.uuid());

  // A file that is gone still gets a name and a UUID, with size and time 0.
  VTAttachment missing = VTAttachment::attachmentWithPath((dir / "gone.txt").string());
  EXPECT_EQ(missing.fileName(), "gone.txt");
  EXPECT_EQ(missing.fileSize(), 0);
  EXPECT_EQ(missing.fileModificationDate(), 0);
  EXPECT_TRUE(missing.uuid().has_value());

  VTFileInfo info = VTFileInfo::fileInfoWithDictionary(
      orv::Map{{kVTFileAttributeSize, 99}, {kVTFileAttributeModificationDate, orv::Date{-10, 1}}});
  EXPECT_EQ(info.fileSize(), 99);
  EXPECT_EQ(info.fileModificationDate(), -9);
  EXPECT_EQ(VTFileInfo::fileInfoWithDictionary(orv::Map{}).fileSize(), 0);
}

TEST(ItemKindsTest, DatabaseDescriptorMapKeepsDataAndDate) {
  VTModalDatabaseDescriptor descriptor;
  EXPECT_TRUE(descriptor.dictionary().empty());
  descriptor.setDatabaseUUID(std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  descriptor.setMasterKey(orv::SecretBytes(32, 0xAB));
  descriptor.setCreatedAt(orv::Date{1700000000, 123456000});
  orv::Map map = descriptor.dictionary();
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"databaseUUID", "masterKey", "createdAt"}));
  EXPECT_TRUE(map.get("masterKey").isData());
  EXPECT_TRUE(map.get("createdAt").isDate());
  EXPECT_EQ(VTModalDatabaseDescriptor::fromDictionary(map), descriptor);
  // Through MessagePack the key stays binary data and the time a date (to the nanosecond).
  std::optional<orv::Bytes> packed = QNMessagePackEncode(map);
  ASSERT_TRUE(packed.has_value());
  auto unpacked = QNMessagePackDecode(*packed);
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(VTModalDatabaseDescriptor::fromDictionary(unpacked->map()), descriptor);
  // Values of the wrong type are not taken.
  VTModalDatabaseDescriptor wrong = VTModalDatabaseDescriptor::fromDictionary(
      orv::Map{{"databaseUUID", 5}, {"masterKey", "text"}, {"createdAt", 1700000000}});
  EXPECT_EQ(wrong, VTModalDatabaseDescriptor());
  // The packed form as the store seals it, and the plain copy of the key in the map wiped afterwards.
  EXPECT_TRUE(QNMessagePackEncodeSecret(orv::Value(map)) == *packed);
  VTModalDatabaseDescriptor::wipeMasterKeyInDictionary(map);
  EXPECT_EQ(map.get("masterKey").data(), orv::Bytes(32, 0));
  EXPECT_EQ(map.get("databaseUUID"), orv::Value(std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF")));
}

TEST(ItemKindsTest, SecurityPolicies) {
  VTItemSecurityPolicy policy(true, VTVerificationMethod::biometrics, false);
  EXPECT_EQ(policy.dictionary(),
            (orv::Map{{"allowsAutoFill", true}, {"sensitiveFieldsVerification", 2}, {"revealedByDefault", false}}));
  EXPECT_EQ(VTItemSecurityPolicy::fromDictionary(policy.dictionary()), policy);

  EXPECT_EQ(VTItemSecurityPolicy::defaultPolicyForLevel(1, true),
            VTItemSecurityPolicy(false, VTVerificationMethod::biometrics, false));
  EXPECT_EQ(VTItemSecurityPolicy::defaultPolicyForLevel(1, false),
            VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false));
  EXPECT_EQ(VTItemSecurityPolicy::defaultPolicyForLevel(0, true),
            VTItemSecurityPolicy(true, VTVerificationMethod::none, false));
  EXPECT_EQ(VTItemSecurityPolicy::defaultPolicyForLevel(-1, false),
            VTItemSecurityPolicy(true, VTVerificationMethod::none, true));
}

TEST(ItemKindsTest, VerificationMethodsKeepTheirStoredNumbers) {
  using M = VTVerificationMethod;
  const auto stored = [](std::int64_t method) {
    return orv::Map{{"allowsAutoFill", false}, {"sensitiveFieldsVerification", method}, {"revealedByDefault", false}};
  };
  struct Known {
    std::int64_t stored;
    M method;
  };
  for (const Known c : {Known{0, M::none}, Known{1, M::masterPassword}, Known{2, M::biometrics}, Known{3, M::watch}}) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(VTVerificationMethodFromStored(c.stored), c.method);
    EXPECT_EQ(VTVerificationMethodToStored(c.method), c.stored);
    const VTItemSecurityPolicy policy = VTItemSecurityPolicy::fromDictionary(stored(c.stored));
    EXPECT_EQ(policy.sensitiveFieldsVerification(), c.method);
    EXPECT_EQ(policy.dictionary(), stored(c.stored));
  }
  // A number that names no method is refused, and a policy that holds one asks for the master password, never
  // nothing: also the numbers past 32 bits whose low half names a method.
  const std::int64_t past32Bits = std::int64_t{1} << 32;
  for (const std::int64_t unknown :
       {std::int64_t{-1}, std::int64_t{4}, std::int64_t{9}, std::int64_t{std::numeric_limits<std::int32_t>::min()},
        std::int64_t{std::numeric_limits<std::int32_t>::max()}, past32Bits, past32Bits + 3, -past32Bits}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(VTVerificationMethodFromStored(unknown), std::nullopt);
    const VTItemSecurityPolicy policy = VTItemSecurityPolicy::fromDictionary(stored(unknown));
    EXPECT_EQ(policy.sensitiveFieldsVerification(), M::masterPassword);
    EXPECT_EQ(policy.dictionary(), stored(1));
  }
}

TEST(ItemKindsTest, DisplayHelpers) {
  EXPECT_EQ(VTSecurityLevelDisplayName(-1), "Convenient");
  EXPECT_EQ(VTSecurityLevelDisplayName(0), "Moderate");
  EXPECT_EQ(VTSecurityLevelDisplayName(1), "High");
  EXPECT_FALSE(VTSecurityLevelDisplayName(2).has_value());
  EXPECT_FALSE(VTSecurityLevelDisplayName(-2).has_value());

  EXPECT_EQ(VTMaskedStringOfLength(0), "");
  EXPECT_EQ(VTMaskedStringOfLength(-3), "");
  EXPECT_EQ(VTMaskedStringOfLength(3), "\u2022\u2022\u2022");
  EXPECT_EQ(VTDefaultMaskString(), VTMaskedStringOfLength(12));
  EXPECT_EQ(VTDefaultMaskString().size(), 12u * 3u);  // twelve 3-byte bullets

  struct Case {
    const char* input;
    const char* output;
  };
  const Case cards[] = {
      {"378282246310005", "3782 822463 10005"},
      {"3782 8224 6310 005", "3782 822463 10005"},
      {"4111111111111111", "4111 1111 1111 1111"},
      {"12345", "1234 5"},
      {"123", "123"},
      {"1234", "1234"},
      {"12345678", "1234 5678"},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cards) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(VTFormatCardNumber(c.input), c.output);
  }

  const Case reversed[] = {{"a.b.c", "c.b.a"}, {"app.orvalo.Orvalo", "Orvalo.orvalo.app"}, {"plain", "plain"},
                           {"", ""},           {"a..b", "b..a"},                         {".a", "a."}};
  for (const auto& c : reversed) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(VTReverseDotComponents(c.input), c.output);
  }

  const Case titles[] = {
      {"mail.example.com", "Mail"},         {"example.com", "Example"},   {"localhost", "Localhost"},
      {"1password.com", "1password.com"},   {"Mail.example.com", "Mail.example.com"},
      {".example.com", ".example.com"},     {"", ""},                      {"élan.fr", "Élan"},
      {"-dash.org", "-dash.org"},
  };
  for (const auto& c : titles) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(VTTitleFromDomain(c.input), c.output);
  }
}
