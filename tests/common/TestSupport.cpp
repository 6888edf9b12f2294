/*
 * Gives tests a throwaway home folder, scratch folders inside it and a small shell wrapper. The
 * path held by homeRoot() is the shared state: isolateHome() fills it once, TempDir numbers its
 * folders beneath it, and an exit handler deletes the tree. ORVALO_TEST_KEEP_HOME must be set
 * before the first isolateHome() call, since later calls return at once.
 */
#include "common/TestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

namespace orv::test {

namespace {
std::filesystem::path& homeRoot() {
  static std::filesystem::path root;
  return root;
}

void pointHomeAt(const std::filesystem::path& h) {
  setenv("HOME", h.c_str(), 1);
  setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (h / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (h / ".local/state").c_str(), 1);
}
}  // namespace

void isolateHome() {
  if (!homeRoot().empty()) return;
  // A test that kills a child program and starts it again hands it a home folder that outlives both runs
  // (the parent removes it).
  if (const char* kept = std::getenv("ORVALO_TEST_KEEP_HOME")) {
    homeRoot() = kept;
    std::filesystem::create_directories(homeRoot());
    pointHomeAt(homeRoot());
    return;
  }
  std::string base = std::filesystem::temp_directory_path().string() + "/orvalo-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so base must be a writable string and holds
  // the real path only afterwards.
  if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  homeRoot() = base;
  pointHomeAt(homeRoot());
  // Registered after homeRoot() has built its static path, so at exit this handler runs before
  // that path is destroyed.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(homeRoot(), ec);
  });
}

TempDir::TempDir() {
  isolateHome();
  static std::atomic<int> counter{0};
  path_ = homeRoot() / ("tmp" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string runCommand(const std::string& commandLine, int* status) {
  std::string out;
  FILE* p = popen(commandLine.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1, like a failed popen.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace orv::test
