// How single 1Password Interchange Format records become items (no store involved).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "importexport/VT1PasswordImport.h"
#include "kit/QNJSON.h"
#include "vault/VTItemKinds.h"

namespace {

// A fixed import time, so a default taken from it can be compared exactly.
constexpr std::int64_t kNow = 1700000000;

// Text that does not parse is reported and gives an empty map, so the calling test goes on to its
// own checks.
orv::Map record(const std::string& json) {
  auto value = QN_JSONObject(std::string_view(json));
  EXPECT_TRUE(value && value->isMap()) << json;
  return value ? value->map() : orv::Map();
}

// Maps one record and expects an item of exactly kind T. The cast alone would accept a derived
// class, so the kind is compared too. A mismatch only records a failure and may return null, which
// is why callers assert the result before using it. Pass out to see the rest of the mapping, such
// as its title and username, which is filled in even when the item is of the wrong kind.
template <typename T>
std::shared_ptr<T> mapped(const std::string& json, VT1PasswordRecordMapping* out = nullptr) {
  auto mapping = VT1PasswordMapRecord(record(json), kNow);
  if (out) *out = mapping;
  auto item = std::dynamic_pointer_cast<T>(mapping.item);
  EXPECT_TRUE(item && item->itemClass().kind() == T::classInfo().kind()) << json;
  return item;
}

TEST(OnePifMapping, SecureNoteTakesCommonFieldsAndUntitled) {
  auto note = mapped<VTSecureNoteItem>(
      R"({"uuid":"N1","typeName":"securenotes.SecureNote","createdAt":0,"updatedAt":1600000000,)"
      R"("trashed":true,"openContents":{"faveIndex":3},"secureContents":{"notesPlain":"my note"}})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->title(), "Untitled");
  EXPECT_EQ(note->notes(), "my note");
  EXPECT_EQ(note->importSourceUUID(), "N1");
  EXPECT_EQ(note->createdAt(), kNow);  // 0 becomes the import time
  EXPECT_EQ(note->updatedAt(), 1600000000);
  // A record in the trash becomes an archived item, so it is not lost on import.
  EXPECT_TRUE(note->archived());
  EXPECT_EQ(note->favIdx(), 3);
  // The mapping sets neither uuid nor tags; an item has both only after it has been imported into
  // a vault.
  EXPECT_FALSE(note->uuid());
  EXPECT_FALSE(note->tags());
}

TEST(OnePifMapping, CreditCardsMapTheirBrand) {
  struct Case {
    const char* type;
    std::optional<std::string> brand;
  };
  // Known codes become full brand names, an unknown code is kept as it is, and null leaves the
  // brand unset.
  const Case cases[] = {{R"("amex")", "American Express"}, {R"("mc")", "MasterCard"},
                        {R"("visa")", "VISA"},             {R"("laser")", "Laser"},
                        {R"("store-card")", "store-card"}, {"null", std::nullopt}};
  for (const auto& c : cases) {
    // The type carries its own quotes in the table, so that null can be put in as a JSON null and
    // not as the text "null".
    auto card = mapped<VTBankCardItem>(std::string(R"({"typeName":"wallet.financial.CreditCard","title":"Card",)") +
                                       R"("secureContents":{"ccnum":"4111 1111","cvv":123,"expiry_mm":"7",)" +
                                       R"("expiry_yy":2031,"type":)" + c.type + "}}");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->cardBrand(), c.brand) << c.type;
    EXPECT_EQ(card->cardType(), "Credit Card");
    // The card number keeps its space. The code 123 and the year 2031 are JSON numbers in the
    // record and come out as text.
    EXPECT_EQ(card->cardNumber(), "4111 1111");
    EXPECT_EQ(card->cardVerificationCode(), "123");
    EXPECT_EQ(card->cardExpiryDateMonth(), "7");
    EXPECT_EQ(card->cardExpiryDateYear(), "2031");
  }
}

TEST(OnePifMapping, PasswordPrefersTheSecurePasswordOverFields) {
  // With the password given both directly and as a field, the direct one wins.
  auto item = mapped<VTPasswordItem>(
      R"({"typeName":"passwords.Password","title":"P","secureContents":{"password":"direct",)"
      R"("fields":[{"designation":"password","value":"from-field"}]}})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->password(), "direct");
  auto fromField = mapped<VTPasswordItem>(
      R"({"typeName":"passwords.Password","secureContents":{"fields":[)"
      R"({"designation":"password","value":"first"},{"designation":"password","value":"last"}]}})");
  ASSERT_TRUE(fromField);
  // Among several fields with the same designation, the last one counts.
  EXPECT_EQ(fromField->password(), "last");
}

TEST(OnePifMapping, BankAccountTakesTextAndNonEmptyExtraFields) {
  // The number 12345678 becomes text for the main field accountNo, but the extra fields take only
  // non-empty text: the empty iban and the numeric swift are both left out.
  auto account = mapped<VTBankAccountItem>(
      R"({"typeName":"wallet.financial.BankAccountUS","title":"Bank","secureContents":{"owner":"Ann",)"
      R"("bankName":"First","accountNo":12345678,"telephonePin":"0042","routingNo":"021000021",)"
      R"("iban":"","swift":7,"branchAddress":"1 Main St"}})");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->nameOnAccount(), "Ann");
  EXPECT_EQ(account->bankName(), "First");
  EXPECT_EQ(account->accountNumber(), "12345678");
  EXPECT_EQ(account->pin(), "0042");
  ASSERT_TRUE(account->otherFields());
  // The extras change their names on the way: routingNo becomes routingNumber and branchAddress
  // becomes bankAddress.
  EXPECT_EQ(*account->otherFields(), (orv::Map{{"routingNumber", "021000021"}, {"bankAddress", "1 Main St"}}));

  auto bare = mapped<VTBankAccountItem>(R"({"typeName":"wallet.financial.BankAccount","secureContents":{}})");
  ASSERT_TRUE(bare);
  // With no extras the map is unset, not empty.
  EXPECT_FALSE(bare->otherFields());
}

TEST(OnePifMapping, SoftwareLicenceTakesKeyOwnerAndVersion) {
  auto license = mapped<VTSoftwareLicenseItem>(
      R"({"typeName":"wallet.computer.License","title":"Tool","secureContents":{"reg_code":"AAAA-BBBB",)"
      R"("reg_name":"Ann","product_version":"2.1"}})");
  ASSERT_TRUE(license);
  EXPECT_EQ(license->key(), "AAAA-BBBB");
  EXPECT_EQ(license->licensedTo(), "Ann");
  // The version has no field of its own in the item, so it goes into otherFields; key and owner
  // have theirs.
  EXPECT_EQ(license->otherFields(), (orv::Map{{"version", "2.1"}}));
}

TEST(OnePifMapping, LoginsAreRecognisedByKindOrCredentials) {
  VT1PasswordRecordMapping mapping;
  // The kind webforms.WebForm makes a login even without any credentials, and the missing ones
  // stay unset.
  auto webForm = mapped<VTLoginItem>(R"({"typeName":"webforms.WebForm","title":"Empty"})", &mapping);
  ASSERT_TRUE(webForm);
  EXPECT_FALSE(webForm->username());
  EXPECT_FALSE(webForm->password());
  EXPECT_FALSE(mapping.username);

  // A kind with no mapping of its own still becomes a login when its fields hold a user name. As
  // with passwords, the last value wins, in the item and in the mapping alike.
  auto other = mapped<VTLoginItem>(
      R"({"typeName":"wallet.membership.Membership","title":"Club","secureContents":{"fields":[)"
      R"({"designation":"username","value":"ann"},{"designation":"username","value":"ann2"}]}})",
      &mapping);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->username(), "ann2");
  EXPECT_EQ(mapping.username, "ann2");

