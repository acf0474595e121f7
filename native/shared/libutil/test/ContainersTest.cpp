/*
 * Checks the linked list and the hash map through their public calls, on real sequences of inserts
 * and removals. The list tests copy the list into a vector with contents() and compare whole
 * sequences, so a wrong link shows up as a wrong order or a missing element. The map tests use
 * Key, whose length() lets two keys differ after an embedded zero byte.
 */
#include <util/HashMap.h>
#include <util/OutOfRangeException.h>
#include <util/TypedLinkedList.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace containerstest {

std::vector<int> contents(const util::TypedLinkedList<int>& list)
{
    std::vector<int> values;
    list.forEach([&](int value) { values.push_back(value); });
    return values;
}

TEST(TypedLinkedListTest, AppendsAtTheTailAndTakesOutWhatItIsAsked)
{
    util::TypedLinkedList<int> list;
    EXPECT_TRUE(list.empty());
    list.pushBack(2);
    list.pushBack(3);
    list.pushFront(1);
    list.pushBack(2);
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3, 2}));
    EXPECT_EQ(list.size(), 4U);
    // Only the first equal element goes.
    EXPECT_TRUE(list.remove(2));
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3, 2}));
    EXPECT_FALSE(list.remove(7));
    EXPECT_EQ(list.size(), 3U);
    list.clear();
    EXPECT_TRUE(list.empty());
    // An append after clear() must start a fresh list: a stale tail would lose the 5 or bring old
    // elements back.
    list.pushBack(5);
    EXPECT_EQ(contents(list), (std::vector<int>{5}));
}

TEST(TypedLinkedListTest, IteratorRemovesTheCurrentElementAndRefusesToRunPastTheEnd)
{
    util::TypedLinkedList<int> list;
    for (int value : {1, 2, 3, 4}) {
        list.pushBack(value);
    }
    auto it = list.iterator();
    // Nothing returned yet: nothing to remove.
    EXPECT_THROW(it.remove(), util::OutOfRangeException);
    std::vector<int> seen;
    while (it.hasNext()) {
        const int value = it.next();
        seen.push_back(value);
        // The even values are 2, in the middle, and 4, the tail, so both kinds of removal happen
        // while the walk is still going on.
        if (value % 2 == 0) {
            it.remove();
            // Removed already.
            EXPECT_THROW(it.remove(), util::OutOfRangeException);
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(list.size(), 2U);
    try {
        it.next();
        ADD_FAILURE() << "no exception";
    } catch (const util::OutOfRangeException& e) {
        EXPECT_EQ(e.getMessage(), "Out of range");
    }
    // Removing the last element leaves a list that takes new ones at both ends.
    auto again = list.iterator();
    again.next();
    again.remove();
    again.next();
    again.remove();
    EXPECT_TRUE(list.empty());
    list.pushBack(9);
    list.pushFront(8);
    EXPECT_EQ(contents(list), (std::vector<int>{8, 9}));
}

TEST(TypedLinkedListTest, OwnsItsElements)
{
    auto shared = std::make_shared<int>(1);
    {
        util::TypedLinkedList<std::shared_ptr<int>> list;
        list.pushBack(shared);
        list.pushBack(shared);
        // One reference is held by the local variable and one by each of the two elements.
        EXPECT_EQ(shared.use_count(), 3);
        auto it = list.iterator();
        it.next();
        it.remove();
        EXPECT_EQ(shared.use_count(), 2);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

/// A key type with its bytes, as the map asks of keys.
struct Key {
    std::string text;
    const char* c_str() const { return text.c_str(); }
    std::size_t length() const { return text.size(); }
};

TEST(HashMapTest, KeysAreComparedByAllTheirBytes)
{
    util::HashMap<Key, int> map;
    map.put(Key{"a"}, 1);
    // The length 3 is needed: built from the literal alone, the string would end at the zero byte
    // and equal the key "a".
    map.put(Key{std::string("a\0b", 3)}, 2);
    map.put(Key{""}, 3);
    map.put(Key{"a"}, 4);
    // Four puts leave three entries, since the second put of "a" replaces the value 1 with 4.
    EXPECT_EQ(map.size(), 3U);
    EXPECT_EQ(map.get(Key{"a"}), 4);
    EXPECT_EQ(map.get(Key{std::string("a\0b", 3)}), 2);
    EXPECT_EQ(map.get(Key{""}), 3);
    EXPECT_FALSE(map.get(Key{"b"}).has_value());
    EXPECT_TRUE(map.remove(Key{"a"}));
    EXPECT_FALSE(map.remove(Key{"a"}));
    EXPECT_FALSE(map.contains(Key{"a"}));
    EXPECT_TRUE(map.contains(Key{""}));
    std::map<std::string, int> seen;
    map.forEach([&](const Key& key, int value) {
        seen[key.text] = value;
        // The mutex is recursive: a reader may read again inside the walk.
        EXPECT_TRUE(map.contains(key));
    });
    EXPECT_EQ(seen, (std::map<std::string, int>{{"", 3}, {std::string("a\0b", 3), 2}}));
}

TEST(HashMapTest, WritersOnSeveralThreadsLoseNothing)
{
    util::HashMap<Key, int> map;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&map, t] {
            // Thread t writes the keys t * 1000 to t * 1000 + 199, so no two threads share a key
            // and 4 * 200 = 800 entries must remain. The reads of 0 to 199 hit the keys thread 0
            // is writing.
            for (int i = 0; i < 200; ++i) {
                map.put(Key{std::to_string(t * 1000 + i)}, i);
                (void)map.get(Key{std::to_string(i)});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(map.size(), 800U);
    // The last key of thread 3: 3 * 1000 + 199, stored with i = 199.
    EXPECT_EQ(map.get(Key{"3199"}), 199);
}

} // namespace containerstest
