#pragma once
#include <filesystem>
#include <string>

namespace orv::test {

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME at a new private
// temporary folder (made once per process).
void isolateHome();
// A new empty folder inside the process's temporary home; removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The permission bits of a file or folder (not following a final link); 0 when it does not exist.
unsigned modeOf(const std::filesystem::path& path);

// Runs a shell command line (test tools only: ssh-keygen, openssl, python3 ...) and returns its standard
// output; exit status in *status when given.
std::string runCommand(const std::string& commandLine, int* status = nullptr);
// Quotes one argument for a shell command line.
std::string shellQuote(const std::string& s);

}  // namespace orv::test