  // An identity, an empty record and a passport with an empty field list have neither a known kind
  // nor credentials, so no item is made.
  for (const char* json : {R"({"typeName":"identities.Identity","title":"Me"})", R"({})",
                           R"({"typeName":"wallet.government.Passport","secureContents":{"fields":[]}})"}) {
    auto unknown = VT1PasswordMapRecord(record(json), kNow);
    EXPECT_FALSE(unknown.item) << json;
  }
  auto identity = VT1PasswordMapRecord(record(R"({"typeName":"identities.Identity","title":"Me"})"), kNow);
  // The title is set even without an item, so that a skipped record can still be named, as in
  // "Skip unknown item: Me".
  EXPECT_EQ(identity.title, "Me");
  EXPECT_EQ(VT1PasswordMapRecord(orv::Map(), kNow).title, "Untitled");
}

TEST(OnePifMapping, LoginDomainsComeFromLocationAndURLs) {
  VT1PasswordRecordMapping mapping;
  auto login = mapped<VTLoginItem>(
      R"({"typeName":"webforms.WebForm","location":"https://www.example.com/login#x#y",)"
      R"("secureContents":{"URLs":[{"url":"https://mail.example.co.uk/"},{"label":"none"},)"
      R"({"url":"accounts.example.org"},{"url":"http://www.example.com"},{"url":"not a host"}],)"
      R"("fields":[{"designation":"password","value":"pw"}]}})",
      &mapping);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->domains(), (std::vector<std::string>{"example.com", "example.co.uk", "mail.example.co.uk",
                                                        "accounts.example.org"}));
  EXPECT_EQ(login->password(), "pw");
  EXPECT_EQ(login->title(), "example.com");  // no title: the first domain
  EXPECT_EQ(mapping.title, "example.com");

  // A location can be a bare host name, and a title in the record is kept in favour of the domain.
  auto titled = mapped<VTLoginItem>(R"({"typeName":"webforms.WebForm","title":"Mine","location":"example.net"})");
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title(), "Mine");
  EXPECT_EQ(titled->domains(), std::vector<std::string>{"example.net"});

  auto noDomain = mapped<VTLoginItem>(R"({"typeName":"webforms.WebForm"})");
  ASSERT_TRUE(noDomain);
  // With neither title nor domain the name falls back to "Untitled", and the domain list is unset,
  // not empty.
  EXPECT_EQ(noDomain->title(), "Untitled");
  EXPECT_FALSE(noDomain->domains());
}

