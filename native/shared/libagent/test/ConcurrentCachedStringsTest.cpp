/*
 * Drives the bounded, least-recently-used string cache through one fixture that supplies a
 * recording log, a runtime configuration and a clock the tests move. Strings go in through put and
 * come back through get, contains, string listeners or a protobuf answer to a request for ids, and
 * the tests compare return values, eviction order and log text. Size, age threshold and inline
 * setting are chosen per test in make, while log, configuration and clock belong to the fixture
 * and outlive the caches built on them. A second fixture adds request building for string
 * resolution, and the last test runs readers and writers at once.
 */
#include <agent/ConcurrentCachedStrings.h>

#include <agent/communication/Dispatcher.h>
#include <agent/communication/MessageAllocator.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <CannedSyncDispatcher.h>
#include <LogTestSupport.h>
#include <ProtobufRoundTrip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cachedstringstest {

using agent::ConcurrentCachedStrings;
using logtest::RecordingLog;
using util::Log;

/// Wall clock that the test moves, in microseconds.
class ManualTime final : public agent::CurrentTimeProvider {
public:
    // The cache takes ownership of the provider, so the counter is shared: the fixture keeps its
    // own reference and can still move the time after the provider is handed over.
    explicit ManualTime(std::shared_ptr<std::atomic<std::int64_t>> micros)
        : m_micros(std::move(micros))
    {
    }
    std::int64_t now() const override { return m_micros->load(); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> m_micros;
};

// Keeps the reported states in order, true when caching stops and false when it starts again. The
// vector has no lock, so it suits tests that drive the cache from one thread.
class StateRecorder final : public util::IStringCache::CachingStateListener {
public:
    void onCachingStateChanged(bool stopped) override { changes.push_back(stopped); }
    std::vector<bool> changes;
};

// Builds a string in the owning form that put takes. Strings made this way show up in the log with
// CCSID 1209, which the expected lines below rely on.
std::unique_ptr<const util::HashableString> text(const std::string& value)
{
    return std::make_unique<const util::HashableString>(value);
}

class ConcurrentCachedStringsTest : public ::testing::Test {
protected:
    // The cache gets plain pointers to log and runtime, so it must not outlive the fixture. With
    // the default threshold of 0 a full cache goes on evicting however young its entries are;
    // tests of the age rule pass their own value.
    std::unique_ptr<ConcurrentCachedStrings>
    make(std::uint64_t maxSize, std::int64_t thresholdMs = 0, bool cacheWhenInline = false)
    {
        return std::make_unique<ConcurrentCachedStrings>(&log, maxSize, thresholdMs, &runtime,
                                                         std::make_unique<ManualTime>(micros),
                                                         cacheWhenInline);
    }
    // The clock counts microseconds and tests think in milliseconds, so 10000 ms adds 10,000,000
    // to the counter.
    void advanceMs(std::int64_t ms) { micros->fetch_add(ms * 1000); }

    /// Fills the cache with keys first.. first+count-1, texts "s<key>".
    static void fill(ConcurrentCachedStrings& cache, std::uint64_t first, std::uint64_t count)
    {
        for (std::uint64_t key = first; key < first + count; ++key) {
            // A put that succeeds returns its key, so a refused one (0) stops the loop. ASSERT_EQ
            // leaves just this helper, not the calling test, which is why callers also check the
            // cache afterwards where it matters.
            ASSERT_EQ(cache.put(key, text("s" + std::to_string(key))), key);
        }
    }

