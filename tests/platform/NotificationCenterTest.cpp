/*
 * Pins down how a NotificationCenter delivers: a post runs the matching handlers in registration
 * order, filtered by name and by sender, for as long as their tokens are alive and not removed.
 * Handlers append to or count in locals captured by reference, so the calls and their order can be
 * compared after the posts. The last test uses the shared default centre and checks that a post
 * made from a worker queue is held back until the main loop is drained.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"

using namespace orv;

TEST(NotificationCenter, DeliversInRegistrationOrderToMatchingNames) {
  NotificationCenter center;
  std::vector<std::string> got;
  auto t1 = center.addObserver("A", {}, [&](const Notification& n) { got.push_back("1" + n.name); });
  // The empty name matches posts of every name. Registered between t1 and t2, it is also called
  // between them.
  auto tAll = center.addObserver("", {}, [&](const Notification& n) { got.push_back("*" + n.name); });
  auto t2 = center.addObserver("A", {}, [&](const Notification& n) {
    got.push_back("2" + n.name + n.userInfo.get("k").string());
  });
  auto tB = center.addObserver("B", {}, [&](const Notification& n) { got.push_back("b" + n.name); });
  center.post("A", {}, Map{{"k", "v"}});
  center.post("B");
  center.post("C");
  EXPECT_EQ(got, (std::vector<std::string>{"1A", "*A", "2Av", "*B", "bB", "*C"}));
}

TEST(NotificationCenter, SenderFilterMatchesOnlyThatSender) {
  NotificationCenter center;
  auto s1 = std::make_shared<int>(1);
  auto s2 = std::make_shared<int>(2);
  std::vector<std::string> got;
  auto fromS1 = center.addObserver("X", s1, [&](const Notification& n) {
    EXPECT_EQ(n.object.get(), s1.get());
    got.push_back("s1");
  });
  auto fromAny = center.addObserver("X", {}, [&](const Notification&) { got.push_back("any"); });
  center.post("X", s1);
  center.post("X", s2);
  center.post("X");
  // A pointer into the same object but from another owner is another sender.
  center.post("X", std::shared_ptr<void>(std::make_shared<int>(0), s1.get()));
  // Only the first post carries s1 and so reaches both observers; the other three reach just the
  // one without a sender filter, which gives "s1" and four times "any".
  EXPECT_EQ(got, (std::vector<std::string>{"s1", "any", "any", "any", "any"}));
}

TEST(NotificationCenter, RemovedTokensStopDelivery) {
  NotificationCenter center;
  int a = 0, b = 0;
  auto ta = center.addObserver("N", {}, [&](const Notification&) { ++a; });
  auto tb = center.addObserver("N", {}, [&](const Notification&) { ++b; });
  center.post("N");
  ta.reset();  // destroying the token unregisters
  center.post("N");
  tb->remove();
  tb->remove();  // twice is harmless
  center.post("N");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);

  // A token may outlive its centre.
  std::shared_ptr<NotificationCenter::Token> late;
  {
    NotificationCenter shortLived;
    late = shortLived.addObserver("N", {}, [](const Notification&) {});
  }
  late->remove();
}

TEST(NotificationCenter, HandlersMayRemoveAddAndPostDuringDelivery) {
  NotificationCenter center;
  std::vector<std::string> got;
  std::shared_ptr<NotificationCenter::Token> first, second, third, added;
  first = center.addObserver("N", {}, [&](const Notification&) {
    got.push_back("first");
    // The handler goes on using its captures after dropping its own token, so the closure has to
    // stay alive until it returns.
    first.reset();   // itself
    second.reset();  // a later one: not called for this post
    added = center.addObserver("N", {}, [&](const Notification&) { got.push_back("added"); });
    center.post("Inner");
  });
  second = center.addObserver("N", {}, [&](const Notification&) { got.push_back("second"); });
  third = center.addObserver("N", {}, [&](const Notification&) { got.push_back("third"); });
  auto inner = center.addObserver("Inner", {}, [&](const Notification&) { got.push_back("inner"); });
  center.post("N");
  // "inner" comes before "third" because the nested post delivers before it returns; "added" is
  // missing because it was registered after this delivery had begun.
  EXPECT_EQ(got, (std::vector<std::string>{"first", "inner", "third"}));
  got.clear();
  center.post("N");
  EXPECT_EQ(got, (std::vector<std::string>{"third", "added"}));
}

TEST(NotificationCenter, PostOnMainThreadDeliversFromTheMainLoop) {
  // This centre outlives the test, so the token must unregister the handler before the locals it
  // captures go; being declared after them, it is destroyed first.
  auto& center = NotificationCenter::defaultCenter();
  std::atomic<int> delivered{0};
  std::atomic<bool> onMain{false};
  auto token = center.addObserver("VTStoreDidUpdateList", {}, [&](const Notification& n) {
    onMain = isMainThread();
    if (n.userInfo.get("batch").toBool()) ++delivered;
  });
  auto worker = DispatchQueue::serial("poster");
  worker->async([&] { center.postOnMainThread("VTStoreDidUpdateList", {}, Map{{"batch", true}}); });
  // The queue is serial, so the empty block returns only once the post has been made. The zero
  // below therefore means held back, not late.
  worker->sync([] {});
  EXPECT_EQ(delivered.load(), 0);
  MainRunLoop::drain();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_TRUE(onMain.load());
}
