// Backup archives on their own: the zip round trip of a vault folder (read back by Python's zipfile as the
// independent reader), the names and labels, the retention rule on a table of dates in a fixed time zone,
// the archive check, archives whose entries would leave the target folder, and a restore killed at each
// of its steps, which must leave a vault that opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNData.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTBackup.h"
#include "vault/VTStore.h"

using namespace orv;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Sets TZ for the test and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sets an environment variable for the test and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

system_clock::time_point at(std::int64_t seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }

// Local time to Unix seconds in the current time zone.
std::int64_t localSeconds(int year, int month, int day, int hour = 12, int minute = 0) {
  std::tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::string backupName(std::int64_t seconds, const std::string& label = "Regular") {
  return VTBackup::filenameWithDate(at(seconds)) + "-" + label + ".orvalobackup";
}

// Every file below the folder with its bytes.
std::map<std::string, Bytes> treeOf(const std::string& folder) {
  std::map<std::string, Bytes> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string rel = fs::relative(entry.path(), folder).generic_string();
    if (entry.is_directory()) {
      tree[rel + "/"] = {};
    } else {
      tree[rel] = *readFile(entry.path().string());
    }
  }
  return tree;
}

// A vault made with a ready key, with two attachment files, an icon and an empty folder.
struct VaultFixture {
  test::TempDir dir;
  vault_test::TestKey key;
  std::string vault = (dir / "Main.orvalodb").string();
  std::string title;

  explicit VaultFixture(const std::string& recordTitle = "first") : title(recordTitle) {
    auto store = vault_test::createVault(vault, key);
    store->addItem(vault_test::makeLogin(title));
    store->saveTrunk();
    store->lock();
    fs::create_directories(vault + "/Attachments");
    fs::create_directories(vault + "/Icons");
    EXPECT_TRUE(writeFileAtomically(vault + "/Attachments/A1", securityRandomDataWithLength(70000)));
    EXPECT_TRUE(writeFileAtomically(vault + "/Attachments/A2", Bytes(100, 'x')));
    EXPECT_TRUE(writeFileAtomically(vault + "/Icons/0123456789abcdef0123456789abcdef", Bytes(10, 'i')));
    fs::create_directories(vault + "/Empty");
  }
};

// The titles of the records of the vault at the path, opened with the key; nullopt when it does not open.
std::optional<std::set<std::string>> titlesOf(const std::string& vault, const Bytes& key) {
  auto store = vault_test::storeAt(vault);
  if (!store->loadDatabaseWithError()) return std::nullopt;
  if (!vault_test::unlockWithKey(store, key).ok()) return std::nullopt;
  std::set<std::string> titles;
  for (const auto& item : store->allItems()) titles.insert(item->title().value_or(""));
  return titles;
}

// Python's zipfile checks every CRC and lists the names, one a line; status 0 when the archive is sound.
std::string pythonZipNames(const std::string& archive, int* status) {
  return test::runCommand(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(\"\\n\".join(sorted(z.namelist())))' " +
          test::shellQuote(archive),
      status);
}

// An archive written by Python with the given entries (name -> content; a content of "<link>" makes a
// symbolic-link entry pointing at "/tmp").
std::string pythonZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], \"w\")\n";
  for (const auto& [name, content] : entries) {
    if (content == "<link>") {
      script += "i = zipfile.ZipInfo(\"" + name + "\")\ni.create_system = 3\ni.external_attr = 0o120777 << 16\n"
                "z.writestr(i, \"/tmp\")\n";
    } else {
      script += "z.writestr(\"" + name + "\", \"" + content + "\")\n";
    }
  }
  script += "z.close()\n";
  int status = -1;
  test::runCommand("python3 -c " + test::shellQuote(script) + " " + test::shellQuote(path), &status);
  EXPECT_EQ(status, 0);
  return path;
}

}  // namespace