TEST(OnePifMapping, OneTimePasswordFromSections) {
  struct Case {
    const char* sections;
    std::optional<std::string> otp;
  };
  // A value that is already an otpauth URL is taken unchanged, whatever its field is called and
  // whatever the case of its scheme. A bare secret counts only in a field named like TOTP_1; its
  // spaces are removed and its case is kept, so "jbsw y3dp ehpk 3pxp" becomes "jbakq3syrdoz7pza".
  // The number 18 is not text, and "other" is not such a name, so that case finds nothing.
  const Case cases[] = {
      {R"([{"fields":[{"n":"x","v":"OTPAUTH://totp/a?secret=JBSWY3DP"}]}])", "OTPAUTH://totp/a?secret=JBSWY3DP"},
      {R"([{"fields":[{"n":"TOTP_1","v":"jbsw y3dp ehpk 3pxp"}]}])",
       "otpauth://totp/1password-1pif?secret=jbakq3syrdoz7pza"},
      // A value that is not Base32 is passed over; the search goes on.
      {R"([{"fields":[{"n":"TOTP_1","v":"not base32!"}]},{"fields":[{"n":"TOTP_2","v":"JBSWY3DP"}]}])",
       "otpauth://totp/1password-1pif?secret=JBSWY3DP"},
      {R"([{"fields":[{"n":"TOTP_1","v":18}, {"n":"other","v":"JBSWY3DP"}]}])", std::nullopt},
      {R"([{"title":"no fields"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sections = QN_JSONObject(std::string_view(c.sections));
    ASSERT_TRUE(sections);
    EXPECT_EQ(VT1PasswordOTPFromSections(*sections), c.otp) << c.sections;
  }
  // The same search through a whole record: the sections are found inside secureContents, and the
  // result lands in the login's otpURL.
  auto login = mapped<VTLoginItem>(
      R"({"typeName":"webforms.WebForm","secureContents":{"sections":[{"fields":[{"n":"TOTP_a","v":"JBSWY3DP"}]}]}})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->otpURL(), "otpauth://totp/1password-1pif?secret=JBSWY3DP");
}

}  // namespace