    RecordingLog log{Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    std::shared_ptr<std::atomic<std::int64_t>> micros =
        std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
};

TEST_F(ConcurrentCachedStringsTest, PutKeepsTheFirstStringOfAKeyAndRefusesKeyZeroAndNull)
{
    // Without this switch a put writes no log line, so the line about the dropped duplicate could
    // not be checked.
    runtime.setBoolean("debugLogStringCacheActivitiesNative", true, 5, false);
    auto cache = make(8);
    EXPECT_EQ(cache->put(7, text("seven")), 7u);
    // A duplicate put still returns the key, so the caller can refer to the string either way. The
    // new text is dropped and appears just in the log line.
    EXPECT_EQ(cache->put(7, text("again")), 7u);
    EXPECT_EQ(cache->get(7)->text(), "seven");
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_EQ(log.containing("CachedStrings::put(exist,return KEY), KEY(0x0000000000000007) "
                             "Str('again',CCSID=1209)")
                  .size(),
              1u);

    // Zero doubles as the return value for "not cached", so it cannot serve as a key.
    EXPECT_EQ(cache->put(0, text("none")), 0u);
    EXPECT_FALSE(cache->contains(0));
    // A hand-written try block rather than EXPECT_THROW, because the message must name the
    // violated condition. ADD_FAILURE does not throw, so the handler cannot swallow it.
    try {
        cache->put(8, nullptr);
        ADD_FAILURE() << "a null string is accepted";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("tempString != nullptr"), std::string::npos);
    }
    // The rejected null leaves no empty entry behind for key 8, and a lookup of an unknown key
    // gives null instead of throwing.
    EXPECT_FALSE(cache->contains(8));
    EXPECT_EQ(cache->get(9), nullptr);
    EXPECT_EQ(cache->size(), 1u);
}

TEST_F(ConcurrentCachedStringsTest, InlineStringsAreNotCachedUnlessTheSettingSaysSo)
{
    struct Case {
        bool inlineStrings;
        bool cacheWhenInline;
        bool cached;
    };
    for (const Case& c :
         {Case{false, false, true}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "inline " << c.inlineStrings << " cacheWhenInline " << c.cacheWhenInline);
        // The setting is written before the cache of the case is made, and each case has its own
        // cache, so no entry carries over. The log is shared by the cases, which lets one check
        // after the loop cover all three.
        runtime.setBoolean("correlation.inlineStrings", c.inlineStrings, 5, false);
        auto cache = make(8, 0, c.cacheWhenInline);
        EXPECT_EQ(cache->isInlineStrings(), c.inlineStrings);
        EXPECT_EQ(cache->put(3, text("three")), c.cached ? 3u : 0u);
        EXPECT_EQ(cache->contains(3), c.cached);
    }
    EXPECT_TRUE(log.containing("CachedStrings::").empty()) << "a dropped put logs nothing";

    // disableInlineStrings wins over the options' priority.
    auto cache = make(8);
    // The last case left correlation.inlineStrings on, and this cache is made with cacheWhenInline
    // off. Without this call the put below would return 0, as in the second case.
    cache->disableInlineStrings();
    EXPECT_FALSE(cache->isInlineStrings());
    EXPECT_EQ(cache->put(3, text("three")), 3u);
}

TEST_F(ConcurrentCachedStringsTest, StringListenersSeeNewStringsInIdOrder)
{
    auto cache = make(8);
    std::vector<std::string> calls;
    // Id 20 is registered before id 10 on purpose: the expected order 10, 20 can then come from
    // the ids alone and not from the order of registration.
    cache->addStringListener(20, [&](std::uint64_t key, auto string) {
        calls.push_back("20:" + std::to_string(key) + string->text());
    });
    cache->addStringListener(10, [&](std::uint64_t key, auto string) {
        calls.push_back("10:" + std::to_string(key) + string->text());
    });
    // Id 10 is taken, so this registration has no effect: the first listener stays and "replaced"
    // does not turn up in the calls.
    cache->addStringListener(10, [&](std::uint64_t, auto) { calls.push_back("replaced"); });
    cache->put(1, text("a"));
    cache->put(1, text("b")); // cached already: no call
    cache->removeStringListener(20);
    cache->put(2, text("c"));
    // Key 1 reaches both listeners, the second put of key 1 reaches none, and key 2 reaches just
    // listener 10 because 20 was removed in between.
    EXPECT_EQ(calls, (std::vector<std::string>{"10:1a", "20:1a", "10:2c"}));
}

TEST_F(ConcurrentCachedStringsTest, AFullCacheEvictsExactlyTheLeastRecentlyUsedEntry)
{
    // Below eight entries every lookup moves the entry to the front.
    auto cache = make(4);
    // From most to least recently used the entries now stand 4, 3, 2, 1. The lookup of 1 turns
    // this into 1, 4, 3, 2, so putting 5 pushes out 2.
    fill(*cache, 1, 4);
    EXPECT_NE(cache->get(1), nullptr);
    EXPECT_EQ(cache->put(5, text("s5")), 5u);
    EXPECT_EQ(cache->size(), 4u);
    EXPECT_FALSE(cache->contains(2)) << "2 was the least recently used";
    // These checks are lookups too and reorder the entries to 5, 4, 3, 1. The next put therefore
    // evicts key 1, and key 5 is still there to be found as a duplicate.
    for (std::uint64_t key : {1, 3, 4, 5}) {
        EXPECT_TRUE(cache->contains(key)) << key;
    }

    // Eviction comes before the existence check: a cached key put into a full cache still
    // makes room.
    EXPECT_EQ(cache->put(5, text("other")), 5u);
    // One entry was evicted and none inserted, hence 4 - 1 = 3, and key 5 keeps its first text.
    EXPECT_EQ(cache->size(), 3u);
    EXPECT_EQ(cache->get(5)->text(), "s5");
}

// An entry moves to the front once the access counter is at least maxSize / 8 ahead of it. For 16
// that is 2: no insert in between gives a lead of 1 and no move, one insert gives 2 and a move.
// For 5120 it is 640, reached with 639 inserts but not with 638.
TEST_F(ConcurrentCachedStringsTest, ALookupMovesAnEntryOnlyAfterAnEighthOfTheSizeOfAccesses)
{
    struct Case {
        std::uint64_t maxSize;
        std::uint64_t insertsBeforeLookup;
        bool moved;
    };
    // Right after an insertion the counter is one ahead of the entry's generation.
    for (const Case& c :
         {Case{16, 0, false}, Case{16, 1, true}, Case{5120, 638, false}, Case{5120, 639, true}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.maxSize << ", inserts before lookup "
                                        << c.insertsBeforeLookup);
        auto cache = make(c.maxSize);
        // Far above the filled keys, which end at maxSize - 1, so that neither hot nor hot + 1
        // collides with them.
        constexpr std::uint64_t hot = 1'000'000;
        cache->put(hot, text("hot"));
        fill(*cache, 1, c.insertsBeforeLookup);
        // This is the lookup under test, and its side effect on the order matters as much as its
        // result. Doing it earlier or later would change the distance to the hot entry's
        // generation.
        ASSERT_TRUE(cache->contains(hot));
        // Tops the cache up to exactly maxSize without evicting: the hot entry, the inserts before
        // the lookup and these make 1 + n + (maxSize - 1 - n).
        fill(*cache, 1 + c.insertsBeforeLookup, c.maxSize - 1 - c.insertsBeforeLookup);
        ASSERT_EQ(cache->size(), c.maxSize);
        // Evicts one entry, the one at the back. That is the hot entry if the lookup left it in
        // place, and key 1 if it was moved.
        cache->put(hot + 1, text("new"));
        // Moved to the front, the hot entry outlives the first key inserted after it.
        EXPECT_EQ(cache->contains(hot), c.moved);
        if (c.insertsBeforeLookup > 0) {
            EXPECT_EQ(cache->contains(1), !c.moved);
        }
        EXPECT_EQ(cache->size(), c.maxSize);
    }
}

TEST_F(ConcurrentCachedStringsTest, AFullCacheThatTurnsOverTooFastStopsCachingUntilItsEntriesAge)
{
    runtime.setBoolean("debugLogStringCacheActivitiesNative", true, 5, false);
    // Declared before the cache, which gets its address, so it is destroyed after the cache.
    StateRecorder recorder;
    auto cache = make(4, 30000);
    cache->setCachingStateListener(&recorder);
    fill(*cache, 1, 4);
    // The cache is full and its oldest entry is 10000 ms old, below the threshold of 30000, which
    // is the condition for giving up caching.
    advanceMs(10000);
    // Key 0 is refused, but only after the state was updated.
    EXPECT_EQ(cache->put(0, text("zero")), 0u);
    EXPECT_TRUE(cache->isNotCaching());
    EXPECT_EQ(recorder.changes, std::vector<bool>{true});
    // Key 5 is a valid key, so the 0 here comes from the stopped state and not from the key check
    // as with key 0 above.
    EXPECT_EQ(cache->put(5, text("s5")), 0u);
    EXPECT_EQ(cache->size(), 4u) << "nothing added or evicted while not caching";
    EXPECT_TRUE(cache->contains(1));
    EXPECT_EQ(log.containing("CachedStrings: STOP caching, startUncachedThresholdMs=30000 "
                             "reached, cacheAgeMs=10000, LRU-size=4")
                  .size(),
              1u);
    EXPECT_EQ(log.containing("CachedStrings::put(NOT CACHED) return INVALID_HASH, "
                             "KEY(0x0000000000000005) Str('s5',CCSID=1209)")
                  .size(),
              1u);

    // Below eight entries every lookup moves: key 1 went to the front above, so the oldest
    // entry is now key 2's, inserted at the start.
    advanceMs(20000); // exactly the threshold: no change
    // At an age of 10000 + 20000 = 30000 ms the cache is still stopped. One more millisecond makes
    // 30001, and the put that notices this starts caching again and stores its own string.
    EXPECT_EQ(cache->put(5, text("s5")), 0u);
    advanceMs(1);
    EXPECT_EQ(cache->put(5, text("s5")), 5u);
    EXPECT_FALSE(cache->isNotCaching());
    EXPECT_EQ(recorder.changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(log.containing("CachedStrings: START caching").size(), 1u);
    cache->setCachingStateListener(nullptr);
}

// The same full cache with a threshold of 30000 and entries of age 0 would stop caching. With the
// switch set it evicts key 1, the oldest, and accepts key 5.
TEST_F(ConcurrentCachedStringsTest, WithTheFallbackSwitchedOffAYoungFullCacheKeepsEvicting)
{
    runtime.setBoolean("debugDisableNoCachingFallbackNative", true, 5, false);
    auto cache = make(4, 30000);
    fill(*cache, 1, 4);
    EXPECT_EQ(cache->put(5, text("s5")), 5u);
    EXPECT_FALSE(cache->isNotCaching());
    EXPECT_FALSE(cache->contains(1));
}

// Requests live in an allocator of their own. The one passed for the answer then holds nothing
// else, so tests can limit it tightly and expect it to return to exactly 0 bytes.
class StringResolutionTest : public ConcurrentCachedStringsTest {
protected:
    using Request = agent::communication::MessageContext<agent::StringRequestMessage>;

    // Takes the ids by value because the request points into the vector, which therefore has to
    // last until the handler is done. The returned answer lives in the given allocator and the
    // caller frees it.
    Protocols__Messages__StringResponse* resolve(ConcurrentCachedStrings& cache,
                                                 std::vector<std::uint64_t> ids,
                                                 agent::communication::MessageAllocator& allocator)
    {
        return cache.handleStringResolution(Request(request(ids)), allocator);
    }

    /// A received string request for the ids.
    agent::communication::BaseMessageContext request(std::vector<std::uint64_t>& ids)
    {
        Protocols__Messages__StringRequest message = PROTOCOLS__MESSAGES__STRING_REQUEST__INIT;
        // The message borrows the vector's storage instead of copying the ids, hence the non-const
        // reference.
        message.n_id = ids.size();
        message.id = ids.data();
        return testsupport::receivedMessage(requests, message.base);
    }

    agent::communication::MessageAllocator requests{1 << 16};
};

TEST_F(StringResolutionTest, EveryIdGetsAnElementAndOnlyCachedOnesATextInTheirCharacterSet)
{
    auto cache = make(8);
    cache->put(1, text("utf8"));
    // Character set 1200 and the final true are what the third element must report as ccsid and
    // truncated. The four bytes of "wide" are passed through unchanged.
    cache->put(3, std::make_unique<const util::HashableString>(
                      basics::string::EncodedString(std::string("wide"), 1200), 0, true));
    agent::communication::MessageAllocator allocator(1 << 16);
    Protocols__Messages__StringResponse* response = resolve(*cache, {1, 2, 3}, allocator);
    ASSERT_NE(response, nullptr);
    EXPECT_FALSE(response->has_contenttype) << "the content type keeps its default";
    ASSERT_EQ(response->n_message, 3u);
    // Elements stand in the order of the requested ids, so index 1 belongs to the uncached id 2.
    const auto* found = response->message[0];
    EXPECT_TRUE(found->has_hash && found->hash == 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->value.data), found->value.len),
              "utf8");
    // A string in the default character set leaves ccsid out, and an untruncated one leaves
    // truncated out. A reader has to take an absent field as the default.
    EXPECT_FALSE(found->has_ccsid);
    EXPECT_FALSE(found->has_truncated);
    const auto* missing = response->message[1];
    EXPECT_TRUE(missing->has_hash && missing->hash == 2);
    EXPECT_FALSE(missing->has_value || missing->has_ccsid || missing->has_truncated);
    const auto* wide = response->message[2];
    EXPECT_TRUE(wide->has_ccsid && wide->ccsid == 1200);
    EXPECT_TRUE(wide->has_truncated && wide->truncated);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wide->value.data), wide->value.len),
              "wide");
    // It packs as a whole.
    const auto bytes = testsupport::packed(response->base);
    EXPECT_FALSE(bytes.empty());
    // Falling back to 0 shows that the answer and its nested elements and texts all came from this
    // allocator and are reached by a single free.
    agent::communication::MessageAllocator::freeMessage(&response->base, allocator);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST_F(StringResolutionTest, MissesAreCountedInAThrottledLineAndPerIdWhenAsked)
{
    auto cache = make(8);
    agent::communication::MessageAllocator allocator(1 << 16);
    auto run = [&](std::vector<std::uint64_t> ids) {
        auto* response = resolve(*cache, std::move(ids), allocator);
        agent::communication::MessageAllocator::freeMessage(&response->base, allocator);
    };
    run({0x11});
    EXPECT_EQ(log.containing("CachedStrings: Could NOT resolve 1 strings.").size(), 1u)
        << "the first miss is reported at once";
    // The clock is not moved, so these two misses fall inside the quiet period and add no line.
    run({0x12, 0x13});
    EXPECT_EQ(log.containing("Could NOT resolve").size(), 1u) << "then once a minute at most";
    EXPECT_TRUE(log.containing("(NOT resolved)").empty());

    // The switch is read at each request.
    runtime.setBoolean("debugLogStringDontCacheAndCacheMissesNative", true, 5, false);
    // The cache is the same one as before, so the switch took effect without making it anew. The
    // line per id is not held back by the throttle.
    run({0x14});
    EXPECT_EQ(log.containing("CachedStrings::handleStringResolution (NOT resolved) "
                             "KEY(0x0000000000000014)")
                  .size(),
              1u);
}

