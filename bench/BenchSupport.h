#pragma once
// Pieces the vault benchmarks share: a stopwatch and a typical login record.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/QNData.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemKinds.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Timings of one figure: the median, the worst and any quantile of the samples.
struct Samples {
  std::vector<double> values;
  void add(double ms) { values.push_back(ms); }
  double at(double quantile) const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(quantile * static_cast<double>(sorted.size() - 1) + 0.5)];
  }
  double median() const { return at(0.5); }
  double worst() const { return at(1); }
};

// A fresh home folder for a window benchmark, with the XDG folders inside it; the caller removes it.
inline std::filesystem::path makeTemporaryHome(const std::string& prefix) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / (prefix + orv::newUUIDString());
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  return home;
}

// A login as people keep them: two domains, notes, tags, one old password.
inline std::shared_ptr<VTLoginItem> sampleLogin(int i) {
  auto login = std::make_shared<VTLoginItem>();
  login->setUuid(orv::newUUIDString());
  login->setTitle("Account " + std::to_string(i) + " at example" + std::to_string(i % 500) + ".com");
  login->setUsername("user" + std::to_string(i) + "@mail.example.org");
  login->setPassword(hexadecimalString(securityRandomDataWithLength(12)));
  login->setDomains(std::vector<std::string>{"example" + std::to_string(i % 500) + ".com",
                                             "login.example" + std::to_string(i % 500) + ".com"});
  login->setNotes("Recovery codes kept on paper. Security question: first pet's name.");
  login->setTags(std::vector<std::string>{i % 3 ? "work" : "personal", "tag" + std::to_string(i % 20)});
  login->setCreatedAt(1600000000 + i);
  login->setUpdatedAt(1650000000 + i);
  login->setPasswordHistories(
      std::vector<VTItemHistoryValue>{VTItemHistoryValue("old-password-" + std::to_string(i), 1620000000)});
  return login;
}

}  // namespace bench