TEST(BackupArchive, ZipRoundTripIsReadByPythonAndUnpacksByteForByte) {
  VaultFixture f;
  test::TempDir out;
  std::string archive = (out / "1-backup.orvalobackup").string();
  ASSERT_TRUE(VTBackup::zipFolder(f.vault, archive).ok());
  // Nothing but the finished archive is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);

  int status = -1;
  std::string names = pythonZipNames(archive, &status);
  ASSERT_EQ(status, 0) << names;
  for (const char* expected : {"Index", "Trunk", "Metadata/0", "Metadata/63", "Attachments/A1", "Empty/",
                               "Icons/0123456789abcdef0123456789abcdef"})
    EXPECT_NE(names.find(std::string(expected) + "\n"), std::string::npos) << expected;
  EXPECT_EQ(names.find("Main.orvalodb"), std::string::npos) << "paths are relative to the vault folder";

  std::string unpacked = (out / "unpacked").string();
  ASSERT_TRUE(VTBackup::unzipArchive(archive, unpacked).ok());
  EXPECT_TRUE(treeOf(unpacked) == treeOf(f.vault));
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(unpacked));
  EXPECT_EQ(titlesOf(unpacked, f.key.key), std::set<std::string>{"first"});

  // Python's own archive unpacks too.
  std::string pythonArchive = pythonZip((out / "py.zip").string(), {{"Index", "abc"}, {"Sub/File", "def"}});
  ASSERT_TRUE(VTBackup::unzipArchive(pythonArchive, (out / "py").string()).ok());
  EXPECT_EQ(readFile((out / "py/Sub/File").string()), Bytes({'d', 'e', 'f'}));
}

// minizip alone creates the archive 0666 less the umask: under the usual 022 every user could read the backup.
TEST(BackupArchive, ArchiveIsPrivateWhateverTheUmask) {
  VaultFixture f;
  test::TempDir out;
  std::string archive = (out / "1-backup.orvalobackup").string();
  const mode_t previous = ::umask(022);
  const bool zipped = VTBackup::zipFolder(f.vault, archive).ok();
  ::umask(previous);
  ASSERT_TRUE(zipped);
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string unpacked = (out / "unpacked").string();
  ASSERT_TRUE(VTBackup::unzipArchive(archive, unpacked).ok());
  EXPECT_TRUE(treeOf(unpacked) == treeOf(f.vault));
}

TEST(BackupArchive, NamesDatesAndLabels) {
  ScopedTimeZone zone("Europe/Berlin");
  // 2023-11-14 22:13:20 UTC is 23:13:20 in Berlin.
  EXPECT_EQ(VTBackup::filenameWithDate(at(1700000000)), "1700000000-2023-11-14-231320");

  test::TempDir dir;
  struct Case {
    std::string name;
    bool listed;
    std::int64_t seconds;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"1700000000-2023-11-14-231320-Regular.orvalobackup", true, 1700000000, "Regular"},
      {"1700000001-2023-11-14-231321-BeforeChangeSync.orvalobackup", true, 1700000001, "BeforeChangeSync"},
      {"1700000002-2023-11-14-231322-Before-Mine.orvalobackup", true, 1700000002, std::nullopt},
      {"1700000003.orvalobackup", true, 1700000003, std::nullopt},
      {"notes.txt", false, 0, std::nullopt},
      {".1700000004-2023-11-14-231324-Regular.orvalobackup.partial", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(writeFileAtomically((dir / c.name).string(), Bytes(5, 'z')));
    auto archive = VTBackupArchive::archiveWithPath((dir / c.name).string());
    ASSERT_EQ(archive.has_value(), c.listed) << c.name;
    if (!archive) continue;
    EXPECT_EQ(archive->date().seconds, c.seconds) << c.name;
    EXPECT_EQ(archive->label(), c.label) << c.name;
    EXPECT_EQ(archive->size(), 5) << c.name;
    EXPECT_EQ(archive->fullPath(), (dir / c.name).string());
  }
}

