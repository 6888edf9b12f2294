#pragma once
// Pieces the vault benchmarks share: a stopwatch and a typical login record.
#include <chrono>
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
