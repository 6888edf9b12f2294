#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/SecretArena.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

using orv::test::modeOf;

std::string contents(const fs::path& p) {
  auto b = readFile(p.string());
  return b ? stringFromBytes(*b) : std::string("<missing>");
}

// Names in the folder other than the given one: temporary files a save left behind.
std::vector<std::string> otherEntries(const fs::path& folder, const std::string& except) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != except) out.push_back(e.path().filename().string());
  return out;
}

// Whether the folder's file system has unnamed files (O_TMPFILE), through which writes leave no trace.
bool hasUnnamedFiles(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Resets the write hook even when an assertion fails.
struct HookGuard {
  explicit HookGuard(detail::AtomicWriteHook hook) { detail::setAtomicWriteHookForTesting(hook); }
  ~HookGuard() { detail::setAtomicWriteHookForTesting(nullptr); }
};

}  // namespace

TEST(FileUtil, WriteCreatesAndReplacesWithTheModeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  auto path = dir / "settings.plist";
  ASSERT_TRUE(writeFileAtomically(path.string(), bytesFromString("first")));
  EXPECT_EQ(contents(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);

  // Replacing gives the new file the mode asked for, whatever the old one had.
  ::chmod(path.c_str(), 0644);
  Bytes withNul = {'a', 0, 'b', 0xFF};
  ASSERT_TRUE(writeFileAtomically(path.string(), withNul, 0640));
  EXPECT_EQ(*readFile(path.string()), withNul);
  EXPECT_EQ(modeOf(path), 0640u);

  ASSERT_TRUE(writeFileAtomically(path.string(), Bytes{}));
  EXPECT_EQ(contents(path), "");
  EXPECT_TRUE(otherEntries(dir.path(), "settings.plist").empty());
}

TEST(FileUtil, FailedWritesKeepTheOldFileAndRemoveTheTemporaryFile) {
  test::TempDir dir;
  auto path = dir / "data";
  ASSERT_TRUE(writeFileAtomically(path.string(), bytesFromString("old")));

  // A failure after all data went to the temporary file, before the rename.
  {
    HookGuard guard([](const std::string&) { return false; });
    auto written = writeFileAtomically(path.string(), bytesFromString("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().domain, kPOSIXErrorDomain);
  }
  EXPECT_EQ(contents(path), "old");
  EXPECT_TRUE(otherEntries(dir.path(), "data").empty());

  // A real failure of the rename: a non-empty folder stands at the target path.
  fs::create_directories(dir / "busy" / "inside");
  auto written = writeFileAtomically((dir / "busy").string(), bytesFromString("x"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().code, 0);
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  EXPECT_EQ(otherEntries(dir.path(), "data"), std::vector<std::string>{"busy"});

  // A missing folder and a path without a file name fail cleanly.
  EXPECT_FALSE(writeFileAtomically((dir / "no-such-folder" / "f").string(), bytesFromString("x")));
  EXPECT_FALSE(writeFileAtomically(dir.str() + "/", bytesFromString("x")));
}

TEST(FileUtil, ProcessKilledDuringAWriteLeavesThePreviousFileWhole) {
  test::TempDir dir;
  auto path = dir / "vault-settings";
  std::string oldText(100000, 'o');
  ASSERT_TRUE(writeFileAtomically(path.string(), bytesFromString(oldText)));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child dies the hard way once the new data sits in the temporary file, just before the rename.
    detail::setAtomicWriteHookForTesting([](const std::string&) -> bool {
      ::kill(::getpid(), SIGKILL);
      return true;
    });
    (void)writeFileAtomically(path.string(), bytesFromString(std::string(200000, 'n')));
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(contents(path), oldText);
  auto leftovers = otherEntries(dir.path(), "vault-settings");
  if (hasUnnamedFiles(dir.path())) {
    // The killed save wrote through an unnamed file: nothing is left beside the target.
    EXPECT_TRUE(leftovers.empty());
  } else {
    // Without unnamed files it left its hidden temporary file, which the clean-up recognises.
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(isTemporaryFileName(leftovers[0])) << leftovers[0];
    EXPECT_EQ(removeStaleTemporaryFiles(dir.str()), 1u);
  }

  // The next save works as usual.
  ASSERT_TRUE(writeFileAtomically(path.string(), bytesFromString("next")));
  EXPECT_EQ(contents(path), "next");
}

// What a write interrupted in the moment between link and rename (or one written without unnamed files)
// leaves is recognised by its shape and removed; everything else in the folder stays.
TEST(FileUtil, StaleTemporaryFilesAreRemovedAndNothingElse) {
  test::TempDir dir;
  const std::vector<std::string> stale = {".Trunk.tmp-Ab12Z9", ".10.tmp-XXXXXX", ".x.tmp-000000"};
  const std::vector<std::string> kept = {"Trunk",         ".Trunk.tmp-abc",  ".Trunk.tmp-abcdefg", "Trunk.tmp-abcdef",
                                         ".tmp-abcdef",   ".a.tmp-ab_def",   ".keep",              "10"};
  for (const auto& name : stale) {
    EXPECT_TRUE(isTemporaryFileName(name)) << name;
    ASSERT_TRUE(writeFileAtomically((dir / name).string(), bytesFromString("old")));
  }
  for (const auto& name : kept) {
    EXPECT_FALSE(isTemporaryFileName(name)) << name;
    ASSERT_TRUE(writeFileAtomically((dir / name).string(), bytesFromString("keep")));
  }
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(writeFileAtomically((dir / "sub" / ".10.tmp-abcdef").string(), bytesFromString("x")));

  EXPECT_EQ(removeStaleTemporaryFiles(dir.str()), stale.size());
  std::vector<std::string> left = otherEntries(dir.path(), "sub");
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(dir / "sub" / ".10.tmp-abcdef"));  // sub-folders are the caller's to name
  EXPECT_EQ(removeStaleTemporaryFiles((dir / "missing").string()), 0u);

  // The names a write gives its temporary files have that shape.
  static std::string seen;
  HookGuard guard([](const std::string& temporaryPath) {
    seen = temporaryPath;
    return true;
  });
  ASSERT_TRUE(writeFileAtomically((dir / "Trunk").string(), bytesFromString("new")));
  if (hasUnnamedFiles(dir.path()))
    EXPECT_EQ(seen.rfind("/proc/self/fd/", 0), 0u) << seen;
  else
    EXPECT_TRUE(isTemporaryFileName(fs::path(seen).filename().string())) << seen;
}

// Both readers, the heap's and the arena's, over the same sources.
TEST(FileUtil, ReadFile) {
  test::TempDir dir;
  std::string big(300000, 'x');
  big[123456] = '\0';
  { std::ofstream(dir / "big", std::ios::binary) << big; }
  { std::ofstream(dir / "empty", std::ios::binary); }
  // A pipe reports no size: the arena's reader grows its buffer as the bytes come.
  std::string piped(70000, 'p');
  piped[5000] = 'q';
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {{"missing", std::nullopt}, {"", std::nullopt} /* the folder */, {"empty", ""}, {"big", big},
               {"pipe", piped}};
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    for (bool inArena : {false, true}) {
      std::thread writer;
      if (std::string(c.name) == "pipe") {
        writer = std::thread([&] { std::ofstream(path, std::ios::binary) << piped; });
      }
      SecretArena arena;
      std::optional<std::string> read;
      if (inArena) {
        if (auto view = readFile(path, arena)) read = std::string(view->begin(), view->end());
      } else if (auto bytes = readFile(path)) {
        read = stringFromBytes(*bytes);
      }
      if (writer.joinable()) writer.join();
      EXPECT_EQ(read, c.expected) << c.name << (inArena ? " in the arena" : " on the heap");
    }
  }
}

TEST(FileUtil, CreateDirectoriesGivesNewFoldersTheMode) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  mode_t oldMask = ::umask(022);
  EXPECT_TRUE(createDirectories((dir / "a" / "b" / "c").string()));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b" / "c"), 0700u);
  EXPECT_EQ(modeOf(dir.path()), 0755u);  // existing folders are left alone

  EXPECT_TRUE(createDirectories((dir / "a" / "b").string()));  // already there
  EXPECT_TRUE(createDirectories((dir / "x" / "y").string() + "/", 0750));
  EXPECT_EQ(modeOf(dir / "x" / "y"), 0750u);

  { std::ofstream(dir / "file") << "x"; }
  EXPECT_FALSE(createDirectories((dir / "file").string()));
  EXPECT_FALSE(createDirectories((dir / "file" / "sub").string()));
  EXPECT_FALSE(createDirectories(""));
}

TEST(FileUtil, SafePathComponents) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"Main.orvalodb", true}, {"a b", true},    {"..a", true},      {".hidden", true},  {"ünïcode", true},
      {"", false},             {".", false},     {"..", false},      {"a/b", false},     {"/abs", false},
      {"../x", false},         {"x/", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafePathComponent(c.name), c.safe) << c.name;
}