TEST(BackupArchive, RetentionOnATableOfDates) {
  ScopedTimeZone zone("Europe/Berlin");
  const std::int64_t now = localSeconds(2024, 6, 15, 18);  // a Saturday
  const std::int64_t day = 86400;

  struct Case {
    std::string what;
    std::int64_t now;
    std::vector<std::string> names;
    std::set<std::string> removed;
    bool today;
  };
  std::vector<Case> cases;

  {  // Ten entries or fewer: nothing goes, however old.
    Case c{"ten old backups in one week", now, {}, {}, false};
    for (int i = 0; i < 10; ++i) c.names.push_back(backupName(localSeconds(2023, 1, 4, 8 + i)));
    cases.push_back(c);
  }
  {  // 30 daily backups: today and the 7 days before stay, older ones keep the newest of each week.
    Case c{"thirty daily backups", now, {}, {}, true};
    for (int i = 0; i < 30; ++i) c.names.push_back(backupName(localSeconds(2024, 6, 15, 9) - i * day));
    // Days 8 to 29 back are 2024-06-07 (Friday) down to 2024-05-17 (Friday). Weeks run Sunday to Saturday:
    // of 06-02..06-07 the newest (06-07) stays, of 05-26..06-01 06-01, of 05-19..05-25 05-25, of 05-17..05-18
    // 05-18.
    std::set<int> keptOld = {8, 14, 21, 28};
    for (int i = 8; i < 30; ++i)
      if (!keptOld.count(i)) c.removed.insert(backupName(localSeconds(2024, 6, 15, 9) - i * day));
    cases.push_back(c);
  }
  {  // 26 weekly backups beyond the kept days: the two oldest weeks go.
    Case c{"twenty-six weeks", now, {}, {}, false};
    for (int i = 0; i < 26; ++i) c.names.push_back(backupName(localSeconds(2024, 6, 1, 9) - i * 7 * day));
    c.removed = {backupName(localSeconds(2024, 6, 1, 9) - 24 * 7 * day),
                 backupName(localSeconds(2024, 6, 1, 9) - 25 * 7 * day)};
    cases.push_back(c);
  }
  {  // A stray file counts toward N: ten backups of one old week plus notes.txt lose only one backup.
    Case c{"notes.txt counts", now, {"notes.txt"}, {}, false};
    for (int i = 0; i < 10; ++i) c.names.push_back(backupName(localSeconds(2023, 1, 4, 8 + i)));
    // The delete list holds the nine older ones newest first; removal takes from its end: the oldest.
    c.removed = {backupName(localSeconds(2023, 1, 4, 8))};
    cases.push_back(c);
  }
  {  // Labels play no part; a backup of today is noticed whatever its label.
    Case c{"labels", now, {backupName(localSeconds(2024, 6, 15, 7), "BeforeRestore")}, {}, true};
    cases.push_back(c);
  }
  {  // Summer time began on 2024-03-31: T0 minus k days misses the local midnights before it by an hour, so
     // the backups of 03-25 to 03-31 fall under the weekly rule (only 04-01 and today stay as kept days).
    std::int64_t dstNow = localSeconds(2024, 4, 2, 12);
    Case c{"daylight saving", dstNow, {}, {}, true};
    c.names.push_back(backupName(localSeconds(2024, 3, 31, 8)));
    c.names.push_back(backupName(localSeconds(2024, 3, 31, 20)));
    for (int d = 1; d <= 2; ++d) c.names.push_back(backupName(localSeconds(2024, 4, d, 9)));
    for (int d = 25; d <= 30; ++d) c.names.push_back(backupName(localSeconds(2024, 3, d, 9)));
    for (int i = 0; i < 6; ++i) c.names.push_back("notes-" + std::to_string(i) + ".txt");
    // Week 03-31..04-06 keeps 03-31 20:00; week 03-24..03-30 keeps 03-30.
    c.removed = {backupName(localSeconds(2024, 3, 31, 8))};
    for (int d = 25; d <= 29; ++d) c.removed.insert(backupName(localSeconds(2024, 3, d, 9)));
    cases.push_back(c);
  }
  {  // The last days of December and the first days of January share one week: one keeper for both.
    Case c{"week across the new year", now, {}, {}, false};
    c.names.push_back(backupName(localSeconds(2023, 12, 31, 9)));  // a Sunday
    c.names.push_back(backupName(localSeconds(2024, 1, 2, 9)));
    for (int i = 0; i < 9; ++i) c.names.push_back("notes-" + std::to_string(i) + ".txt");
    c.removed = {backupName(localSeconds(2023, 12, 31, 9))};
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    auto result = VTBackup::retentionPass(c.names, at(c.now));
    std::set<std::string> removed(result.toRemove.begin(), result.toRemove.end());
    EXPECT_EQ(removed, c.removed) << c.what;
    EXPECT_EQ(removed.size(), result.toRemove.size()) << c.what;
    EXPECT_EQ(result.backupOfTodayExists, c.today) << c.what;
  }
  EXPECT_EQ(VTBackup::weekKey(localSeconds(2023, 12, 31)), VTBackup::weekKey(localSeconds(2024, 1, 6)));
  EXPECT_NE(VTBackup::weekKey(localSeconds(2024, 1, 6)), VTBackup::weekKey(localSeconds(2024, 1, 7)));
}

