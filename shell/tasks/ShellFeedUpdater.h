#pragma once
// The update feed fetched over libcurl on the global queue. Only https is used, except to this computer
// (tests serve feeds on 127.0.0.1); redirects are not followed and the body is capped. The request
// carries one empty "Cookie" header. Nothing is downloaded besides the feed.
//
// Thread-safe: each fetch runs on its own and answers on the global queue.
#include "shell/ShellServices.h"

class ShellFeedUpdater : public ShellUpdater {
 public:
  using ShellUpdater::ShellUpdater;
  void setupUpdater() override;
  void fetchFeed(const std::string& url, FeedCompletion completion) override;
  std::string currentVersion() override;

  // Whether the address may be fetched: https anywhere, http only to a loopback host.
  static bool acceptableFeedURL(const std::string& url);
};