TEST_F(StringResolutionTest, AnExhaustedAllocatorThrowsAndKeepsNothing)
{
    auto cache = make(8);
    cache->put(1, text(std::string(200, 'x')));
    // Id 1 is asked for five times, which needs 5 x 200 = 1000 bytes of text and exceeds even the
    // largest limit. The smaller limits make the allocation fail at earlier points of the answer.
    for (std::uint64_t limit : {16, 100, 200, 400}) {
        SCOPED_TRACE(limit);
        agent::communication::MessageAllocator allocator(limit);
        EXPECT_THROW(resolve(*cache, {1, 2, 1, 2, 1, 2, 1, 2, 1}, allocator),
                     agent::communication::OutOfMessageBuffersException);
        // What was allocated before the failure has been given back by the time the exception
        // arrives here.
        EXPECT_EQ(allocator.getAllocatedSize(), 0u);
    }
}

TEST_F(StringResolutionTest, TheHandlerIsRegisteredForStringRequests)
{
    // Keeps what the cache registers, so the test can call the handler itself in place of a real
    // dispatcher.
    class RecordingDispatcher final : public testsupport::NullDispatcher {
    public:
        void registerRequestHandler(agent::communication::ContentType type, RequestHandler handler,
                                    bool, const ProtobufCMessageDescriptor* descriptor) override
        {
            contentType = type;
            registered = std::move(handler);
            unpackDescriptor = descriptor;
        }
        agent::communication::ContentType contentType{};
        RequestHandler registered;
        const ProtobufCMessageDescriptor* unpackDescriptor = nullptr;
    };
    auto cache = make(8);
    cache->put(5, text("five"));
    RecordingDispatcher dispatcher;
    cache->registerStringResolutionHandler(dispatcher);
    EXPECT_EQ(dispatcher.contentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION);
    EXPECT_EQ(dispatcher.unpackDescriptor, &protocols__messages__string_request__descriptor);
    ASSERT_TRUE(dispatcher.registered);
    std::vector<std::uint64_t> ids{5};
    agent::communication::MessageAllocator allocator(1 << 12);
    // Goes through the registered function rather than handleStringResolution, which proves that
    // the handler is bound to this cache and returns the generic message base.
    ProtobufCMessage* answer = dispatcher.registered(request(ids), allocator);
    ASSERT_NE(answer, nullptr);
    // Valid because protobuf-c puts the base as the first member of each generated message.
    auto* response = reinterpret_cast<Protocols__Messages__StringResponse*>(answer);
    ASSERT_EQ(response->n_message, 1u);
    EXPECT_EQ(response->message[0]->value.len, 4u);
    agent::communication::MessageAllocator::freeMessage(answer, allocator);
}

