/*
 * Drives the ordered dictionary, the FIFO queue, the callback pool, the two-way dictionary, the
 * weak wrapper and the free array and dictionary helpers through their public calls. A test builds
 * its containers, changes them step by step and compares the visible state in between, so an
 * expectation usually depends on every call above it and the statements cannot be reordered. Key
 * order is read back either by walking the enumeration or from sortedKeys. Two tests write a
 * dictionary out, as equation lines or as JSON, and read it in again.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/QNContainers.h"

namespace {

// Gathers the keys through the block enumeration instead of an accessor, so a comparison with its
// result checks the order that enumeration reports. The stop flag is left alone, which lets the
// walk reach the last entry.
std::vector<std::string> keysOf(const QNOrderedDictionary<>& d) {
  std::vector<std::string> out;
  d.enumerateKeysAndObjectsUsingBlock([&](const std::string& k, std::size_t, const orv::Value&, bool&) { out.push_back(k); });
  return out;
}

}  // namespace

TEST(OrderedDictionary, KeepsInsertionOrderAndPositions) {
  QNMutableOrderedDictionary<> d;
  d.setObject(1, "c");
  d.setObject(2, "a");
  d.setObject(3, "b");
  d.setObject(4, "c");  // an existing key keeps its place
  // "c" was set first and again last, yet it stays in front; the order is neither alphabetical nor
  // that of the latest write.
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(d.objectForKey("c")->toInt(), 4);
  EXPECT_EQ(d.keyAtIndex(1), "a");
  EXPECT_EQ(d.objectAtIndex(2).toInt(), 3);
  EXPECT_EQ(d[0].toInt(), 4);
  // Lookup gives a pointer, and an absent key gives a null one, so callers must test it before
  // dereferencing.
  EXPECT_EQ(d.objectForKey("zz"), nullptr);
  // Despite its name the call does not order by value: the values follow the key order c, a, b,
  // which gives 4, 2, 3.
  EXPECT_EQ(d.sortedValues(), (std::vector<orv::Value>{4, 2, 3}));
  EXPECT_EQ(d.dictionary().keys(), (std::vector<std::string>{"c", "a", "b"}));

  // A null value removes the key from both the order and the values.
  d.setObject(orv::Value(), "a");
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(d.containsKey("a"));
  // Positions close up after a removal, so index 0 is "c" and "b" moves down to take its place.
  d.removeObjectAtIndex(0);
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"b"}));
  d.removeObjectForKey("b");
  EXPECT_EQ(d.count(), 0u);
}

TEST(OrderedDictionary, ConstructionAndEquality) {
  // The repeated "x" keeps its first place but takes the last value, so three pairs become two
  // entries with x = 3.
  QNOrderedDictionary<> fromLists({"x", "y", "x"}, {1, 2, 3});
  EXPECT_EQ(fromLists.sortedKeys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fromLists.objectForKey("x")->toInt(), 3);

  // The map keeps the order in which its pairs were written, and the dictionary takes that order
  // over.
  QNOrderedDictionary<> fromMap(orv::Map{{"b", 1}, {"a", 2}});
  EXPECT_EQ(fromMap.sortedKeys(), (std::vector<std::string>{"b", "a"}));

  // Order matters for equality.
  QNOrderedDictionary<> reordered(orv::Map{{"a", 2}, {"b", 1}});
  EXPECT_FALSE(fromMap == reordered);
  EXPECT_TRUE(fromMap == QNOrderedDictionary<>(orv::Map{{"b", 1}, {"a", 2}}));

  // Copies are independent.
  auto copy = fromMap.mutableCopy();
  copy.setObject(9, "b");
  EXPECT_EQ(fromMap.objectForKey("b")->toInt(), 1);
  EXPECT_EQ(copy.objectForKey("b")->toInt(), 9);
}

TEST(OrderedDictionary, ReplaceAtIndexLetsThePositionWin) {
  QNMutableOrderedDictionary<> d;
  d.setObject(1, "a");
  d.setObject(2, "b");
  d.setObject(3, "c");
  // Position 0 held "a" and position 2 held "c". The new entry takes position 0, so "a" is lost
  // with its value, and the old "c" goes too because a key may occur only once. From a, b, c this
  // leaves c, b.
  d.replaceObjectAtIndex(0, 30, "c");
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(d.objectForKey("c")->toInt(), 30);
  EXPECT_EQ(d.objectForKey("a"), nullptr);
  // Same key at the position: only the value changes.
  d.replaceObjectAtIndex(1, 20, "b");
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(d.objectForKey("b")->toInt(), 20);
  // Two entries remain, so index 5 throws rather than appending.
  EXPECT_THROW(d.replaceObjectAtIndex(5, 1, "z"), std::out_of_range);
}

TEST(OrderedDictionary, SortReverseAndEnumerate) {
  QNMutableOrderedDictionary<> d;
  // Each value is its key plus "!", so ordering by value and ordering by key agree, and the later
  // sort by value has a known result.
  for (const char* k : {"b", "c", "a"}) d.setObject(std::string(k) + "!", k);
  // Called without arguments, this sorts by key in ascending order.
  d.sortUsingSelector();
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "b", "c"}));
  d.reverseAllKeys();
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"c", "b", "a"}));
  // The comparator receives both keys and then both values and answers whether the first entry
  // goes before the second. It starts from the reversed order c, b, a, so the result cannot come
  // from leaving the entries where they were.
  d.sortWithOptions(QNSortStable, [](const std::string&, const std::string&, const orv::Value& v1, const orv::Value& v2) {
    return v1.string() < v2.string();
  });
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::pair<std::string, std::size_t>> seen;
  // The final true walks from the end. The index counts steps of the walk, not positions in the
  // dictionary: "c" sits at position 2 but is reported with 0. Setting stop at index 1 ends the
  // walk after "b" has been delivered, so "a" is not seen.
  d.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& k, std::size_t i, const orv::Value&, bool& stop) {
        seen.emplace_back(k, i);
        if (i == 1) stop = true;
      },
      true);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"c", 0}, {"b", 1}}));
}

TEST(OrderedDictionary, DescriptionAndEquationLines) {
  QNMutableOrderedDictionary<> d;
  d.setObject("x;y", "k1");
  d.setObject(1, "k2");
  d.setObject(true, "k3");
  d.setObject(2.5, "k4");
  // The description leaves strings unquoted even when they contain a semicolon, and writes true as
  // 1.
  EXPECT_EQ(d.description(), "{\n    k1 = x;y\n    k2 = 1\n    k3 = 1\n    k4 = 2.5\n}");
  // "x;y" is quoted although it holds the semicolon without the blank of the separator. Without
  // quotes, splitting the text at semicolons would cut the value in two.
  EXPECT_EQ(d.equationLinesWithSeparator("; "), "k1=\"x;y\"; k2=1; k3=1; k4=2.5");
  // A separator of blanks only quotes nothing.
  EXPECT_EQ(d.equationLinesWithSeparator("\n"), "k1=x;y\nk2=1\nk3=1\nk4=2.5");
}

TEST(OrderedDictionary, ValuesOfAnyType) {
  QNMutableOrderedDictionary<std::vector<int>> sections;
  // An empty vector is an ordinary value and keeps its key, unlike the null value that removes a
  // key in the default dictionary.
  sections.setObject({}, "A");
  sections.setObject({1, 2}, "#");
  EXPECT_EQ(sections.sortedKeys(), (std::vector<std::string>{"A", "#"}));
  EXPECT_EQ(sections.objectForKey("#")->size(), 2u);
}

TEST(FIFOQueue, CapDropsTheOldest) {
  QNFIFOQueue<int> q;
  q.setMaxQueueSize(3);
  // Four objects go into a queue capped at three, so 1 is pushed out and 2, 3, 4 stay.
  for (int i = 1; i <= 4; ++i) q.enqueue(i);
  EXPECT_EQ(q.count(), 3u);
  // Negative indexes count back from the newest object, so -1 is 4. With three objects, the valid
  // range is -3 to 2, and 3 and -4 fall just outside it and give nothing.
  EXPECT_EQ(q.peekObjectAtIndex(-1), 4);
  EXPECT_EQ(q.peekObjectAtIndex(0), 2);
  EXPECT_EQ(q.peekObjectAtIndex(3), std::nullopt);
  EXPECT_EQ(q.peekObjectAtIndex(-4), std::nullopt);
  EXPECT_EQ(q.peek(), 2);
  EXPECT_EQ(q.peekRecentEnqueued(), 4);
  // The earlier peeks did not remove anything, so the first object taken out is still 2.
  EXPECT_EQ(q.dequeue(), 2);
  EXPECT_EQ(q.allObjects(), (std::vector<int>{3, 4}));
  EXPECT_EQ(q.dequeue(), 3);
  EXPECT_EQ(q.dequeue(), 4);
  EXPECT_EQ(q.dequeue(), std::nullopt);
  EXPECT_EQ(q.peek(), std::nullopt);

  // Without a cap nothing is dropped.
  QNFIFOQueue<int> unbounded(false);
  for (int i = 0; i < 100; ++i) unbounded.enqueue(i);
  EXPECT_EQ(unbounded.count(), 100u);
}

TEST(FIFOQueue, EnumerateAndRemove) {
  QNFIFOQueue<int> q(false);
  for (int i = 1; i <= 6; ++i) q.enqueue(i);
  // The block marks what to remove: the even numbers, for which it returns true, go and the rest
  // keep their order.
  q.removeObjectsWithComparator([](const int& v) { return v % 2 == 0; });
  EXPECT_EQ(q.allObjects(), (std::vector<int>{1, 3, 5}));
  std::vector<int> seen;
  // Stop is checked after the block has run, so the object at index 1 is still recorded before the
  // walk ends.
  q.enumerateObjectsUsingBlock([&](const int& v, std::size_t i, bool& stop) {
    seen.push_back(v);
    stop = i == 1;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(q.internalArray().size(), 3u);
}

TEST(FIFOQueue, LockedQueueFromSeveralThreads) {
  QNFIFOQueue<int> q;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share one queue, so an insertion lost to a race would leave fewer than 4000
    // objects. Only the count is compared, because the order across threads is not fixed.
    threads.emplace_back([&q] {
      for (int i = 0; i < 1000; ++i) q.enqueue(i);
    });
  }
  // The count is final only once all threads have ended, and destroying a thread that was not
  // joined would terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(q.count(), 4000u);
}

TEST(CallbackPool, RunsEachBlockOnceInOrder) {
  auto pool = QNCallbackPool<int>::callbackPool();
  std::vector<std::string> calls;
  pool->addCallback([&](int v) { calls.push_back("a" + std::to_string(v)); });
  pool->addCallback([&](int v) {
    calls.push_back("b" + std::to_string(v));
    // Added during the invocation: waits for the next one.
    pool->addCallback([&](int w) { calls.push_back("c" + std::to_string(w)); });
  });
  EXPECT_EQ(pool->callbackCount(), 2u);
  // Callbacks registered before the call run in order and are used up. The one added by the second
  // callback is left over, hence a count of 1 afterwards.
  pool->invokeAllCallbacksWithOneObject(7);
  EXPECT_EQ(calls, (std::vector<std::string>{"a7", "b7"}));
  EXPECT_EQ(pool->callbackCount(), 1u);
  // This form passes each callback to the block, which decides how to call it; here the leftover
  // one gets 8.
  pool->invokeAllCallbacks([](const QNCallbackPool<int>::Callback& cb) { cb(8); });
  EXPECT_EQ(calls, (std::vector<std::string>{"a7", "b7", "c8"}));
  pool->invokeAllCallbacksWithOneObject(9);  // empty now
  EXPECT_EQ(calls.size(), 3u);

  auto plain = QNCallbackPool<>::callbackPool();
  int n = 0;
  plain->addCallback([&] { ++n; });
  plain->addCallback([&] { ++n; });
  // Cancelling drops both callbacks without running them, so the later invocation finds nothing
  // and n stays 0.
  plain->cancelAllCallbacks();
  plain->invokeAllCallbacksWithoutArguments();
  EXPECT_EQ(n, 0);

  // Asking twice for one name must give the same pool, and another name a different one.
  EXPECT_EQ(QNCallbackPool<>::sharedCallbackPoolWithName("x"), QNCallbackPool<>::sharedCallbackPoolWithName("x"));
  EXPECT_NE(QNCallbackPool<>::sharedCallbackPoolWithName("x"), QNCallbackPool<>::sharedCallbackPoolWithName("y"));
}

TEST(ArrayHelpers, Table) {
  std::vector<int> v{1, 2, 3, 4, 5, 6};
  QN_removeObjectsWithComparator(v, [](int x) { return x % 2 == 0; });
  EXPECT_EQ(v, (std::vector<int>{1, 3, 5}));

  EXPECT_EQ(QN_arrayWithArrays<int>({{1}, {}, {2, 3}}), (std::vector<int>{1, 2, 3}));
  // An empty result leaves the element out, and stop still keeps the result of the current
  // element. So 1 gives "10", 2 is skipped, 3 gives "30" and ends the walk, and 4 is not visited.
  auto mapped = QN_arrayUsingMapEnumerateBlock(std::vector<int>{1, 2, 3, 4}, [](const int& x, std::size_t, bool& stop) {
    stop = x == 3;
    return x == 2 ? std::nullopt : std::optional<std::string>(std::to_string(x * 10));
  });
  EXPECT_EQ(mapped, (std::vector<std::string>{"10", "30"}));
  // The first occurrence of each element decides its place.
  EXPECT_EQ(QN_arrayByRemovingDuplicates(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(QN_objectAtIndexAllowsNil(std::vector<int>{7}, 0), 7);
  EXPECT_EQ(QN_objectAtIndexAllowsNil(std::vector<int>{7}, 1), std::nullopt);
  EXPECT_EQ(QN_objectAtIndexAllowsNil(std::vector<int>{7}, -1), std::nullopt);
  // Repeats do not count either: {1, 2, 2} equals {2, 1} because both contain the same distinct
  // elements.
  EXPECT_TRUE(QN_isEqualToArrayRegardlessOrder(std::vector<int>{1, 2, 2}, std::vector<int>{2, 1}));
  EXPECT_FALSE(QN_isEqualToArrayRegardlessOrder(std::vector<int>{1, 2}, std::vector<int>{1, 3}));

  EXPECT_TRUE(QN_shuffledArray(std::vector<int>{}).empty());
  EXPECT_EQ(QN_shuffledArray(std::vector<int>{5}), (std::vector<int>{5}));
  auto shuffled = QN_shuffledArray(std::vector<int>{1, 2, 3, 4, 5});
  // The shuffled order is random, so only the contents can be compared, after sorting.
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(QN_randomObject(std::vector<int>{}), std::nullopt);
  EXPECT_EQ(QN_randomObject(std::vector<int>{4}), 4);
}

TEST(DictionaryHelpers, Table) {
  orv::Map m{{"Name", "x"}, {"age", 3}, {"none", orv::Value()}};
  // A requested key that the map lacks is left out instead of being added with a null value.
  EXPECT_EQ(QN_subdictionaryWithKeys(m, {"age", "missing"}), (orv::Map{{"age", 3}}));
  // Values become keys, which must be strings, so the 3 under "age" and the null under "none" are
  // dropped.
  EXPECT_EQ(QN_reversedDictionary(m), (orv::Map{{"x", "Name"}}));
  // Stops the test on a null result, since the next line dereferences it.
  ASSERT_NE(QN_objectForKeyIgnoreCase(m, "NAME"), nullptr);
  EXPECT_EQ(QN_objectForKeyIgnoreCase(m, "NAME")->string(), "x");
  EXPECT_EQ(QN_dictionaryByRemovingNull(m).keys(), (std::vector<std::string>{"Name", "age"}));

  // Setting under another spelling replaces the old entry: "Name" disappears and "NAME" holds the
  // new value.
  QN_setValue(m, "y", "NAME");
  EXPECT_FALSE(m.contains("Name"));
  EXPECT_EQ(m.get("NAME").string(), "y");
  QN_removeObjectForKeyIgnoreCase(m, "name");
  EXPECT_FALSE(m.contains("NAME"));

  int made = 0;
  // Counts its own calls, to show that the default is made only when the key is absent.
  auto make = [&] {
    ++made;
    return orv::Value(orv::Array{});
  };
  // The result refers to the value stored in the map, so pushing into it changes m. The first call
  // stores a new list and the second finds it, which gives one call of the factory and two
  // elements.
  QN_objectForKey(m, "list", make).mutableArray().push_back(1);
  QN_objectForKey(m, "list", make).mutableArray().push_back(2);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(m.get("list").array().size(), 2u);
}

TEST(BiDictionaryAndWeakWrapped, Basics) {
  QNMutableBiDictionary<std::string, int> bi;
  bi.setObject(1, "one");
  bi.setObject(2, "two");
  EXPECT_EQ(bi.keyForObject(2), "two");
  // Removal from either side must clear both directions, so each removal is checked by a lookup
  // from the other side.
  bi.removeObject(1);
  EXPECT_EQ(bi.objectForKey("one"), std::nullopt);
  bi.removeObjectForKey("two");
  EXPECT_EQ(bi.keyForObject(2), std::nullopt);

  auto strong = std::make_shared<int>(3);
  QNWeakWrapped<int> weak(strong);
  EXPECT_EQ(weak.object(), strong);
  // The wrapper does not keep its object alive, so dropping the only owner makes it return null.
  strong.reset();
  EXPECT_EQ(weak.object(), nullptr);
}

TEST(OrderedDictionary, EquationLinesRoundTrip) {
  QNMutableOrderedDictionary<> d;
  d.setObject("x;y", "k1");
  d.setObject(1, "k2");
  const std::string text = d.equationLinesWithSeparator(";");
  EXPECT_EQ(text, "k1=\"x;y\";k2=1");

  // One line per entry; values come back as strings without their quotes.
  QNMutableOrderedDictionary<> back;
  // A line without "=" is skipped. The others split at the first "=", so "k3=a=b" gives the key k3
  // and the value "a=b".
  back.importEquationLines({"k1=\"x;y\"", "k2=1", "no separator", "k3=a=b"});
  EXPECT_EQ(back.sortedKeys(), (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(*back.objectForKey("k1"), orv::Value("x;y"));
  // The integer 1 returns as the string "1": the text survives the round trip but the type does
  // not.
  EXPECT_EQ(*back.objectForKey("k2"), orv::Value("1"));
  EXPECT_EQ(*back.objectForKey("k3"), orv::Value("a=b"));
}

TEST(OrderedDictionary, JSONFormRoundTrip) {
  QNMutableOrderedDictionary<> d;
  d.setObject("x", "zeta");
  d.setObject(orv::Array{1, 2}, "alpha");
  d.setObject(orv::Map{{"n", true}}, "mid");
  auto data = d.serializationData();
  ASSERT_TRUE(data);
  // The form is an array of two parts, the key list and then the object. The separate list carries
  // the order, because JSON itself gives the members of an object none.
  EXPECT_EQ(orv::stringFromBytes(*data), R"([["zeta","alpha","mid"],{"zeta":"x","alpha":[1,2],"mid":{"n":true}}])");
  auto back = QNMutableOrderedDictionary<>::initWithSerializationData(*data);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == d);
  EXPECT_TRUE(QNOrderedDictionary<>::initWithSerializationData(*data));

  // The order comes from the key list, not from the object.
  auto reordered = QNOrderedDictionary<>::initWithSerializationData(orv::bytesFromString(R"([["b","a"],{"a":1,"b":2}])"));
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->sortedKeys(), (std::vector<std::string>{"b", "a"}));

  // Refused in turn are an object at the top, a key list without its object, a third part, the two
  // parts swapped, and text that is not JSON.
  for (const char* bad : {R"({"a":1})", R"([["a"]])", R"([["a"],{"a":1},3])", R"([{"a":1},["a"]])", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(QNOrderedDictionary<>::initWithSerializationData(orv::bytesFromString(bad)));
  }

  // A value with no JSON form gives nothing.
  QNMutableOrderedDictionary<> withDate;
  // One such value makes the whole call fail; the entry is not silently left out.
  withDate.setObject(orv::Date{1, 0}, "when");
  EXPECT_FALSE(withDate.serializationData());
}
