#pragma once
// The update feed fetched over libcurl on the global queue. Only https is used, except to this computer
// (tests serve feeds on 127.0.0.1); redirects are not followed and the body is capped. The request
// carries one empty "Cookie" header. Nothing is downloaded besides the feed.
//
// Thread-safe: each fetch runs on its own and answers on the global queue.
#include "shell/ShellServices.h"

class ShellFeedUpdater : public ShellUpdater {
 public:
  static constexpr const char* kStableFeedURL = "https://orvalo.app/updates/stable.json";
  static constexpr const char* kBetaFeedURL = "https://orvalo.app/updates/beta.json";
  // version: this build's version; empty: the application's (QCoreApplication::applicationVersion()).
  explicit ShellFeedUpdater(std::string version = {}, std::string stableFeedURL = kStableFeedURL,
                            std::string betaFeedURL = kBetaFeedURL)
      : version_(std::move(version)), stableFeedURL_(std::move(stableFeedURL)), betaFeedURL_(std::move(betaFeedURL)) {}
  void setupUpdater() override;
  std::string feedURL(bool includeBetaBuilds) override { return includeBetaBuilds ? betaFeedURL_ : stableFeedURL_; }
  void fetchFeed(const std::string& url, FeedCompletion completion) override;
  std::string currentVersion() override;

  // Whether the address may be fetched: https anywhere, http only to a loopback host.
  static bool acceptableFeedURL(const std::string& url);

 private:
  std::string version_;
  std::string stableFeedURL_;
  std::string betaFeedURL_;
};
