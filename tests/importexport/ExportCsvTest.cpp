// The per-kind and the Safari-style CSV exports.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "importexport/RDVCSVSerialization.h"
#include "importexport/VTStore+Export.h"
#include "vault/StoreTestSupport.h"

namespace {

using Records = RDVCSVSerialization::Records;

// Holds what an export completion was given, so a test can check it after the call is over. At
// most one of error and data is expected to be set.
struct CSVOutcome {
  std::optional<orv::Error> error;
  std::optional<orv::Bytes> data;
  // Must be sampled inside the completion. Once the result is handed back, the code runs on the
  // test's own thread and the answer would be about that thread.
  bool onStoreQueue = false;
};

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and a newly created vault.
class ExportCsvTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = vault_test::createVault((dir_ / "Main.orvalodb").string(), key_); }

  // Turns the asynchronous export into a blocking call: get() waits until the completion has
  // filled the promise. The locals captured by reference therefore outlive their use, but a
  // completion that is never called would hang the test, and a second call would make set_value
  // throw.
  CSVOutcome perKind(const std::vector<std::shared_ptr<VTItem>>& items, const VTItemClass& kind) {
    std::promise<CSVOutcome> promise;
    exportItems(store_, items, kind, [&](const std::optional<orv::Error>& error, const std::optional<orv::Bytes>& data) {
      promise.set_value({error, data, store_->isOnSelfDispatchQueue()});
    });
    return promise.get_future().get();
  }
  // The exportItems overload without a kind selects the Safari layout; the waiting works as in
  // perKind.
  CSVOutcome safari(const std::vector<std::shared_ptr<VTItem>>& items) {
    std::promise<CSVOutcome> promise;
    exportItems(store_, items, [&](const std::optional<orv::Error>& error, const std::optional<orv::Bytes>& data) {
      promise.set_value({error, data, store_->isOnSelfDispatchQueue()});
    });
    return promise.get_future().get();
  }
  // Parses the bytes with the project's own CSV reader, so callers compare field values rather
  // than quoting. If parsing fails, the test is marked failed and an empty list is returned, which
  // the callers' size checks catch before they index into it.
  static Records read(const orv::Bytes& data) {
    auto records = RDVCSVSerialization::CSVRecordsWithData(data, RDVCSVSerialization::kUTF8StringEncoding, 0);
    EXPECT_TRUE(records);
    return records ? *records : Records();
  }

  // Members are destroyed in reverse order, so the fixture drops its store pointer before the
  // temporary folder under it goes away. Keep the folder declared first.
  orv::test::TempDir dir_;
  vault_test::TestKey key_;
  std::shared_ptr<VTStore> store_;
};

TEST_F(ExportCsvTest, PerKindLoginColumnsAndValueForms) {
  auto login = std::make_shared<VTLoginItem>();
  login->setUuid("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  // The comma and the quotes force quoting in the CSV; the title must come back unchanged when the
  // record is read.
  login->setTitle("Mail, \"work\"");
  login->setUsername("ann");
  login->setPassword("pw");
  login->setDomains(std::vector<std::string>{"example.com", "example.org"});
  login->setTags(std::vector<std::string>{"work", "mail"});
  login->setCreatedAt(1600000000);
  login->setUpdatedAt(1600000001);
  login->setNotes("line one\nline two");
  // Deliberately not in alphabetical order: the expected field "b=2;a=1;" shows that entries keep
  // their insertion order.
  login->setOtherFields(orv::Map{{"b", "2"}, {"a", "1"}});
  login->setPasswordHistories(std::vector<VTItemHistoryValue>{VTItemHistoryValue("old", 1500000000)});
  // This flag has no column in the header below, so setting it must not add a field to the row.
  login->setDisableAutoFill(true);
  auto bare = std::make_shared<VTLoginItem>();  // every optional field missing
  auto note = std::make_shared<VTSecureNoteItem>();
  note->setTitle("Note");

  auto outcome = perKind({login, bare, note}, VTLoginItem::classInfo());
  ASSERT_TRUE(outcome.data);
  EXPECT_TRUE(outcome.onStoreQueue);
  const std::string text = orv::stringFromBytes(*outcome.data);
  // Line breaks separate records but do not end the last one.
  EXPECT_FALSE(text.ends_with("\r\n"));

  const Records records = read(*outcome.data);
  // One header and three items. The line break inside the login's notes must not count as a record
  // end, or there would be five.
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::string> header{"createdAt", "domains",           "notes", "otherFields", "otpURL",  "password",
                                        "passwordHistories", "tags", "title", "updatedAt", "username"};
  // The literal list pins the column names and their order; the next check ties the same header to
  // what the class itself reports.
  EXPECT_EQ(records[0], header);
  EXPECT_EQ(records[0], VTLoginItem::csvDataFields());
  // Lists are joined with semicolons between values, as in "work;mail", while dictionary entries
  // each end with one. A history value is written like a dictionary, wrapped in braces.
  EXPECT_EQ(records[1], (std::vector<std::string>{"1600000000", "example.com;example.org", "line one\nline two",
                                                  "b=2;a=1;", "", "pw", "{value=old;voidDateTimestamp=1500000000;}",
                                                  "work;mail", "Mail, \"work\"", "1600000001", "ann"}));
  // Missing values are empty; integers are always present.
  EXPECT_EQ(records[2], (std::vector<std::string>{"0", "", "", "", "", "", "", "", "", "0", ""}));
  // An item of another kind is not compared with the kind: its missing keys give empty fields.
  EXPECT_EQ(records[3], (std::vector<std::string>{"0", "", "", "", "", "", "", "", "Note", "0", ""}));
}

TEST_F(ExportCsvTest, PerKindOfOtherKindsAndOfNoItems) {
  auto account = std::make_shared<VTBankAccountItem>();
  account->setBankName("First");
  account->setOtherFields(orv::Map{{"iban", "DE00"}, {"swift", "ABC"}});
  auto outcome = perKind({account}, VTBankAccountItem::classInfo());
  ASSERT_TRUE(outcome.data);
  const Records records = read(*outcome.data);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], VTBankAccountItem::csvDataFields());
  const auto& columns = records[0];
  // Looks up a field by its header name, so the test does not depend on column positions. An
  // unknown name would give columns.size(), which is past the end of the row.
  const auto column = [&](const std::string& key) {
    return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), key) - columns.begin());
  };
  EXPECT_EQ(records[1][column("bankName")], "First");
  EXPECT_EQ(records[1][column("otherFields")], "iban=DE00;swift=ABC;");

  // No items is not an error: the result holds the header record alone.
  auto empty = perKind({}, VTServerItem::classInfo());
  ASSERT_TRUE(empty.data);
  EXPECT_EQ(read(*empty.data), Records{VTServerItem::csvDataFields()});
}