TEST(BackupArchive, VerifyAnswersForTheVaultInside) {
  VaultFixture f;
  test::TempDir out;
  // A private temporary folder, so that only verify's own folders can show up in it.
  test::TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.str());
  auto count = [&] { return std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()); };
  VTBackupArchive good;
  good.setFullPath((out / "good.orvalobackup").string());
  ASSERT_TRUE(VTBackup::zipFolder(f.vault, good.fullPath()).ok());

  VTBackupArchive noVault;
  noVault.setFullPath(pythonZip((out / "novault.orvalobackup").string(), {{"readme.txt", "hello"}}));
  VTBackupArchive notZip;
  notZip.setFullPath((out / "notzip.orvalobackup").string());
  EXPECT_TRUE(writeFileAtomically(notZip.fullPath(), Bytes(100, 'n')));

  auto before = count();
  EXPECT_TRUE(good.verify());
  EXPECT_FALSE(noVault.verify());
  EXPECT_FALSE(notZip.verify());
  EXPECT_EQ(count(), before) << "verify leaves no temporary folder behind";
}

TEST(BackupArchive, EntriesLeavingTheFolderAreRefusedAndTheVaultStays) {
  VaultFixture f;
  test::TempDir out;
  const auto original = treeOf(f.vault);
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"parent", {{"Index", "x"}, {"../escaped", "evil"}}},
      {"nested parent", {{"Metadata/../../escaped", "evil"}}},
      {"absolute", {{"/tmp/escaped-orvalo-test", "evil"}}},
      {"backslash", {{"..\\escaped", "evil"}}},
      {"link", {{"Attachments", "<link>"}, {"Attachments/escaped", "evil"}}},
      {"duplicate", {{"Index", "a"}, {"Index", "b"}}},
  };
  std::string staging = (out / "staging").string();
  for (const auto& c : cases) {
    std::string archive = pythonZip((out / (c.what + ".zip")).string(), c.entries);
    EXPECT_FALSE(VTBackup::unzipArchive(archive, (out / ("into-" + c.what)).string()).ok()) << c.what;
    auto result = VTBackup::replaceVaultWithArchive(archive, f.vault, staging);
    EXPECT_TRUE(result.error) << c.what;
    EXPECT_TRUE(treeOf(f.vault) == original) << c.what;
    EXPECT_FALSE(fs::exists(staging)) << c.what;
  }
  EXPECT_FALSE(fs::exists(out / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/escaped-orvalo-test"));

  // A damaged entry (CRC mismatch) is refused as well.
  std::string archive = (out / "good.zip").string();
  ASSERT_TRUE(VTBackup::zipFolder(f.vault, archive).ok());
  auto bytes = *readFile(archive);
  auto pos = std::search(bytes.begin(), bytes.end(), std::begin("Attachments/A2"), std::end("Attachments/A2") - 1);
  ASSERT_NE(pos, bytes.end());
  // The stored content of A2 ("x" * 100) follows the name in its local header; flip a byte of it.
  bytes[static_cast<std::size_t>(pos - bytes.begin()) + 16] ^= 0x55;
  EXPECT_TRUE(writeFileAtomically(archive, bytes));
  EXPECT_TRUE(VTBackup::replaceVaultWithArchive(archive, f.vault, staging).error);
  EXPECT_TRUE(treeOf(f.vault) == original);

  // A damaged deflate stream that ends early (before the CRC check would run) is caught by its size.
  std::string deflated = (out / "deflated.zip").string();
  int status = -1;
  test::runCommand("python3 -c " +
                       test::shellQuote("import sys, zipfile\n"
                                        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                        "z.writestr('Index', 'x' * 100)\nz.close()\n") +
                       " " + test::shellQuote(deflated),
                   &status);
  ASSERT_EQ(status, 0);
  bytes = *readFile(deflated);
  // Local header (30 bytes) and the name "Index", then the deflated data: this flip of its third byte
  // makes the stream end after 4 of the 100 bytes.
  bytes[30 + 5 + 2] ^= 0x55;
  EXPECT_TRUE(writeFileAtomically(deflated, bytes));
  EXPECT_FALSE(VTBackup::unzipArchive(deflated, (out / "deflated").string()).ok());
}

// The total size of the files below the folder (0 when it is missing).
std::uint64_t bytesBelow(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) total += it->file_size();
  return total;
}