TEST_F(ConcurrentCachedStringsTest, ReadersAndWritersTogetherSeeOnlyWholeEntries)
{
    // Small enough that the writers evict all the time, large enough that lookups move
    // entries only now and then.
    auto cache = make(64);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<std::uint64_t> hits{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            std::uint64_t key = static_cast<std::uint64_t>(r) + 1;
            while (!stop.load()) {
                // Walks 1 to 256 and wraps round (256 % 256 + 1 = 1). The readers start at
                // different keys and so spread over the range.
                key = key % 256 + 1;
                if (auto found = cache->get(key)) {
                    hits.fetch_add(1);
                    // The text can be computed from the key, so a reader recognises an entry that
                    // is mixed up or half written. The string is used after get has returned,
                    // while writers may already be evicting its entry.
                    if (found->text() != "s" + std::to_string(key)) {
                        wrong.fetch_add(1);
                    }
                }
                (void)cache->contains(key + 1);
                if (cache->size() > 64) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // Atomic because the listener runs for puts made by both writer threads.
    std::atomic<int> listened{0};
    cache->addStringListener(1, [&](std::uint64_t, auto) { listened.fetch_add(1); });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < 40; ++round) {
                // Writer 0 puts the odd keys and writer 1 the even ones, 128 each per round. That
                // is twice the capacity, so eviction goes on throughout.
                for (std::uint64_t key = 1 + w; key <= 256; key += 2) {
                    cache->put(key, text("s" + std::to_string(key)));
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Set after the writers are joined, so that the readers stay active for as long as anything is
    // written.
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // The 256 different keys are each new at least once, so well over 64 calls must have arrived.
    EXPECT_GT(listened.load(), 64);
    EXPECT_EQ(cache->size(), 64u);
}

} // namespace cachedstringstest