TEST_F(ExportCsvTest, SafariLayoutHasOnlyLogins) {
  auto login = std::make_shared<VTLoginItem>();
  login->setTitle("Shop");
  login->setUsername("ann");
  login->setPassword("pw,1");
  login->setDomains(std::vector<std::string>{"shop.example.com", "example.org"});
  login->setOtpURL("otpauth://totp/x?secret=JBSWY3DP");
  auto untitled = std::make_shared<VTLoginItem>();  // no title, no domain
  untitled->setPassword("p2");
  auto note = std::make_shared<VTSecureNoteItem>();
  note->setTitle("Note");
  auto password = std::make_shared<VTPasswordItem>();  // a password item is not a login
  password->setPassword("p3");

  auto outcome = safari({login, note, untitled, password});
  ASSERT_TRUE(outcome.data);
  EXPECT_TRUE(outcome.onStoreQueue);
  // Compares raw text here, because quoting and line ends are part of the layout. Only the
  // password with a comma is quoted, and the untitled login still has five fields: ",,,p2," is
  // three empty ones, the password and an empty OTPAuth.
  EXPECT_EQ(orv::stringFromBytes(*outcome.data),
            "Title,Url,Username,Password,OTPAuth\r\n"
            "Shop,https://shop.example.com,ann,\"pw,1\",otpauth://totp/x?secret=JBSWY3DP\r\n"
            ",,,p2,");

  // With every item filtered out, the header is still written, without a line break after it.
  auto noteOnly = safari({note});
  ASSERT_TRUE(noteOnly.data);
  EXPECT_EQ(orv::stringFromBytes(*noteOnly.data), "Title,Url,Username,Password,OTPAuth");
}

TEST_F(ExportCsvTest, WriterErrorReachesTheCompletion) {
  // A text that is not UTF-8 cannot be written: both layouts hand the writer's error over, and no bytes.
  auto login = std::make_shared<VTLoginItem>();
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it, so the title is
  // invalid.
  login->setTitle("Caf\xE9");
  login->setPassword("pw");
  // Both exports have finished before the loop body first runs, as the list is built up front.
  for (const CSVOutcome& outcome : {perKind({login}, VTLoginItem::classInfo()), safari({login})}) {
    EXPECT_FALSE(outcome.data);
    EXPECT_TRUE(outcome.onStoreQueue);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, RDVCSVErrorDomain);
    EXPECT_EQ(outcome.error->code, RDVCSVErrorUnencodableString);
  }
}

TEST(ExportCsvFieldString, DictionaryEntriesInOrder) {
  // An empty dictionary gives an empty field, not a lone semicolon.
  EXPECT_EQ(csvFieldString(orv::Map()), "");
  // A nested list is joined with semicolons too, so "list=x;2;" is the values x and 2 followed by
  // the semicolon that ends the entry.
  EXPECT_EQ(csvFieldString(orv::Map{{"z", "last"}, {"a", 5}, {"list", orv::Array{"x", 2}}}),
            "z=last;a=5;list=x;2;");
}

}  // namespace