// The operations below a folder reach nothing outside it through a link in any component, with openat2
// and without it (kernels before 5.6), and a read over its limit is refused before anything is read.
TEST(FileUtil, BelowAFolderNoLinkIsFollowed) {
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "one component at a time");
    detail::setOpenat2UnusedForTesting(!openat2);
    test::TempDir dir;
    const fs::path root = dir / "root", outside = dir / "outside";
    fs::create_directories(root / "folder");
    fs::create_directories(outside);
    ASSERT_TRUE(writeFileAtomically((outside / "secret").string(), bytesFromString("secret")));
    ASSERT_TRUE(writeFileAtomically((root / "folder" / "file").string(), bytesFromString("inside")));
    fs::create_symlink(outside / "secret", root / "folder" / "linkedFile");
    fs::create_symlink(outside, root / "linkedFolder");
    const std::string r = root.string();

    auto read = readFileBeneath(r, "folder/file", 6);
    ASSERT_TRUE(read);
    EXPECT_EQ(stringFromBytes(*read), "inside");
    EXPECT_EQ(readFileBeneath(r, "folder/file", 5).error().code, EFBIG);
    EXPECT_EQ(readFileBeneath(r, "folder/linkedFile", 100).error().code, ELOOP);
    EXPECT_EQ(readFileBeneath(r, "linkedFolder/secret", 100).error().code, ELOOP);
    EXPECT_FALSE(writeFileAtomicallyBeneath(r, "linkedFolder/secret", bytesFromString("written")));
    EXPECT_FALSE(setModificationTimeBeneath(r, "linkedFolder/secret", timespec{1, 0}));
    for (const char* bad : {"../outside/secret", "/etc/passwd", "folder/../../outside/secret", "", "folder//file"})
      EXPECT_EQ(readFileBeneath(r, bad, 100).error().code, EINVAL) << bad;
    EXPECT_EQ(readFileBeneath(r, "folder", 100).error().code, EINVAL);  // not a plain file
    EXPECT_FALSE(createDirectoriesBeneath(r, "linkedFolder/new"));
    EXPECT_TRUE(createDirectoriesBeneath(r, "made/below", 0700));
    EXPECT_EQ(modeOf(root / "made" / "below"), 0700u);
    EXPECT_TRUE(writeFileAtomicallyBeneath(r, "made/below/file", bytesFromString("new"), 0600));
    EXPECT_EQ(contents(root / "made" / "below" / "file"), "new");
    EXPECT_EQ(modeOf(root / "made" / "below" / "file"), 0600u);
    // A write over a link replaces the link; the file it pointed at stays.
    EXPECT_TRUE(writeFileAtomicallyBeneath(r, "folder/linkedFile", bytesFromString("replaced")));
    EXPECT_FALSE(fs::is_symlink(root / "folder" / "linkedFile"));
    auto attributes = statBeneath(r, "linkedFolder");
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(S_ISLNK(attributes->st_mode));
    // Removal takes the link, never what it points at, and nothing below a linked folder.
    EXPECT_FALSE(removeBeneath(r, "linkedFolder/secret"));
    EXPECT_TRUE(removeBeneath(r, "linkedFolder"));
    EXPECT_TRUE(removeBeneath(r, "folder"));
    EXPECT_TRUE(removeBeneath(r, "gone/already"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linkedFolder")));
    EXPECT_FALSE(fs::exists(root / "folder"));
    EXPECT_EQ(contents(outside / "secret"), "secret");
    EXPECT_EQ(otherEntries(outside, "secret"), std::vector<std::string>{});
    auto opened = openBeneath(r, "made/below/file", O_RDONLY);
    ASSERT_TRUE(opened);
    ::close(*opened);
    detail::setOpenat2UnusedForTesting(false);
  }
  // A limited read of a path refuses a larger file before reading it.
  test::TempDir dir;
  ASSERT_TRUE(writeFileAtomically((dir / "f").string(), bytesFromString("12345")));
  EXPECT_EQ(readFile((dir / "f").string(), 4).error().code, EFBIG);
  EXPECT_EQ(stringFromBytes(*readFile((dir / "f").string(), 5)), "12345");
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(stringFromBytes(*decoded), plain);
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*base64Decode(base64Encode(all)), all);
}

TEST(Base64, DecodingIgnoresWhitespaceAndRefusesEverythingElse) {
  EXPECT_EQ(stringFromBytes(*base64Decode(" Zm9v\n\tYmE=\r\n ")), "fooba");
  EXPECT_EQ(stringFromBytes(*base64Decode("Zm 9v Yg = =")), "foob");
  const char* invalid[] = {
      "Zm9",      // missing padding
      "Zg",       // missing padding
      "Zg=",      // incomplete padding
      "Z===",     // too much padding
      "====",     // padding only
      "Zm9v-_==", // URL-safe alphabet
      "Zm9v!",    // stray character
      "Zg==Zg==", // data after the padding
      "Zm=v",     // padding in the middle
      "Zm9vYg==\x01",
  };
  for (const char* text : invalid) EXPECT_FALSE(base64Decode(text)) << text;
}
