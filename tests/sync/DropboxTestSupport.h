#pragma once
// The Dropbox tests' account: DropboxMockServer.py started on 127.0.0.1 for one test, signed in through
// its authorize page, with helpers to steer it and read what it holds.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/dropbox/DropboxClient.h"
#include "platform/foundation/Base64.h"
#include "platform/keychain/InMemoryKeychain.h"

extern char** environ;

namespace dropbox_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A plain HTTP exchange with the mock (no redirects followed); returns the status and fills body/location.
inline long httpCall(const std::string& url, const std::string* postBody, std::string& body,
                     std::string* location = nullptr) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* redirect = nullptr;
    if (location && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
      *location = redirect;
  }
  curl_easy_cleanup(curl);
  return status;
}

class MockDropbox {
 public:
  MockDropbox() {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(ORVALO_SOURCE_DIR) + "/tests/sync/DropboxMockServer.py";
    char* argv[] = {const_cast<char*>("python3"), script.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    base_ = "http://127.0.0.1:" + line;
  }
  ~MockDropbox() {
    ::close(stdin_);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  const std::string& base() const { return base_; }

  orv::dropbox::Settings settings() const {
    orv::dropbox::Settings s;
    s.appKey = "orvalo-test-key";
    s.apiBase = s.contentBase = s.notifyBase = s.authorizeBase = base_;
    return s;
  }

  json control(const std::string& command, const json& argument = json::object()) {
    std::string body;
    const std::string text = argument.dump();
    EXPECT_EQ(httpCall(base_ + "/_mock/" + command, &text, body), 200) << command;
    return json::parse(body, nullptr, false);
  }
  json state() {
    std::string body;
    EXPECT_EQ(httpCall(base_ + "/_mock/state", nullptr, body), 200);
    return json::parse(body, nullptr, false);
  }
  // The content of a remote file, or "<missing>".
  std::string fileText(const std::string& remotePath) {
    auto files = state()["files"];
    std::string lower = remotePath;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!files.contains(lower)) return "<missing>";
    auto data = orv::base64Decode(files[lower]["data"].get<std::string>());
    return data ? std::string(data->begin(), data->end()) : "<bad>";
  }
  void put(const std::string& remotePath, const std::string& text, const std::string& clientModified) {
    control("put", {{"path", remotePath}, {"data", orv::base64Encode(text)}, {"client_modified", clientModified}});
  }

  // Signs in as the browser would: the authorize page answers with the redirect, which goes to the
  // authorizer. Returns the outcome of the exchange.
  orv::Result<void> signIn(orv::dropbox::Authorizer& authorizer) {
    const std::string page = authorizer.beginSignIn();
    std::string body, location;
    EXPECT_EQ(httpCall(page, nullptr, body, &location), 302);
    return authorizer.handleRedirectURL(location);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string base_;
};

// Waits (real time, bounded) for a condition that a network answer will make true, running the main loop.
inline bool eventually(const std::function<bool()>& predicate) {
  return orv::MainRunLoop::runUntil(predicate, 30s);
}

}  // namespace dropbox_test
