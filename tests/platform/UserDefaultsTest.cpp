/*
 * Checks that settings keep their types and survive restarts, failed or killed saves, and several
 * writers on one property list file. The fixture points the configuration folder into a temporary
 * directory, so no test touches the user's own settings. Dropping the shared instances stands in
 * for a restart: the next object has to load its values from disk. Failures are injected through
 * an atomic write hook that belongs to the whole process, so it has to be cleared before other
 * code saves.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

using orv::test::modeOf;

// Points XDG_CONFIG_HOME at a fresh folder for one test and forgets the shared suites before and after.
class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("XDG_CONFIG_HOME");
    // The text is copied before setenv runs, because that call may invalidate the pointer getenv
    // returned.
    if (old) oldConfig_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // This comes after the variable is changed, so a suite opened earlier with another folder is
    // not handed out again.
    UserDefaults::resetSharedInstances();
  }
  void TearDown() override {
    // Clearing the hook here also covers a test that left early through a failed ASSERT.
    detail::setAtomicWriteHookForTesting(nullptr);
    UserDefaults::resetSharedInstances();
    if (oldConfig_)
      ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // A suite file read straight from disk, bypassing every shared object.
  Map onDisk(const fs::path& file) {
    auto bytes = readFile(file.string());
    // Missing and malformed files give marker maps, so neither can pass for an empty suite and a
    // failed comparison shows which case it was.
    if (!bytes) return Map{{"<missing>", true}};
    auto v = propertyListFromXML(*bytes);
    return v.ok() ? v->map() : Map{{"<malformed>", true}};
  }

  test::TempDir dir_;
  // Empty when the variable was not set at all, which TearDown restores by unsetting it rather
  // than setting it to an empty string.
  std::optional<std::string> oldConfig_;
};

}  // namespace

TEST_F(DefaultsTest, ValuesKeepTheirTypesAcrossARestart) {
  Map nested{{"inner", Array{Value(1), Value("two"), Value(Map{{"deep", true}})}}, {"emptyList", Array{}}};
  Bytes key = {0, 1, 2, 250, 255};
  {
    auto d = UserDefaults::standard();
    d->setObject("Data", key);
    d->setObject("Date", Date{1704164645, 0});
    d->setInteger("Integer", -42);
    // This value is above the signed 64-bit maximum, so it has to come back as UInteger and not
    // wrap to -1.
    d->setObject("Big", std::numeric_limits<std::uint64_t>::max());
    d->setDouble("Real", 2.5);
    d->setObject("Float", 0.25f);
    d->setBool("Bool", true);
    d->setBool("Off", false);
    // The accented letter and the markup characters check encoding and escaping in the XML file.
    d->setString("String", "héllo <&>");
    d->setObject("Array", Array{Value("a"), Value(2)});
    d->setObject("Dict", nested);
  }
  UserDefaults::resetSharedInstances();
  auto d = UserDefaults::standard();
  EXPECT_EQ(d->objectForKey("Data"), Value(key));
  EXPECT_EQ(d->objectForKey("Date"), Value(Date{1704164645, 0}));
  EXPECT_EQ(d->objectForKey("Integer"), Value(-42));
  EXPECT_EQ(d->objectForKey("Big").type(), Value::Type::UInteger);
  EXPECT_EQ(d->objectForKey("Real"), Value(2.5));
  EXPECT_EQ(d->objectForKey("Float"), Value(0.25));  // any real reads back as a double
  EXPECT_EQ(d->objectForKey("Bool"), Value(true));
  EXPECT_EQ(d->objectForKey("Off"), Value(false));
  EXPECT_EQ(d->stringForKey("String"), "héllo <&>");
  EXPECT_EQ(d->objectForKey("Array"), Value(Array{Value("a"), Value(2)}));
  EXPECT_EQ(d->objectForKey("Dict"), Value(nested));
  // Keys are compared as a list, so the order of insertion has to survive the file as well.
  EXPECT_EQ(d->dictionaryRepresentation().keys(),
            (std::vector<std::string>{"Data", "Date", "Integer", "Big", "Real", "Float", "Bool", "Off", "String",
                                      "Array", "Dict"}));
}

TEST_F(DefaultsTest, SuitesAreOneFileEachWithPrivateModes) {
  auto standard = UserDefaults::standard();
  auto group = UserDefaults::suite(paths::kAppGroupIdentifier);
  // These compare shared pointers, so equality means the very same object and not just equal
  // contents.
  EXPECT_EQ(standard, UserDefaults::suite("app.orvalo.Orvalo"));
  EXPECT_EQ(group, UserDefaults::suite("group.app.orvalo"));
  EXPECT_NE(standard, group);

  fs::path folder = dir_ / "config" / "Orvalo";
  EXPECT_EQ(group->filePath(), (folder / "group.app.orvalo.plist").string());
  // Opening by path has to find the object already opened by name; otherwise two shared copies of
  // one file would exist.
  EXPECT_EQ(group, UserDefaults::withFile(group->filePath()));
  EXPECT_FALSE(fs::exists(folder));  // nothing is written before the first change

  group->setString("SafariKey", "abc");
  standard->setBool("LogEnabled", true);
  EXPECT_EQ(onDisk(folder / "group.app.orvalo.plist"), (Map{{"SafariKey", "abc"}}));
  EXPECT_EQ(onDisk(folder / "app.orvalo.Orvalo.plist"), (Map{{"LogEnabled", true}}));
  EXPECT_EQ(modeOf(folder / "group.app.orvalo.plist"), 0600u);
  EXPECT_EQ(modeOf(folder / "app.orvalo.Orvalo.plist"), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  // The parent folder is created by the first save too, and gets the same private mode.
  EXPECT_EQ(modeOf(dir_ / "config"), 0700u);

  // A name that is no file name never reaches the file system.
  auto odd = UserDefaults::suite("../escape");
  // The change is kept in memory although it cannot be saved, which is why the read succeeds and
  // synchronize reports false.
  odd->setString("k", "v");
  EXPECT_EQ(odd->stringForKey("k"), "v");
  EXPECT_FALSE(odd->synchronize());
  EXPECT_FALSE(fs::exists(dir_ / "config" / "escape.plist"));
  // Two entries are the two suite files, so neither the odd name nor a temporary file added one.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  UserDefaults::resetSharedInstances();
  // The old object is still held by `group`, so its address cannot be reused and the inequality is
  // meaningful.
  EXPECT_NE(group, UserDefaults::suite(paths::kAppGroupIdentifier));
}

TEST_F(DefaultsTest, RegisteredDefaultsAnswerForUnsetKeysOnly) {
  auto d = UserDefaults::withFile((dir_ / "reg.plist").string());
  d->registerDefaults(Map{{"AutoLock", true}, {"Delay", 300}, {"Name", "x"}});
  // A second registration merges into the first: Delay goes from 300 to 600 while AutoLock stays
  // registered.
  d->registerDefaults(Map{{"Delay", 600}});
  EXPECT_TRUE(d->boolForKey("AutoLock"));
  EXPECT_EQ(d->integerForKey("Delay"), 600);
  EXPECT_TRUE(d->objectForKey("Unknown").isNull());

  d->setBool("AutoLock", false);
  EXPECT_FALSE(d->boolForKey("AutoLock"));
  // Removing the stored false uncovers the registered true again.
  d->removeObject("AutoLock");
  EXPECT_TRUE(d->boolForKey("AutoLock"));

  d->setInteger("Delay", 5);
  EXPECT_EQ(d->dictionaryRepresentation(), (Map{{"Delay", 5}}));  // registered values are not stored
  EXPECT_EQ(onDisk(dir_ / "reg.plist"), (Map{{"Delay", 5}}));
  UserDefaults::resetSharedInstances();
  auto again = UserDefaults::withFile((dir_ / "reg.plist").string());
  EXPECT_TRUE(again->objectForKey("Name").isNull());  // registration lives in memory only
  EXPECT_EQ(again->integerForKey("Delay"), 5);
}

TEST_F(DefaultsTest, SettingNullRemovesTheKey) {
  auto d = UserDefaults::withFile((dir_ / "null.plist").string());
  d->setString("PasswordGenerator", "x");
  // Of the three elements the null one goes, and the map loses "gone", which leaves 1 and {"kept":
  // 2}.
  d->setObject("List", Array{Value(1), Value(), Value(Map{{"gone", Value()}, {"kept", 2}})});
  d->setObject("PasswordGenerator", Value());
  EXPECT_TRUE(d->objectForKey("PasswordGenerator").isNull());
  EXPECT_FALSE(d->dictionaryRepresentation().contains("PasswordGenerator"));
  // Nulls inside containers are dropped at once, so the value reads the same before and after a restart.
  Value expected(Array{Value(1), Value(Map{{"kept", 2}})});
  EXPECT_EQ(d->objectForKey("List"), expected);
  UserDefaults::resetSharedInstances();
  auto again = UserDefaults::withFile((dir_ / "null.plist").string());
  EXPECT_EQ(again->dictionaryRepresentation(), (Map{{"List", expected}}));
}

TEST_F(DefaultsTest, AProcessKilledDuringASaveLeavesThePreviousSettings) {
  fs::path file = dir_ / "crash.plist";
  auto d = UserDefaults::withFile(file.string());
  d->setString("SafariKey", "old");
  d->setInteger("SyncChannel", 2);

  // The child works on its own copy of `d` and of the hook, so the parent's state is untouched by
  // what follows.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGKILL cannot be caught, so the child dies inside the save with no destructor or cleanup
    // run.
    detail::setAtomicWriteHookForTesting([](const std::string&) -> bool {
      ::kill(::getpid(), SIGKILL);
      return true;
    });
    d->setString("SafariKey", "new");
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves the kill happened: a child that got past the save would exit normally with 0.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The parent's object still has "old" in memory, so it is dropped to make the check read the
  // file.
  UserDefaults::resetSharedInstances();
  auto restarted = UserDefaults::withFile(file.string());
  EXPECT_EQ(restarted->stringForKey("SafariKey"), "old");
  EXPECT_EQ(restarted->integerForKey("SyncChannel"), 2);
}

TEST_F(DefaultsTest, AFailedSaveKeepsTheChangeAndSynchronizeWritesItLater) {
  fs::path file = dir_ / "retry.plist";
  auto d = UserDefaults::withFile(file.string());
  d->setString("Key", "old");

  // With the hook returning false each write fails, both the one made by setString and the retry
  // by synchronize.
  detail::setAtomicWriteHookForTesting([](const std::string&) { return false; });
  d->setString("Key", "new");
  EXPECT_FALSE(d->synchronize());
  detail::setAtomicWriteHookForTesting(nullptr);

  EXPECT_EQ(d->stringForKey("Key"), "new");
  EXPECT_EQ(onDisk(file), (Map{{"Key", "old"}}));
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(onDisk(file), (Map{{"Key", "new"}}));
  // No temporary files were left behind by the failed saves.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(DefaultsTest, AMalformedFileStartsEmptyAndIsReplacedOnTheNextSave) {
  fs::path file = dir_ / "broken.plist";
  { std::ofstream(file) << "<plist><dict><key>half"; }
  // The file is cut off inside a key, so it cannot be parsed.
  auto d = UserDefaults::withFile(file.string());
  EXPECT_TRUE(d->dictionaryRepresentation().empty());
  d->setInteger("Fresh", 1);
  EXPECT_EQ(onDisk(file), (Map{{"Fresh", 1}}));
}

TEST_F(DefaultsTest, ChangesWrittenByAnotherWriterAreSeen) {
  // Two objects on one file stand for the application and the extension host sharing the app group.
  fs::path file = dir_ / "group.plist";
  // Built directly, since withFile would return one shared object for both.
  auto app = std::make_shared<UserDefaults>(file.string());
  auto extension = std::make_shared<UserDefaults>(file.string());
  // This read comes before the file exists, so the next one succeeds only if the object looks at
  // the disk again.
  EXPECT_FALSE(extension->stringForKey("SafariKey"));
  app->setString("SafariKey", "a2V5");
  EXPECT_EQ(extension->stringForKey("SafariKey"), "a2V5");
  // The extension's save has to keep the key the application wrote, or the final comparison would
  // lack SafariKey.
  extension->setInteger("Other", 7);
  EXPECT_EQ(app->integerForKey("Other"), 7);
  EXPECT_EQ(onDisk(file), (Map{{"SafariKey", "a2V5"}, {"Other", 7}}));
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
  fs::path file = dir_ / "threads.plist";
  auto d = UserDefaults::withFile(file.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([d, t] {
      for (int i = 0; i < 10; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        // Each thread has its own keys and values, such as k3-9 with 309, so a lost write shows up
        // as a missing key among the 40.
        d->setInteger(key, t * 100 + i);
        EXPECT_EQ(d->integerForKey(key), t * 100 + i);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Reading through a new object checks the file itself, not the memory the threads shared.
  UserDefaults::resetSharedInstances();
  Map stored = UserDefaults::withFile(file.string())->dictionaryRepresentation();
  EXPECT_EQ(stored.size(), 40u);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(stored.get("k" + std::to_string(t) + "-" + std::to_string(i)), Value(t * 100 + i));
}