// Zip bombs as an attacker sends them: refused before anything large is written, whether the central
// directory says how large the entry is or lies about it.
TEST(BackupArchive, ArchivesUnpackingPastTheirLimitsAreRefused) {
  test::TempDir out;
  // One entry of 1 GiB of zeros, deflated to about 1 MiB; then the same kind of entry (64 MiB) whose local
  // and central headers both claim 1 KiB.
  const std::string bomb = (out / "bomb.orvalobackup").string();
  const std::string liar = (out / "liar.orvalobackup").string();
  int status = -1;
  test::runCommand("python3 -c " +
                       test::shellQuote("import struct, sys, zipfile\n"
                                        "def make(path, size):\n"
                                        "  z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=9)\n"
                                        "  with z.open('Trunk', 'w', force_zip64=False) as f:\n"
                                        "    chunk = bytes(1 << 20)\n"
                                        "    for _ in range(size >> 20): f.write(chunk)\n"
                                        "  z.close()\n"
                                        "make(sys.argv[1], 1 << 30)\n"
                                        "make(sys.argv[2], 64 << 20)\n"
                                        "b = bytearray(open(sys.argv[2], 'rb').read())\n"
                                        "struct.pack_into('<I', b, 22, 1024)\n"
                                        "c = b.find(b'PK\\x01\\x02')\n"
                                        "struct.pack_into('<I', b, c + 24, 1024)\n"
                                        "open(sys.argv[2], 'wb').write(bytes(b))\n") +
                       " " + test::shellQuote(bomb) + " " + test::shellQuote(liar),
                   &status);
  ASSERT_EQ(status, 0);
  ASSERT_LT(fs::file_size(bomb), std::uint64_t{2} << 20);
  for (const auto& archive : {bomb, liar}) {
    SCOPED_TRACE(archive);
    const fs::path into = out / (fs::path(archive).stem().string() + "-unpacked");
    EXPECT_FALSE(VTBackup::unzipArchive(archive, into.string(), false).ok());
    EXPECT_LE(bytesBelow(into), std::uint64_t{1} << 20);
  }
  EXPECT_EQ(bytesBelow(out / "bomb-unpacked"), 0u);  // refused before anything was written

  // The limits scale with the archive, within the absolute one; and the count of entries is held too.
  EXPECT_EQ(VTBackup::UnzipLimits::forArchive(1 << 20).maximumTotalSize, (std::uint64_t{4} << 20) + (1 << 20));
  EXPECT_EQ(VTBackup::UnzipLimits::forArchive(std::uint64_t{1} << 40).maximumTotalSize,
            VTBackup::UnzipLimits::kMaximumUnpackedSize);
  const std::string many = pythonZip((out / "many.zip").string(), {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  VTBackup::UnzipLimits three;
  three.maximumEntries = 3;
  EXPECT_FALSE(VTBackup::unzipArchive(many, (out / "many").string(), three, false).ok());
  EXPECT_FALSE(fs::exists(out / "many" / "a"));
  three.maximumEntries = 4;
  EXPECT_TRUE(VTBackup::unzipArchive(many, (out / "many4").string(), three, false).ok());
}

// The restore is killed (SIGKILL in a child process) right after each step; the vault path then holds the
// old or the new vault, which opens after the start-up tidy-up.
TEST(BackupArchive, RestoreKilledAtEachStepLeavesAVaultThatOpens) {
  VaultFixture newer("from-backup");
  test::TempDir out;
  std::string archive = (out / "backup.orvalobackup").string();
  ASSERT_TRUE(VTBackup::zipFolder(newer.vault, archive).ok());

  for (auto step : {VTBackup::RestoreStep::ClearedStaging, VTBackup::RestoreStep::Unpacked,
                    VTBackup::RestoreStep::Swapped, VTBackup::RestoreStep::Finished}) {
    test::TempDir device;
    std::string vault = (device / "Main.orvalodb").string();
    std::string staging = (device / ".Restoring-1").string();
    {
      auto store = vault_test::createVault(vault, newer.key);
      store->addItem(vault_test::makeLogin("current"));
      store->saveTrunk();
      store->lock();
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      VTBackup::replaceVaultWithArchive(archive, vault, staging, [step](VTBackup::RestoreStep s) {
        if (s == step) ::raise(SIGKILL);
      });
      ::_exit(3);  // not reached: the hook kills the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(step);

    VTBackup::recoverInterruptedRestore(vault, staging);
    EXPECT_FALSE(fs::exists(staging));
    auto titles = titlesOf(vault, newer.key.key);
    ASSERT_TRUE(titles) << "no vault opens after a kill at step " << static_cast<int>(step);
    std::set<std::string> expected = step >= VTBackup::RestoreStep::Swapped ? std::set<std::string>{"from-backup"}
                                                                            : std::set<std::string>{"current"};
    EXPECT_EQ(*titles, expected) << static_cast<int>(step);
  }
}
